// The parts of the HTTP client that do not depend on the transfer library:
// targets, proxy settings and lists, the user agent, the body sink.
#include "server/BrillHTTP.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/BrillResources.h"
#include "core/BrillUtils.h"
#include "core/ConfigManager.h"
#include "server/BrillHTTPInternal.h"

namespace orvn {

namespace httpinternal {

std::string UserAgent()
{
    return ORVNINTERNALNAME + " " + GetVersionInfo() + " " + kSystemName;
}

std::string IPPTooLargeText()
{
    return "The printer's answer is larger than " + std::to_string(kMaxIPPResponseBytes / (1024 * 1024)) + " MiB";
}

bool HasLineBreak(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

bool GetTarget(const std::string& url, const std::string& query, const std::string& authorization,
               TParsedURL& target)
{
    // This comes before the URL is parsed, so a line break in the authorization text raises even
    // when the URL would only have answered false.
    if (HasLineBreak(authorization))
        throw Exception("The authorization text is not valid.", "EHTTPClient");
    try {
        target = ParseTarget(url + query, false);
        return true;
    } catch (const Exception&) {
        return false;
    }
}

bool PlanGet(const std::string& url, const std::string& query, const std::string& authorization,
             const THttpGetOptions& options, TGetPlan& plan)
{
    if (!GetTarget(url, query, authorization, plan.Target))
        return false;
    if (options.UseProxy) {
        plan.Proxy = ReadProxySettings();
        if (plan.Proxy.Host.empty())
            DiscoverProxy(plan.Target.Url, plan.Proxy);
    }
    // Through a proxy the final address is the proxy's to reach: what the
    // URLs name is checked instead.
    plan.ViaProxy = !plan.Proxy.Host.empty();
    plan.AllowAddress = !plan.ViaProxy && options.AllowAddress ? &options.AllowAddress : nullptr;
    plan.AllowHost = plan.ViaProxy && options.AllowHost ? &options.AllowHost : nullptr;
    plan.Bounded = options.TotalTimeoutMs > 0;
    plan.Deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max<int32_t>(options.TotalTimeoutMs, 0));
    plan.StallMs = std::max<int32_t>(options.TimeoutMs, 1);
    plan.MaxBody = std::max<int64_t>(options.MaxBodyBytes, 0);
    return true;
}

bool HostAllowed(const TGetPlan& plan, const std::string& host, uint32_t port)
{
    if (plan.AllowHost == nullptr)
        return true;
    try {
        return !host.empty() && (*plan.AllowHost)(host, static_cast<uint16_t>(port));
    } catch (...) {
        return false;
    }
}

TProxySettings ReadProxySettings()
{
    TProxySettings p;
    p.Host = TConfigManager::Get("ProxyHost", "");
    // Without a host the port and credentials are not read, and callers take the empty Host as "no
    // proxy".
    if (p.Host.empty())
        return p;
    p.Port = TConfigManager::GetInteger("ProxyPort", 0);
    ReadProxyAuth(p);
    // A bare IPv6 address needs brackets before a port can follow it.
    if (p.Host.find("://") == std::string::npos && p.Host.front() != '[' &&
        std::count(p.Host.begin(), p.Host.end(), ':') > 1)
        p.Host = "[" + p.Host + "]";
    return p;
}

// The names are matched exactly, so "basic" in lower case leaves p.Auth as the caller passed it.
void ReadProxyAuth(TProxySettings& p)
{
    const std::string auth = TConfigManager::Get("ProxyAuth", "");
    if (auth == "NTLM")
        p.Auth = TProxyAuth::NTLM;
    else if (auth == "DIGEST")
        p.Auth = TProxyAuth::Digest;
    else if (auth == "BASIC")
        p.Auth = TProxyAuth::Basic;
    // Without a scheme the credentials are never sent, so the secret is not even read.
    if (p.Auth != TProxyAuth::None) {
        p.User = TConfigManager::Get("ProxyUser", "");
        p.Password = TConfigManager::Get("ProxyPass", "");
    }
}

TBodySink::TBodySink(TStream& stream, int64_t limit) : stream_(stream), limit_(limit)
{
    // The stream's type picks the mode for the sink's whole life: a handle stream is written
    // directly, any other stream is buffered in memory until Commit.
    file_ = dynamic_cast<THandleStream*>(&stream);
    // Every later cut is measured from here, so content ahead of the body survives failed
    // attempts.
    start_ = stream.GetPosition();
}

// Must run before each attempt. It clears the count, flags and bytes of the previous one, which
// would otherwise count against the limit or end up in the body.
void TBodySink::BeginAttempt()
{
    written_ = 0;
    overLimit_ = false;
    error_ = nullptr;
    buffer_.clear();
    if (file_ != nullptr)
        Cut();
}

void TBodySink::Commit()
{
    if (file_ != nullptr) {
        // With a start of 100 and 40 bytes written, the file ends at 140 and the next write
        // continues there.
        Cut(start_ + written_);
        return;
    }
    if (!buffer_.empty())
        stream_.Write(buffer_.data(), static_cast<int64_t>(buffer_.size()));
    buffer_.clear();
    buffer_.shrink_to_fit();
}

void TBodySink::Discard()
{
    buffer_.clear();
    buffer_.shrink_to_fit();
    if (file_ != nullptr)
        Cut();
}

bool TBodySink::Write(const char* data, size_t n)
{
    // Subtracting avoids the overflow that written_ + n could reach. With a limit of 100 and 90
    // bytes written, a piece of 10 passes, while a piece of 11 is refused whole.
    if (static_cast<int64_t>(n) > limit_ - written_) {
        overLimit_ = true;
        return false;
    }
    try {
        if (file_ != nullptr)
            file_->Write(data, static_cast<int64_t>(n));
        else
            buffer_.insert(buffer_.end(), data, data + n);
    } catch (...) {
        // An exception must not unwind through the transfer library that calls this, so it is kept
        // for the caller to rethrow once the transfer has stopped.
        error_ = std::current_exception();
        return false;
    }
    written_ += static_cast<int64_t>(n);
    return true;
}

// Leaves the file ending at size and positioned there (start by default).
void TBodySink::Cut(int64_t size)
{
    file_->Truncate(size < 0 ? start_ : size);
}

} // namespace httpinternal

using namespace httpinternal;

void TTransferCancel::Cancel()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (cancelled_)
        return;
    cancelled_ = true;
    if (interrupt_) {
        interrupted_ = true;
        interrupt_();
        interrupt_ = nullptr;
    }
}

bool TTransferCancel::IsCancelled() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return cancelled_;
}

void TTransferCancel::Arm(std::function<void()> interrupt)
{
    std::lock_guard<std::mutex> lock(mutex_);
    interrupted_ = false;
    if (cancelled_) {
        interrupted_ = true;
        interrupt();
        return;
    }
    interrupt_ = std::move(interrupt);
}

bool TTransferCancel::Disarm()
{
    std::lock_guard<std::mutex> lock(mutex_);
    interrupt_ = nullptr;
    return interrupted_;
}

std::string IPPTargetURL(const std::string& url) { return ParseTarget(url, true).Url; }

THostPort ResolveTarget(const std::string& url)
{
    TParsedURL t = ParseTarget(url, true);
    return THostPort{t.Host, t.Port};
}

namespace {

struct TProxyEntry {
    std::string Scheme; // lower case; empty for an entry that serves every scheme
    std::string Server;
};

// Entries of a proxy list: "[scheme=][scheme://]server[:port]", separated by
// ";" or white space.
std::vector<TProxyEntry> ProxyEntries(const std::string& list)
{
    std::vector<TProxyEntry> out;
    size_t i = 0;
    while (i < list.size()) {
        const size_t end = list.find_first_of("; \t\r\n", i);
        std::string item = list.substr(i, end == std::string::npos ? std::string::npos : end - i);
        i = end == std::string::npos ? list.size() : end + 1;
        // Neighbouring separators, as in "a; b", produce empty items.
        if (item.empty())
            continue;
        TProxyEntry e;
        const size_t eq = item.find('=');
        if (eq != std::string::npos) {
            e.Scheme = AsciiLower(item.substr(0, eq));
            item.erase(0, eq + 1);
        }
        // The server may carry the scheme of the proxy connection itself.
        const size_t sep = item.find("://");
        if (sep != std::string::npos)
            item.erase(0, sep + 3);
        while (!item.empty() && item.back() == '/')
            item.pop_back();
        if (item.empty())
            continue;
        e.Server = item;
        out.push_back(std::move(e));
    }
    return out;
}

} // namespace

THostPort ProxyFromList(const std::string& list, const std::string& url)
{
    const size_t colon = url.find(':');
    const std::string scheme = colon == std::string::npos ? std::string() : AsciiLower(url.substr(0, colon));
    const std::vector<TProxyEntry> entries = ProxyEntries(list);
    const TProxyEntry* chosen = nullptr;
    for (const auto& e : entries)
        if (!scheme.empty() && e.Scheme == scheme) {
            chosen = &e;
            break;
        }
    // The general entries get their own pass, so a scheme's own entry wins even when it stands
    // later in the list.
    if (chosen == nullptr)
        for (const auto& e : entries)
            if (e.Scheme.empty()) {
                chosen = &e;
                break;
            }
    THostPort out;
    if (chosen == nullptr)
        return out;
    std::string server = chosen->Server;
    // "[v6]:port" keeps its brackets; otherwise the port follows the last ":"
    // of a name that holds a single one.
    size_t portAt = std::string::npos;
    if (!server.empty() && server.front() == '[') {
        const size_t close = server.find(']');
        if (close != std::string::npos && close + 1 < server.size() && server[close + 1] == ':')
            portAt = close + 1;
    } else if (std::count(server.begin(), server.end(), ':') == 1) {
        // A bare IPv6 address has several colons, so it skips this branch and stays whole, without
        // a port.
        portAt = server.find(':');
    }
    if (portAt != std::string::npos) {
        const std::string digits = server.substr(portAt + 1);
        uint32_t port = 0;
        const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), port);
        // The entire rest must be a number up to 65535. "8080x" and "70000" both give port 0, and
        // the text is still cut from the host.
        out.Port = (r.ec == std::errc() && r.ptr == digits.data() + digits.size() && port <= 65535) ? port : 0;
        server.erase(portAt);
    }
    out.Host = server;
    return out;
}

bool ProxyAutoDetectValue(const std::string& text)
{
    const std::string lower = AsciiLower(TrimSP(text));
    if (lower == "true")
        return true;
    if (lower == "false")
        return false;
    if (!lower.empty()) {
        const char* first = lower.data();
        const char* last = first + lower.size();
        // from_chars does not accept a leading plus sign.
        if (*first == '+')
            ++first;
        double value = 0;
        const auto r = std::from_chars(first, last, value);
        // The number must fill the whole text, so "1x" raises. from_chars also reads "inf" and
        // "nan", which isfinite turns away.
        if (r.ec == std::errc() && r.ptr == last && first != last && std::isfinite(value))
            return value != 0;
    }
    throw Exception("'" + text + "' is not a valid boolean value", "EConvertError");
}

} // namespace orvn
