#include "printing/PrintJobsWatcher.h"

#include <algorithm>
#include <atomic>
#include <cctype>

#include "core/AsciiCase.h"

namespace orvn {

namespace {

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

} // namespace

std::string GetJobStateDescription(int32_t state)
{
    // The numbers are the job-state values of IPP.
    switch (state) {
    case 3:
        return "pending";
    case 4:
        return "pending-held";
    case 5:
        return "processing";
    case 6:
        return "processing-stopped";
    case 7:
        return "canceled";
    case 8:
        return "aborted";
    case 9:
        return "completed";
    default:
        return "unknown";
    }
}

bool IsFinalJobState(uint32_t state)
{
    // A stopped job (6) counts as final, like a canceled, aborted or completed one.
    return state >= 6 && state <= 9;
}

std::string PrinterNameFromJobUri(const std::string& uri)
{
    static const std::string prefix = "ipp://localhost/printers/";
    size_t at = AsciiLower(uri).find(prefix);
    if (at == std::string::npos) {
        return uri;
    }
    return uri.substr(0, at) + uri.substr(at + prefix.size());
}

std::chrono::milliseconds TPrintJobsWatcher::QueryPause(std::chrono::steady_clock::duration age,
                                                        std::chrono::milliseconds interval)
{
    using std::chrono::milliseconds;
    // A sixteenth of the job's age: a status reaches the page at most a few
    // per cent of the job's time late, and a job watched for a while costs
    // one query per interval.
    const milliseconds pause = milliseconds(20) + std::chrono::duration_cast<milliseconds>(age) / 16;
    // At an age of 1600 ms the pause is 20 + 100 = 120 ms, or the interval if that is shorter. The
    // floor of 1 ms keeps a zero or negative interval from making the pause vanish.
    return std::max(milliseconds(1), std::min(pause, interval));
}

bool IsRemoteSessionPort(const std::string& portName)
{
    size_t first = 0;
    size_t last = portName.size();
    while (first < last && static_cast<unsigned char>(portName[first]) <= ' ')
        ++first;
    while (last > first && static_cast<unsigned char>(portName[last - 1]) <= ' ')
        --last;
    const std::string port = AsciiUpper(portName.substr(first, last - first));
    auto startsWith = [&](const char* prefix) { return port.rfind(prefix, 0) == 0; };
    // A prefix followed by a digit: "TS1" is a session printer, "TSX" is not.
    auto startsWithDigit = [&](const char* prefix) {
        const size_t n = std::char_traits<char>::length(prefix);
        return startsWith(prefix) && port.size() > n && IsDigit(port[n]);
    };
    return startsWithDigit("TS") || startsWith("ICA-") || startsWith("VPRINT") || startsWith("TPVM") ||
           startsWith("THINPRINT") || startsWithDigit("TPV") || startsWithDigit("PRN") || startsWith("HPRGS") ||
           startsWith("NX-") || startsWithDigit("NX");
}

uint64_t NextPrintJobsWatcherGeneration()
{
    static std::atomic<uint64_t> last{0};
    // The first number is 1, and the atomic increment gives concurrent callers different ones.
    return ++last;
}

} // namespace orvn
