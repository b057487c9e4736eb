// The parts of the certificate files' helpers that need no platform call.
#include "server/CertFiles.h"

#include <ctime>

#include "core/BrillUtils.h"
#include "core/LocalTime.h"

namespace orvn::certfiles {

// Wraps the core function of the same name: its Exception becomes false. out is assigned only
// after a successful read, so on false it keeps its earlier content.
bool ReadWholeFile(const std::string& path, std::string& out)
{
    try {
        out = orvn::ReadWholeFile(path);
        return true;
    } catch (const Exception&) {
        return false;
    }
}

namespace {

// Pads with zeros on the left: 7 at width 2 gives "07". A value with more digits than width is
// written whole, not cut.
void AppendPadded(std::string& out, int value, int width)
{
    std::string digits = std::to_string(value);
    if (static_cast<int>(digits.size()) < width)
        out.append(static_cast<size_t>(width) - digits.size(), '0');
    out += digits;
}

} // namespace

std::string LocalStamp(bool withTime)
{
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    LocalTimeOf(now, tm);
    std::string s;
    AppendPadded(s, tm.tm_year + 1900, 4);
    AppendPadded(s, tm.tm_mon + 1, 2);
    AppendPadded(s, tm.tm_mday, 2);
    if (withTime) {
        AppendPadded(s, tm.tm_hour, 2);
        AppendPadded(s, tm.tm_min, 2);
        AppendPadded(s, tm.tm_sec, 2);
    }
    return s;
}

void Report(const TCertLogSink& log, const std::string& message)
{
    // The sink is optional; an empty one drops the message.
    if (log)
        log(message);
}

} // namespace orvn::certfiles
