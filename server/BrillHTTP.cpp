#include "server/BrillHTTP.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <curl/curl.h>

#include "core/BrillResources.h"
#include "core/BrillUtils.h"
#include "core/ConfigManager.h"

namespace orvn {

namespace {

// IPP answers are small; a printer that sends more than this is not answering IPP.
constexpr int64_t kMaxIPPResponseBytes = 64LL * 1024 * 1024;
constexpr long kMaxRedirects = 10;

void GlobalInit()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using EasyPtr = std::unique_ptr<CURL, CurlDeleter>;
using UrlPtr = std::unique_ptr<CURLU, CurlDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, CurlDeleter>;

std::string UrlPart(CURLU* u, CURLUPart part, unsigned flags = 0)
{
    char* value = nullptr;
    if (curl_url_get(u, part, &value, flags) != CURLUE_OK || value == nullptr)
        return {};
    std::string out(value);
    curl_free(value);
    return out;
}

struct TParsedURL {
    std::string Url;    // what the transfer is given
    std::string Scheme; // "http" or "https"
    std::string Host;
    uint32_t Port = 0;
};

// Parses url the way the transfer will, maps ipp/ipps onto http/https (port
// 631 when none is named) and refuses every other scheme.
TParsedURL ParseTarget(const std::string& url, bool mapIPP)
{
    UrlPtr u(curl_url());
    if (!u)
        throw Exception("Out of memory", "EOutOfMemory");
    if (curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        throw Exception("The address is not a valid URL.", "EHTTPClient");
    std::string scheme = AsciiLower(UrlPart(u.get(), CURLUPART_SCHEME));
    if (mapIPP && (scheme == "ipp" || scheme == "ipps")) {
        const bool hasPort = !UrlPart(u.get(), CURLUPART_PORT).empty();
        scheme = scheme == "ipp" ? "http" : "https";
        if (curl_url_set(u.get(), CURLUPART_SCHEME, scheme.c_str(), 0) != CURLUE_OK ||
            (!hasPort && curl_url_set(u.get(), CURLUPART_PORT, "631", 0) != CURLUE_OK))
            throw Exception("The address is not a valid URL.", "EHTTPClient");
    }
    if (scheme != "http" && scheme != "https")
        throw Exception("Only http, https, ipp and ipps addresses can be reached.", "EHTTPClient");
    TParsedURL out;
    out.Scheme = scheme;
    out.Url = UrlPart(u.get(), CURLUPART_URL);
    out.Host = UrlPart(u.get(), CURLUPART_HOST);
    const std::string port = UrlPart(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    out.Port = static_cast<uint32_t>(std::strtoul(port.c_str(), nullptr, 10));
    if (out.Url.empty() || out.Host.empty())
        throw Exception("The address is not a valid URL.", "EHTTPClient");
    return out;
}

std::string UserAgent() { return ORVNINTERNALNAME + " " + GetVersionInfo() + " Linux"; }

bool HasLineBreak(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

// Settings every request shares.
void CommonSetup(CURL* h, const TParsedURL& target, int32_t timeoutMs, const std::string& userAgent)
{
    curl_easy_setopt(h, CURLOPT_URL, target.Url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_USERAGENT, userAgent.c_str());
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    // The time-out bounds connecting and every stall, not the whole transfer,
    // so a large download on a slow line still completes.
    const long ms = std::max<long>(timeoutMs, 1);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, ms);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, std::max<long>((ms + 999) / 1000, 1));
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    if (target.Scheme == "https" && !IsIP(target.Host))
        curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_0));
}

struct TProxySettings {
    std::string Host;
    int32_t Port = 0;
    long Auth = CURLAUTH_NONE;
    std::string User;
    std::string Password;
};

TProxySettings ReadProxySettings()
{
    TProxySettings p;
    p.Host = TConfigManager::Get("ProxyHost", "");
    if (p.Host.empty())
        return p;
    p.Port = TConfigManager::GetInteger("ProxyPort", 0);
    const std::string auth = TConfigManager::Get("ProxyAuth", "");
    if (auth == "NTLM")
        p.Auth = CURLAUTH_NTLM;
    else if (auth == "DIGEST")
        p.Auth = CURLAUTH_DIGEST;
    else if (auth == "BASIC")
        p.Auth = CURLAUTH_BASIC;
    // Without a scheme the credentials are never sent, so the secret is not even read.
    if (p.Auth != CURLAUTH_NONE) {
        p.User = TConfigManager::Get("ProxyUser", "");
        p.Password = TConfigManager::Get("ProxyPass", "");
    }
    // A bare IPv6 address needs brackets before a port can follow it.
    if (p.Host.find("://") == std::string::npos && p.Host.front() != '[' &&
        std::count(p.Host.begin(), p.Host.end(), ':') > 1)
        p.Host = "[" + p.Host + "]";
    return p;
}

void ApplyProxy(CURL* h, const TProxySettings* proxy)
{
    if (proxy == nullptr || proxy->Host.empty()) {
        // An empty proxy also keeps the environment's proxy variables out.
        curl_easy_setopt(h, CURLOPT_PROXY, "");
        return;
    }
    curl_easy_setopt(h, CURLOPT_PROXY, proxy->Host.c_str());
    // The settings' proxy serves every host; the environment's exclusions do not apply.
    curl_easy_setopt(h, CURLOPT_NOPROXY, "");
    if (proxy->Port > 0 && proxy->Port <= 65535)
        curl_easy_setopt(h, CURLOPT_PROXYPORT, static_cast<long>(proxy->Port));
    if (proxy->Auth != CURLAUTH_NONE) {
        curl_easy_setopt(h, CURLOPT_PROXYAUTH, proxy->Auth);
        curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, proxy->User.c_str());
        curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, proxy->Password.c_str());
    }
}

// Where one attempt's body goes. A file stream is written in place and cut
// back when the attempt fails; any other stream gets the body only once the
// exchange has succeeded.
class TBodySink {
public:
    TBodySink(TStream& stream, int64_t limit) : stream_(stream), limit_(limit)
    {
        file_ = dynamic_cast<THandleStream*>(&stream);
        start_ = stream.GetPosition();
    }

    static size_t OnWrite(char* data, size_t size, size_t count, void* self)
    {
        return static_cast<TBodySink*>(self)->Write(data, size * count);
    }

    void BeginAttempt()
    {
        written_ = 0;
        overLimit_ = false;
        error_ = nullptr;
        buffer_.clear();
        if (file_ != nullptr)
            Cut();
    }
    void Commit()
    {
        if (file_ != nullptr) {
            Cut(start_ + written_);
            return;
        }
        if (!buffer_.empty())
            stream_.Write(buffer_.data(), static_cast<int64_t>(buffer_.size()));
        buffer_.clear();
        buffer_.shrink_to_fit();
    }
    void Discard()
    {
        buffer_.clear();
        buffer_.shrink_to_fit();
        if (file_ != nullptr)
            Cut();
    }

    bool OverLimit() const { return overLimit_; }
    std::exception_ptr Error() const { return error_; }

private:
    size_t Write(const char* data, size_t n)
    {
        if (static_cast<int64_t>(n) > limit_ - written_) {
            overLimit_ = true;
            return 0;
        }
        try {
            if (file_ != nullptr)
                file_->Write(data, static_cast<int64_t>(n));
            else
                buffer_.insert(buffer_.end(), data, data + n);
        } catch (...) {
            error_ = std::current_exception();
            return 0;
        }
        written_ += static_cast<int64_t>(n);
        return n;
    }

    // Leaves the file ending at size and positioned there (start by default).
    void Cut(int64_t size = -1)
    {
        if (size < 0)
            size = start_;
        if (::ftruncate(file_->Handle(), size) != 0)
            throw Exception(std::string("Stream truncate error: ") + std::strerror(errno), "EWriteError");
        file_->SetPosition(size);
    }

    TStream& stream_;
    THandleStream* file_ = nullptr;
    int64_t limit_;
    int64_t start_ = 0;
    int64_t written_ = 0;
    bool overLimit_ = false;
    std::exception_ptr error_;
    ByteArray buffer_;
};

size_t CollectBytes(char* data, size_t size, size_t count, void* self)
{
    auto* out = static_cast<std::pair<ByteArray, bool>*>(self);
    const size_t n = size * count;
    if (static_cast<int64_t>(out->first.size() + n) > kMaxIPPResponseBytes) {
        out->second = true;
        return 0;
    }
    out->first.insert(out->first.end(), data, data + n);
    return n;
}

// Checks each address a transfer is about to connect to.
struct TAddressGate {
    const std::function<bool(const std::string&, uint16_t)>* Allow = nullptr;
    bool Refused = false;

    static curl_socket_t Open(void* self, curlsocktype purpose, curl_sockaddr* address)
    {
        auto* gate = static_cast<TAddressGate*>(self);
        if (purpose == CURLSOCKTYPE_IPCXN && gate->Allow && *gate->Allow) {
            char text[INET6_ADDRSTRLEN] = {};
            uint16_t port = 0;
            const sockaddr* sa = &address->addr;
            if (sa->sa_family == AF_INET) {
                const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
                ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
                port = ntohs(in->sin_port);
            } else if (sa->sa_family == AF_INET6) {
                const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
                ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
                port = ntohs(in6->sin6_port);
            }
            bool allowed = false;
            try {
                allowed = text[0] != 0 && (*gate->Allow)(text, port);
            } catch (...) {
                allowed = false;
            }
            if (!allowed) {
                gate->Refused = true;
                return CURL_SOCKET_BAD;
            }
        }
        return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    }
};

} // namespace

bool IsInternalAddress(const std::string& address)
{
    unsigned char b[16];
    if (::inet_pton(AF_INET, address.c_str(), b) == 1) {
        return b[0] == 0 || b[0] == 10 || b[0] == 127 || (b[0] == 169 && b[1] == 254) ||
               (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168) ||
               (b[0] == 100 && (b[1] & 0xC0) == 64);
    }
    if (::inet_pton(AF_INET6, address.c_str(), b) != 1)
        return true;
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::equal(mapped, mapped + 12, b)) {
        char v4[INET_ADDRSTRLEN];
        return ::inet_ntop(AF_INET, b + 12, v4, sizeof v4) == nullptr || IsInternalAddress(v4);
    }
    const bool zeroPrefix = std::all_of(b, b + 15, [](unsigned char c) { return c == 0; });
    return (zeroPrefix && (b[15] == 0 || b[15] == 1)) || // unspecified, loopback
           (b[0] & 0xFE) == 0xFC ||                      // unique local
           (b[0] == 0xFE && (b[1] & 0xC0) == 0x80);      // link-local
}

std::string IPPTargetURL(const std::string& url)
{
    GlobalInit();
    return ParseTarget(url, true).Url;
}

THostPort ResolveTarget(const std::string& url)
{
    GlobalInit();
    TParsedURL t = ParseTarget(url, true);
    return THostPort{t.Host, t.Port};
}

int32_t HTTPClient::HttpGet(const std::string& url, const std::string& query, TStream& stream,
                            const std::string& authorization, const THttpGetOptions& options)
{
    GlobalInit();
    if (HasLineBreak(authorization))
        throw Exception("The authorization text is not valid.", "EHTTPClient");
    TParsedURL target;
    try {
        target = ParseTarget(url + query, false);
    } catch (const Exception&) {
        return 0;
    }
    TProxySettings proxy;
    if (options.UseProxy)
        proxy = ReadProxySettings();
    const std::string userAgent = UserAgent();
    SlistPtr headers;
    if (!authorization.empty()) {
        curl_slist* list = curl_slist_append(nullptr, ("Authorization: " + authorization).c_str());
        if (list == nullptr)
            throw Exception("Out of memory", "EOutOfMemory");
        headers.reset(list);
    }

    const int64_t maxBody = std::max<int64_t>(options.MaxBodyBytes, 0);
    TBodySink sink(stream, maxBody);
    const int attempts = std::max(options.Attempts, 1);
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max<int32_t>(options.TotalTimeoutMs, 0));
    // Through the settings' proxy the final address is the proxy's to reach.
    TAddressGate gate;
    if (!(options.UseProxy && !proxy.Host.empty()))
        gate.Allow = &options.AllowAddress;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        long leftMs = 0;
        if (options.TotalTimeoutMs > 0) {
            leftMs = static_cast<long>(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
            if (leftMs <= 0)
                return 0;
        }
        EasyPtr h(curl_easy_init());
        if (!h)
            throw Exception("Out of memory", "EOutOfMemory");
        CommonSetup(h.get(), target, options.TimeoutMs, userAgent);
        ApplyProxy(h.get(), options.UseProxy ? &proxy : nullptr);
        if (leftMs > 0)
            curl_easy_setopt(h.get(), CURLOPT_TIMEOUT_MS, leftMs);
        curl_easy_setopt(h.get(), CURLOPT_OPENSOCKETFUNCTION, &TAddressGate::Open);
        curl_easy_setopt(h.get(), CURLOPT_OPENSOCKETDATA, &gate);
        curl_easy_setopt(h.get(), CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(h.get(), CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(h.get(), CURLOPT_MAXREDIRS, kMaxRedirects);
        curl_easy_setopt(h.get(), CURLOPT_SSL_VERIFYPEER, options.VerifyPeer ? 1L : 0L);
        curl_easy_setopt(h.get(), CURLOPT_SSL_VERIFYHOST, options.VerifyPeer ? 2L : 0L);
        if (maxBody > 0) // refuses an announced length over the cap before any byte arrives
            curl_easy_setopt(h.get(), CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(maxBody));
        if (headers)
            curl_easy_setopt(h.get(), CURLOPT_HTTPHEADER, headers.get());
        curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, &TBodySink::OnWrite);
        curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &sink);

        sink.BeginAttempt();
        const CURLcode rc = curl_easy_perform(h.get());
        if (rc == CURLE_OK) {
            long code = 0;
            curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &code);
            sink.Commit();
            return static_cast<int32_t>(code);
        }
        sink.Discard();
        if (sink.Error())
            std::rethrow_exception(sink.Error());
        // Another attempt would meet the same oversized body, refused redirect
        // or spent deadline.
        if (sink.OverLimit() || rc == CURLE_FILESIZE_EXCEEDED || rc == CURLE_UNSUPPORTED_PROTOCOL ||
            rc == CURLE_TOO_MANY_REDIRECTS || (rc == CURLE_OPERATION_TIMEDOUT && options.TotalTimeoutMs > 0 &&
                                               Clock::now() >= deadline))
            return 0;
    }
    return 0;
}

IPPResult HTTPClient::IPPPost(const std::string& url, int32_t timeoutMs, const std::string& user,
                              const std::string& password, const ByteArray& data)
{
    GlobalInit();
    const TParsedURL target = ParseTarget(url, true);
    const std::string userAgent = UserAgent();
    SlistPtr headers;
    // "Expect:" keeps the transfer from waiting for a "100 Continue" printers rarely send.
    for (const char* line : {"Content-Type: application/ipp", "Accept: application/ipp", "Expect:"}) {
        curl_slist* list = curl_slist_append(headers.get(), line);
        if (list == nullptr)
            throw Exception("Out of memory", "EOutOfMemory");
        if (!headers)
            headers.reset(list);
    }

    IPPResult result;
    for (int attempt = 0; attempt < 2; ++attempt) {
        EasyPtr h(curl_easy_init());
        if (!h)
            throw Exception("Out of memory", "EOutOfMemory");
        CommonSetup(h.get(), target, timeoutMs, userAgent);
        ApplyProxy(h.get(), nullptr);
        // The user put this printer on the allow list; its certificate is usually self-made.
        curl_easy_setopt(h.get(), CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(h.get(), CURLOPT_SSL_VERIFYHOST, 0L);
        curl_easy_setopt(h.get(), CURLOPT_POST, 1L);
        curl_easy_setopt(h.get(), CURLOPT_POSTFIELDS, data.empty() ? "" : reinterpret_cast<const char*>(data.data()));
        curl_easy_setopt(h.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(data.size()));
        curl_easy_setopt(h.get(), CURLOPT_HTTPHEADER, headers.get());
        if (!user.empty() && !password.empty()) {
            curl_easy_setopt(h.get(), CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
            curl_easy_setopt(h.get(), CURLOPT_USERNAME, user.c_str());
            curl_easy_setopt(h.get(), CURLOPT_PASSWORD, password.c_str());
        }
        std::pair<ByteArray, bool> body;
        curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, &CollectBytes);
        curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &body);

        const CURLcode rc = curl_easy_perform(h.get());
        long code = 0;
        curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &code);
        if (rc == CURLE_OK) {
            result.ResponseCode = static_cast<int32_t>(code);
            result.ResponseData = std::move(body.first);
            result.ErrorText.clear();
            return result;
        }
        result.ErrorText = curl_easy_strerror(rc);
        // Send the message again only when the printer cannot have seen it:
        // a second copy of a print request would print twice.
        long requestSize = 0;
        curl_easy_getinfo(h.get(), CURLINFO_REQUEST_SIZE, &requestSize);
        if (code != 0 || requestSize != 0)
            break;
    }
    return result;
}

} // namespace orvn
