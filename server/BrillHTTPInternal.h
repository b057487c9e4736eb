// What the portable HTTP client code offers the transfer bodies
// (BrillHTTP_curl.cpp, BrillHTTP_win.cpp); not for use elsewhere.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>

#include "core/BrillFileStream.h"
#include "core/BrillTypes.h"
#include "server/BrillHTTP.h"

namespace orvn::httpinternal {

// IPP answers are small (a printer's attributes, a job list); a printer that
// sends more than this is not answering IPP. The relay answers the page with
// about four characters per byte.
constexpr int64_t kMaxIPPResponseBytes = 4LL * 1024 * 1024;
constexpr int kMaxRedirects = 10;

// Why an IPP exchange failed, in both builds' words.
std::string IPPTooLargeText();
constexpr const char* kIPPCancelledText = "The exchange was cancelled";

struct TParsedURL {
    std::string Url;    // what the transfer is given
    std::string Scheme; // "http" or "https"
    std::string Host;   // an IPv6 address keeps its brackets
    uint32_t Port = 0;
    std::string PathAndQuery; // from the first "/" or "?" on; "/" when the URL has none
};

// Parses url the way the platform's transfer will, maps ipp/ipps onto
// http/https (port 631 when none is named) when mapIPP, and refuses every
// other scheme. Raises orvn::Exception ("EHTTPClient").
TParsedURL ParseTarget(const std::string& url, bool mapIPP);

// "<internal name> <version> <platform>".
std::string UserAgent();

bool HasLineBreak(const std::string& s);

// The target of a GET of url + query: false when it is no http or https URL
// (the request then answers 0). Raises for an authorization text that would
// add header lines.
bool GetTarget(const std::string& url, const std::string& query, const std::string& authorization,
               TParsedURL& target);

enum class TProxyAuth { None, NTLM, Digest, Basic };

struct TProxySettings {
    std::string Host; // a bare IPv6 address gets its brackets
    int32_t Port = 0;
    TProxyAuth Auth = TProxyAuth::None;
    std::string User;
    std::string Password;
};

// The proxy of the settings ("ProxyHost" and the rest); an empty Host when none.
TProxySettings ReadProxySettings();
// Fills Auth, User and Password of p from the settings (the password only
// when a scheme is chosen).
void ReadProxyAuth(TProxySettings& p);

// The system's proxy for url, found by automatic discovery when the
// settings ask for it; proxy stays empty otherwise (platform body).
void DiscoverProxy(const std::string& url, TProxySettings& proxy);

// What a GET settles before its transfer, the same on every platform.
struct TGetPlan {
    TParsedURL Target;
    // The settings' proxy, else the one discovery found; an empty Host goes direct.
    TProxySettings Proxy;
    bool ViaProxy = false;
    // Asked for every address connected to; nullptr when none is given or a
    // proxy alone sees the addresses.
    const std::function<bool(const std::string&, uint16_t)>* AllowAddress = nullptr;
    // Asked, through a proxy, for the host of the URL and of every redirect;
    // nullptr when none is given or the request goes direct.
    const std::function<bool(const std::string&, uint16_t)>* AllowHost = nullptr;
    bool Bounded = false; // by TotalTimeoutMs, ending at Deadline
    std::chrono::steady_clock::time_point Deadline;
    int32_t StallMs = 1;
    int64_t MaxBody = 0;
};

// Fills plan for a GET of url + query with options: false when it is no
// http or https URL (the request then answers 0). Raises for an
// authorization text that would add header lines.
bool PlanGet(const std::string& url, const std::string& query, const std::string& authorization,
             const THttpGetOptions& options, TGetPlan& plan);
// Whether plan lets host:port be asked for through its proxy (always without
// a host check); a check that raises refuses.
bool HostAllowed(const TGetPlan& plan, const std::string& host, uint32_t port);

// Where one attempt's body goes. A file stream is written in place and cut
// back when the attempt fails; any other stream gets the body only once the
// exchange has succeeded.
class TBodySink {
public:
    TBodySink(TStream& stream, int64_t limit);

    void BeginAttempt();
    void Commit();
    void Discard();
    // False when the body went over the limit or the stream raised; the
    // transfer then stops.
    bool Write(const char* data, size_t n);

    bool OverLimit() const { return overLimit_; }
    std::exception_ptr Error() const { return error_; }

private:
    void Cut(int64_t size = -1);

    TStream& stream_;
    THandleStream* file_ = nullptr;
    int64_t limit_;
    int64_t start_ = 0;
    int64_t written_ = 0;
    bool overLimit_ = false;
    std::exception_ptr error_;
    ByteArray buffer_;
};

} // namespace orvn::httpinternal
