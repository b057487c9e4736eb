// The transfers of the HTTP client over libcurl (the Linux build).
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
#include "server/BrillHTTPInternal.h"

namespace orvn {

using namespace httpinternal;

namespace {

// Carries out the client's GET and IPP POST requests with libcurl, and splits URLs with libcurl's
// own parser so that checks and transfer read an address alike. Each attempt gets a new easy
// handle, filled first by the shared setup and then by the settings of its kind of request, which
// may replace shared ones. The callbacks stop a transfer through their return values and leave the
// reason in the sink, body and gate objects, which the request methods read once the transfer has
// returned. From these flags they decide between an answer, an error and another attempt. URL
// parsing runs the one-time library initialisation first, so it precedes the handles made here.
void GlobalInit()
{
    static std::once_flag once;
    // A thread that arrives while another is still initialising waits here, so none goes on with
    // libcurl half set up.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One deleter serves the three libcurl types through overloads; each type has its own free
// function, and mixing them would corrupt memory.
struct CurlDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using EasyPtr = std::unique_ptr<CURL, CurlDeleter>;
using UrlPtr = std::unique_ptr<CURLU, CurlDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, CurlDeleter>;

// Copies the part and frees libcurl's string. A missing part and a failed query both come back
// empty, so callers test for emptiness and get no error code.
std::string UrlPart(CURLU* u, CURLUPart part, unsigned flags = 0)
{
    char* value = nullptr;
    if (curl_url_get(u, part, &value, flags) != CURLUE_OK || value == nullptr)
        return {};
    std::string out(value);
    curl_free(value);
    return out;
}

} // namespace

TParsedURL httpinternal::ParseTarget(const std::string& url, bool mapIPP)
{
    GlobalInit();
    UrlPtr u(curl_url());
    if (!u)
        throw Exception("Out of memory", "EOutOfMemory");
    // The flag lets the parser accept schemes libcurl cannot transfer, such as ipp; the scheme
    // test further down then decides what is allowed.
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
    // Tested after the mapping, so an ipp address passes only when mapIPP was set.
    if (scheme != "http" && scheme != "https")
        throw Exception("Only http, https, ipp and ipps addresses can be reached.", "EHTTPClient");
    TParsedURL out;
    out.Scheme = scheme;
    // Rebuilt from the handle rather than copied from the input, so it carries the mapped scheme
    // and port.
    out.Url = UrlPart(u.get(), CURLUPART_URL);
    out.Host = UrlPart(u.get(), CURLUPART_HOST);
    // The flag supplies the scheme's own port, 80 or 443, when the URL names none.
    const std::string port = UrlPart(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    out.Port = static_cast<uint32_t>(std::strtoul(port.c_str(), nullptr, 10));
    out.PathAndQuery = UrlPart(u.get(), CURLUPART_PATH);
    // libcurl returns the query without its question mark, so it is put back: "/a" and "x=1" give
    // "/a?x=1".
    const std::string query = UrlPart(u.get(), CURLUPART_QUERY);
    if (!query.empty())
        out.PathAndQuery += "?" + query;
    if (out.Url.empty() || out.Host.empty())
        throw Exception("The address is not a valid URL.", "EHTTPClient");
    return out;
}

namespace {

// Settings every request shares.
void CommonSetup(CURL* h, const TParsedURL& target, int32_t timeoutMs, const std::string& userAgent)
{
    // libcurl copies string options, so these texts need not outlive the call. Header lists and
    // POST data are not copied; the callers keep those alive themselves.
    curl_easy_setopt(h, CURLOPT_URL, target.Url.c_str());
    // Without this libcurl may use signals for name lookup time-outs, which does not work in a
    // process with several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect to another scheme ends with CURLE_UNSUPPORTED_PROTOCOL, which HttpGet treats as
    // final.
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_USERAGENT, userAgent.c_str());
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    // The time-out bounds connecting and every stall, not the whole transfer,
    // so a large download on a slow line still completes.
    const long ms = std::max<long>(timeoutMs, 1);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, ms);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // The option takes whole seconds, so the time is rounded up: 2500 ms gives (2500 + 999) / 1000
    // = 3. It stays at least 1, because 0 would switch the stall check off.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, std::max<long>((ms + 999) / 1000, 1));
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    // HttpGet sets this option again after the shared setup, and the later value counts. Moving
    // that call before this one would change the floor for downloads.
    if (target.Scheme == "https" && !IsIP(target.Host))
        curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_0));
}

// A null proxy and one with an empty host both mean a direct connection; IPPPost passes null.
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
    // A port outside 1 to 65535 is not passed on, which leaves the choice to the host text or to
    // libcurl's default.
    if (proxy->Port > 0 && proxy->Port <= 65535)
        curl_easy_setopt(h, CURLOPT_PROXYPORT, static_cast<long>(proxy->Port));
    if (proxy->Auth != TProxyAuth::None) {
        // None was excluded above, so whatever is neither NTLM nor Digest is Basic here.
        const long auth = proxy->Auth == TProxyAuth::NTLM     ? CURLAUTH_NTLM
                          : proxy->Auth == TProxyAuth::Digest ? CURLAUTH_DIGEST
                                                              : CURLAUTH_BASIC;
        curl_easy_setopt(h, CURLOPT_PROXYAUTH, auth);
        curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, proxy->User.c_str());
        curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, proxy->Password.c_str());
    }
}

// Any count other than n makes libcurl stop with a write error. An exception of the stream must
// not pass through libcurl's C code, so the sink keeps it and HttpGet raises it after the
// transfer.
size_t WriteToSink(char* data, size_t size, size_t count, void* sink)
{
    const size_t n = size * count;
    return static_cast<TBodySink*>(sink)->Write(data, n) ? n : 0;
}

// The answer of one IPP exchange, refused past the cap.
struct TIPPBody {
    ByteArray Bytes;
    // Tells a stop at the cap from other failures, since libcurl reports only a general write
    // error for it.
    bool OverLimit = false;

    static size_t Collect(char* data, size_t size, size_t count, void* self)
    {
        auto* body = static_cast<TIPPBody*>(self);
        const size_t n = size * count;
        // Tested before the block is added, so Bytes stays within the cap of 4194304. With 4194000
        // bytes held, a block of 304 still fits and one of 305 ends the transfer.
        if (static_cast<int64_t>(body->Bytes.size() + n) > kMaxIPPResponseBytes) {
            body->OverLimit = true;
            return 0;
        }
        body->Bytes.insert(body->Bytes.end(), data, data + n);
        return n;
    }
};

// Called at least once a second while a transfer runs, also when no byte moves.
int StopWhenCancelled(void* cancel, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    // A nonzero answer makes the transfer return CURLE_ABORTED_BY_CALLBACK, which IPPPost turns
    // into the cancelled text.
    return static_cast<const TTransferCancel*>(cancel)->IsCancelled() ? 1 : 0;
}

// Checks each address a transfer is about to connect to.
struct TAddressGate {
    // Both a null pointer and an empty function mean that no address is checked.
    const std::function<bool(const std::string&, uint16_t)>* Allow = nullptr;
    // Not reset between attempts. It can be set even when a later address of the same host was
    // accepted.
    bool Refused = false;

    // libcurl calls this with the resolved address just before it connects, and the socket
    // returned is used for that address. The check therefore sees what is really reached, with no
    // second lookup in between, and also covers the addresses of redirects.
    static curl_socket_t Open(void* self, curlsocktype purpose, curl_sockaddr* address)
    {
        auto* gate = static_cast<TAddressGate*>(self);
        if (purpose == CURLSOCKTYPE_IPCXN && gate->Allow && *gate->Allow) {
            // Starts out as zeros, so an address family not handled below, or a failed conversion,
            // leaves an empty text, and that counts as refused.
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
            // An exception must not unwind through libcurl's C frames, so a check that raises
            // counts as a refusal.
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
        // The close-on-exec flag keeps the socket out of child programs. libcurl owns the
        // descriptor from here on and closes it.
        return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    }
};

// Through a proxy, checks the host of every redirect before the transfer
// follows it (the proxy alone sees the addresses).
struct THostGate {
    // Null means the gate is not in use; HttpGet installs the header callback only when this is
    // set.
    const TGetPlan* Plan = nullptr;
    std::string Url; // of the current hop
    // Whether the latest status line was a 3xx. A Location header in any other answer is not
    // followed and so not checked.
    bool Redirect = false;
    bool Refused = false;

    // Asks the plan about the URL's host and port. A URL that does not parse gives false without
    // setting Refused, which stands for a refusal by the plan's own check.
    bool Check(const std::string& url)
    {
        UrlPtr u(curl_url());
        if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
            return false;
        const std::string host = UrlPart(u.get(), CURLUPART_HOST);
        const std::string port = UrlPart(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
        const bool allowed =
            HostAllowed(*Plan, host, static_cast<uint32_t>(std::strtoul(port.c_str(), nullptr, 10)));
        Refused = !allowed;
        return allowed;
    }

    // libcurl hands over one complete header line at a time, before it follows a redirect.
    // Returning 0 for a refused target thus ends the transfer before the next request goes out.
    static size_t OnHeader(char* data, size_t size, size_t count, void* self)
    {
        auto* gate = static_cast<THostGate*>(self);
        const size_t n = size * count;
        const std::string line(data, n);
        // Each answer begins with a status line, so the flag is set anew for each hop. In
        // "HTTP/1.1 302 Found" the character after the first space is 3, so it becomes true.
        if (line.compare(0, 5, "HTTP/") == 0) {
            const size_t space = line.find(' ');
            gate->Redirect = space != std::string::npos && line.compare(space + 1, 1, "3") == 0;
            return n;
        }
        if (!gate->Redirect || line.size() < 9 || AsciiLower(line.substr(0, 9)) != "location:")
            return n;
        std::string location = line.substr(9);
        const size_t b = location.find_first_not_of(" \t");
        const size_t e = location.find_last_not_of(" \t\r\n");
        location = b == std::string::npos ? std::string() : location.substr(b, e - b + 1);
        // Relative to the hop that answered, as the transfer reads it.
        UrlPtr u(curl_url());
        if (!u || curl_url_set(u.get(), CURLUPART_URL, gate->Url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK ||
            curl_url_set(u.get(), CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
            return n; // not followed either
        const std::string next = UrlPart(u.get(), CURLUPART_URL);
        if (!gate->Check(next))
            return 0;
        // Moved on only after the check passed, so the next relative Location resolves against the
        // hop that sends it.
        gate->Url = next;
        return n;
    }
};

} // namespace

// libcurl reads no system proxy configuration: the settings' proxy or none.
void httpinternal::DiscoverProxy(const std::string&, TProxySettings&) {}

// Answers the HTTP status of a finished exchange, error statuses such as 404 included, with the
// body committed to the stream. Answers 0 when the URL, a host, the limits or the network
// prevented one. An error of the stream itself is raised.
int32_t HTTPClient::HttpGet(const std::string& url, const std::string& query, TStream& stream,
                            const std::string& authorization, const THttpGetOptions& options)
{
    TGetPlan plan;
    if (!PlanGet(url, query, authorization, options, plan))
        return 0;
    const TParsedURL& target = plan.Target;
    const std::string userAgent = UserAgent();
    // Lives outside the loop because libcurl keeps only a pointer to the list, which has to
    // outlast each handle that uses it.
    SlistPtr headers;
    if (!authorization.empty()) {
        curl_slist* list = curl_slist_append(nullptr, ("Authorization: " + authorization).c_str());
        if (list == nullptr)
            throw Exception("Out of memory", "EOutOfMemory");
        headers.reset(list);
    }

    const int64_t maxBody = plan.MaxBody;
    TBodySink sink(stream, maxBody);
    const int attempts = std::max(options.Attempts, 1);
    using Clock = std::chrono::steady_clock;
    const auto deadline = plan.Deadline;
    TAddressGate gate;
    gate.Allow = plan.AllowAddress;
    THostGate hosts;
    if (plan.AllowHost) {
        hosts.Plan = &plan;
        // The first host is asked about here, since the header callback sees only the targets of
        // redirects.
        if (!HostAllowed(plan, target.Host, target.Port))
            return 0;
    }
    for (int attempt = 0; attempt < attempts; ++attempt) {
        long leftMs = 0;
        if (plan.Bounded) {
            // The deadline covers all attempts together: with 10000 ms in total and 7000 spent on
            // the first attempt, the second gets 3000.
            leftMs = static_cast<long>(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
            if (leftMs <= 0)
                return 0;
        }
        EasyPtr h(curl_easy_init());
        if (!h)
            throw Exception("Out of memory", "EOutOfMemory");
        CommonSetup(h.get(), target, plan.StallMs, userAgent);
        ApplyProxy(h.get(), &plan.Proxy);
        if (leftMs > 0)
            curl_easy_setopt(h.get(), CURLOPT_TIMEOUT_MS, leftMs);
        curl_easy_setopt(h.get(), CURLOPT_OPENSOCKETFUNCTION, &TAddressGate::Open);
        curl_easy_setopt(h.get(), CURLOPT_OPENSOCKETDATA, &gate);
        if (hosts.Plan) {
            // A failed attempt may have ended several redirects further on, so each new one starts
            // again from the original URL.
            hosts.Url = target.Url;
            hosts.Redirect = false;
            curl_easy_setopt(h.get(), CURLOPT_HEADERFUNCTION, &THostGate::OnHeader);
            curl_easy_setopt(h.get(), CURLOPT_HEADERDATA, &hosts);
        }
        // Downloads keep TLS 1.2 as their floor.
        curl_easy_setopt(h.get(), CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
        curl_easy_setopt(h.get(), CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(h.get(), CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(h.get(), CURLOPT_MAXREDIRS, static_cast<long>(kMaxRedirects));
        curl_easy_setopt(h.get(), CURLOPT_SSL_VERIFYPEER, options.VerifyPeer ? 1L : 0L);
        // 2 demands that the certificate names the host. Both checks are switched together.
        curl_easy_setopt(h.get(), CURLOPT_SSL_VERIFYHOST, options.VerifyPeer ? 2L : 0L);
        if (maxBody > 0) // refuses an announced length over the cap before any byte arrives
            curl_easy_setopt(h.get(), CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(maxBody));
        if (headers)
            curl_easy_setopt(h.get(), CURLOPT_HTTPHEADER, headers.get());
        curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, &WriteToSink);
        curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &sink);

        sink.BeginAttempt();
        const CURLcode rc = curl_easy_perform(h.get());
        if (rc == CURLE_OK) {
            long code = 0;
            curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &code);
            sink.Commit();
            return static_cast<int32_t>(code);
        }
        // Undoes the partial body before anything is raised or retried, so the next attempt starts
        // from the same stream position.
        sink.Discard();
        if (sink.Error())
            std::rethrow_exception(sink.Error());
        // Another attempt would meet the same oversized body, refused redirect
        // or spent deadline.
        if (sink.OverLimit() || hosts.Refused || rc == CURLE_FILESIZE_EXCEEDED || rc == CURLE_UNSUPPORTED_PROTOCOL ||
            rc == CURLE_TOO_MANY_REDIRECTS || (rc == CURLE_OPERATION_TIMEDOUT && plan.Bounded &&
                                               Clock::now() >= deadline))
            return 0;
    }
    return 0;
}

// Reports a failed transfer in ErrorText rather than raising; exceptions are left for an invalid
// address or lack of memory. Redirects are not followed, so a 3xx comes back as the response code.
IPPResult HTTPClient::IPPPost(const std::string& url, const TIPPOptions& options, const std::string& user,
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
        // The first append creates the list and later ones return the same head. Resetting to that
        // head again would free the list still in use.
        if (!headers)
            headers.reset(list);
    }

    using Clock = std::chrono::steady_clock;
    const bool bounded = options.TotalTimeoutMs > 0;
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max<int32_t>(options.TotalTimeoutMs, 0));
    IPPResult result;
    // The address the transfer resolved is checked as it connects, and only
    // that one is connected to.
    TAddressGate gate;
    gate.Allow = &options.AllowAddress;
    for (int attempt = 0; attempt < 2; ++attempt) {
        long leftMs = 0;
        if (bounded) {
            leftMs = static_cast<long>(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
            if (leftMs <= 0)
                break;
        }
        EasyPtr h(curl_easy_init());
        if (!h)
            throw Exception("Out of memory", "EOutOfMemory");
        CommonSetup(h.get(), target, options.TimeoutMs, userAgent);
        ApplyProxy(h.get(), nullptr);
        curl_easy_setopt(h.get(), CURLOPT_OPENSOCKETFUNCTION, &TAddressGate::Open);
        curl_easy_setopt(h.get(), CURLOPT_OPENSOCKETDATA, &gate);
        if (bounded)
            curl_easy_setopt(h.get(), CURLOPT_TIMEOUT_MS, leftMs);
        if (options.Cancel) {
            curl_easy_setopt(h.get(), CURLOPT_XFERINFOFUNCTION, &StopWhenCancelled);
            curl_easy_setopt(h.get(), CURLOPT_XFERINFODATA, options.Cancel.get());
            // Progress callbacks are off by default; without this line the cancel would not be
            // noticed.
            curl_easy_setopt(h.get(), CURLOPT_NOPROGRESS, 0L);
        }
        // The user put this printer on the allow list; its certificate is usually self-made.
        curl_easy_setopt(h.get(), CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(h.get(), CURLOPT_SSL_VERIFYHOST, 0L);
        curl_easy_setopt(h.get(), CURLOPT_POST, 1L);
        // libcurl keeps the pointer without copying, so data has to stay unchanged until the
        // transfer ends. A null pointer would make it ask a read callback for the body instead.
        curl_easy_setopt(h.get(), CURLOPT_POSTFIELDS, data.empty() ? "" : reinterpret_cast<const char*>(data.data()));
        // IPP messages are binary and may hold zero bytes, so the length is given rather than
        // measured as text.
        curl_easy_setopt(h.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(data.size()));
        curl_easy_setopt(h.get(), CURLOPT_HTTPHEADER, headers.get());
        if (!user.empty() && !password.empty()) {
            curl_easy_setopt(h.get(), CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
            curl_easy_setopt(h.get(), CURLOPT_USERNAME, user.c_str());
            curl_easy_setopt(h.get(), CURLOPT_PASSWORD, password.c_str());
        }
        // An announced length over the cap is refused before any byte arrives.
        curl_easy_setopt(h.get(), CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxIPPResponseBytes));
        // New for each attempt, so bytes of a broken first answer do not end up before those of
        // the second.
        TIPPBody body;
        curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, &TIPPBody::Collect);
        curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &body);

        const CURLcode rc = curl_easy_perform(h.get());
        long code = 0;
        curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &code);
        if (rc == CURLE_OK) {
            result.ResponseCode = static_cast<int32_t>(code);
            result.ResponseData = std::move(body.Bytes);
            result.ErrorText.clear();
            return result;
        }
        if (body.OverLimit || rc == CURLE_FILESIZE_EXCEEDED) {
            result.ErrorText = IPPTooLargeText();
            break;
        }
        if (rc == CURLE_ABORTED_BY_CALLBACK) {
            result.ErrorText = kIPPCancelledText;
            break;
        }
        result.ErrorText = curl_easy_strerror(rc);
        // Send the message again only when the printer cannot have seen it:
        // a second copy of a print request would print twice.
        long requestSize = 0;
        curl_easy_getinfo(h.get(), CURLINFO_REQUEST_SIZE, &requestSize);
        // A refused connection leaves both values at 0 and may be tried once more. A connection
        // that broke after the request went out has a nonzero request size and is not repeated.
        if (code != 0 || requestSize != 0 || gate.Refused)
            break;
    }
    // Still empty only when the time ran out before the first attempt; a failed attempt has left
    // its own text.
    if (bounded && result.ErrorText.empty())
        result.ErrorText = curl_easy_strerror(CURLE_OPERATION_TIMEDOUT);
    return result;
}

} // namespace orvn
