// The transfers of the HTTP client over WinHTTP (the Windows build), and the
// system's proxy discovery for a URL.
#include "server/BrillHTTP.h"
#include "server/BrillHTTP_win.h"

#include <winhttp.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include <openssl/evp.h>

#include "core/BrillUtils.h"
#include "core/ConfigManager.h"
#include "core/WinText.h"
#include "server/BrillHTTPInternal.h"

namespace orvn {

using namespace httpinternal;

namespace {

using Clock = std::chrono::steady_clock;

// Carries out the client's GET and IPP POST requests over WinHTTP and finds the system's proxy for
// a URL. A request opens a session, resolves and checks the target's addresses where a gate is
// given, and sends through one exchange routine that also answers a proxy's challenge. GET follows
// redirects itself, repeating the checks for each hop, and writes only the final answer to the
// caller's stream. The request handle can be closed by its owner, by the address gate or by a
// cancel, so the owner has to let go of a handle another one closed. Failures of a transfer are
// raised as exceptions.
struct THandleCloser {
    void operator()(void* h) const
    {
        if (h != nullptr)
            ::WinHttpCloseHandle(h);
    }
};
using THandle = std::unique_ptr<void, THandleCloser>;

std::string WinHttpErrorText(DWORD code)
{
    switch (code) {
    case ERROR_WINHTTP_TIMEOUT:
        return "The operation timed out";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
        return "The server name could not be resolved";
    case ERROR_WINHTTP_CANNOT_CONNECT:
        return "A connection with the server could not be established";
    case ERROR_WINHTTP_CONNECTION_ERROR:
        return "The connection with the server was reset or terminated";
    case ERROR_WINHTTP_SECURE_FAILURE:
        return "The server's certificate is not trusted or not valid for this host";
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
        return "A secure channel with the server could not be established";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
        return "The server response could not be parsed";
    case ERROR_WINHTTP_OPERATION_CANCELLED:
        return "The operation was cancelled";
    default:
        break;
    }
    // WinHTTP's own codes have no text in the system's message table, so those not named above get
    // a general one; other codes are left to the system.
    if (code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST)
        return "WinHTTP error";
    return Win32ErrorText(code);
}

[[noreturn]] void RaiseLastError(const std::string& what)
{
    // Fetched before the message is built, because further calls may replace it. Callers that do
    // other work after a failure put the code back with SetLastError first.
    const DWORD code = ::GetLastError();
    throw Exception(what + ": " + WinHttpErrorText(code) + " (" + std::to_string(code) + ")", "EHTTPClient");
}

// A refused address fails as one that cannot be reached: the page is not told which it was.
[[noreturn]] void RaiseRefused(const std::string& host)
{
    // Built to the same pattern as RaiseLastError gives for a failed connect, down to the number
    // at the end, so the two texts do not differ.
    throw Exception("Could not get " + host + ": " + WinHttpErrorText(ERROR_WINHTTP_CANNOT_CONNECT) + " (" +
                        std::to_string(ERROR_WINHTTP_CANNOT_CONNECT) + ")",
                    "EHTTPClient");
}

[[noreturn]] void InvalidURL() { throw Exception("The address is not a valid URL.", "EHTTPClient"); }

// Calls that need an ANSI-free, embedded-NUL-free text.
bool HasControl(const std::string& s)
{
    // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative there and
    // pass for a control character.
    return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

std::string Base64(const std::string& text)
{
    // Four characters for each three bytes begun, plus one for the terminator EVP_EncodeBlock
    // writes. Five bytes need 4 * ((5 + 2) / 3) + 1 = 9.
    std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
    const int n = ::EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                    reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    // The count returned leaves out the terminator, so the text is cut to the characters alone.
    out.resize(static_cast<size_t>(std::max(n, 0)));
    return out;
}

// Checks the address each connection is about to reach (WinHTTP reports it
// before connecting); a refused one cancels the request.
struct TAddressGate {
    // The callback calls this without testing it, so a gate may be handed to an exchange only when
    // a check is given.
    const std::function<bool(const std::string&, uint16_t)>* Allow = nullptr;
    // WinHTTP reports the address without its port, so Exchange notes the target's port here.
    uint16_t Port = 0;
    bool Refused = false;
    // The handle being watched; null once the gate has closed it, which makes later notifications
    // for it pass unheeded.
    HINTERNET Request = nullptr;

    static void CALLBACK OnStatus(HINTERNET handle, DWORD_PTR context, DWORD status, LPVOID info, DWORD length)
    {
        auto* gate = reinterpret_cast<TAddressGate*>(context);
        // WinHTTP resolves the name itself: the address it is about to reach
        // is checked, and the one it did reach is checked again before a byte
        // of the request is sent.
        if (gate == nullptr || gate->Request != handle ||
            (status != WINHTTP_CALLBACK_STATUS_CONNECTING_TO_SERVER &&
             status != WINHTTP_CALLBACK_STATUS_CONNECTED_TO_SERVER))
            return;
        std::string address;
        if (info != nullptr && length > 0)
            address = WideToUtf8(static_cast<const wchar_t*>(info));
        bool allowed = false;
        // An exception must not travel through WinHTTP's own frames, so a check that raises
        // refuses. An address that was not reported is refused as well.
        try {
            allowed = !address.empty() && (*gate->Allow)(address, gate->Port);
        } catch (...) {
            allowed = false;
        }
        if (!allowed) {
            // Exchange reads this after the send fails. It then knows that the handle is gone and
            // must be released, not closed a second time.
            gate->Refused = true;
            // Closing the handle cancels the connection being made.
            HINTERNET request = gate->Request;
            // Cleared before the close, because closing can itself bring further notifications.
            gate->Request = nullptr;
            ::WinHttpCloseHandle(request);
        }
    }
};

// How long the next wait may last: the stall limit, or what is left of the deadline if that is
// less. With a stall limit of 30000 ms and 5000 ms left it answers 5000. It raises once less than
// a whole millisecond is left.
int32_t Remaining(const Clock::time_point& deadline, bool bounded, int32_t stallMs)
{
    if (!bounded)
        return stallMs;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0)
        throw Exception("The operation timed out", "EHTTPClient");
    // Compared in 64 bits and narrowed afterwards, so a distant deadline cannot overflow.
    return static_cast<int32_t>(std::min<int64_t>(left, stallMs));
}

void SetTimeouts(HINTERNET h, int32_t ms)
{
    // Zero means no time-out to WinHTTP, so the value is raised to at least 1.
    const int t = std::max<int32_t>(ms, 1);
    ::WinHttpSetTimeouts(h, t, t, t, t);
    // The wait for the response headers has a time-out of its own.
    DWORD headers = static_cast<DWORD>(t);
    ::WinHttpSetOption(h, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &headers, sizeof headers);
}

// Answers 0 when the status cannot be read, a value no HTTP answer has.
DWORD StatusCode(HINTERNET request)
{
    DWORD code = 0;
    DWORD size = sizeof code;
    if (!::WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                               WINHTTP_HEADER_NAME_BY_INDEX, &code, &size, WINHTTP_NO_HEADER_INDEX))
        return 0;
    return code;
}

std::wstring TextHeader(HINTERNET request, DWORD which)
{
    // The first query passes no buffer and is meant to fail, leaving the size needed in bytes. Any
    // other outcome, such as an absent header, gives an empty text.
    DWORD size = 0;
    ::WinHttpQueryHeaders(request, which, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                          WINHTTP_NO_HEADER_INDEX);
    if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0)
        return {};
    std::wstring out(size / sizeof(wchar_t) + 1, L'\0');
    if (!::WinHttpQueryHeaders(request, which, WINHTTP_HEADER_NAME_BY_INDEX, out.data(), &size,
                               WINHTTP_NO_HEADER_INDEX))
        return {};
    // After success the size no longer counts the terminator. For "12345" the first query asks for
    // 12 bytes and the second reports 10, which is 5 characters.
    out.resize(size / sizeof(wchar_t));
    return out;
}

// The redirect target of location, relative to the URL of the current hop.
std::string JoinLocation(const TParsedURL& base, const std::string& location)
{
    const size_t colon = location.find(':');
    const size_t slash = location.find('/');
    if (colon != std::string::npos && (slash == std::string::npos || colon < slash))
        return location; // absolute: its scheme is checked by the parse
    const std::string origin = base.Scheme + "://" + base.Host + ":" + std::to_string(base.Port);
    if (location.rfind("//", 0) == 0)
        return base.Scheme + ":" + location;
    if (!location.empty() && location.front() == '/')
        return origin + location;
    // The query of the current hop is dropped first. From "/a/b?x=1", the location "?y=2" leads to
    // "/a/b?y=2".
    std::string path = base.PathAndQuery.substr(0, base.PathAndQuery.find('?'));
    if (location.empty() || location.front() == '?')
        return origin + path + location;
    // Keeps the path up to its last slash, so "c" relative to "/a/b" gives "/a/c". ParseTarget
    // makes each path begin with a slash, so one is found.
    path.erase(path.find_last_of('/') + 1);
    return origin + path + location;
}

// 0 stands for no scheme; Exchange then leaves a proxy's challenge unanswered.
DWORD AuthScheme(TProxyAuth auth)
{
    switch (auth) {
    case TProxyAuth::NTLM:
        return WINHTTP_AUTH_SCHEME_NTLM;
    case TProxyAuth::Digest:
        return WINHTTP_AUTH_SCHEME_DIGEST;
    case TProxyAuth::Basic:
        return WINHTTP_AUTH_SCHEME_BASIC;
    default:
        return 0;
    }
}

// What to send, apart from the address. GatedExchange takes it by value, so the Host and
// MoreAddresses it sets do not reach the caller's copy, which HttpGet uses again for the next hop.
struct TExchangeRequest {
    const wchar_t* Verb = L"GET";
    std::wstring Headers;
    // Borrowed; the bytes have to stay in place until the exchange returns, since a proxy's
    // challenge makes it send them again.
    const ByteArray* Body = nullptr;
    bool VerifyPeer = true;
    // Replaces the Host header (the connection names a numeric address).
    std::wstring Host;
    // A failed connect answers an empty handle: the caller tries the next address.
    bool MoreAddresses = false;
    // Closes the request handle from the cancelling side, which ends a send
    // or read in progress. Armed here; the caller disarms it (Disarm() true:
    // the handle is closed already).
    TTransferCancel* Cancel = nullptr;
};

// Opens, sends and receives one request on connect; answers the request handle.
THandle Exchange(HINTERNET connect, const TParsedURL& target, const TExchangeRequest& ask, TAddressGate* gate,
                 const TProxySettings* proxy, int32_t timeoutMs)
{
    // The handle belongs to a THandle, yet the gate or a cancel may close it first. On those paths
    // it is released before the exception leaves, because a second close would act on a handle no
    // longer owned.
    const std::wstring path = Utf8ToWide(target.PathAndQuery);
    THandle request(::WinHttpOpenRequest(connect, ask.Verb, path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                         WINHTTP_DEFAULT_ACCEPT_TYPES,
                                         target.Scheme == "https" ? WINHTTP_FLAG_SECURE : 0));
    if (!request)
        RaiseLastError("Could not prepare the request to " + target.Host);
    SetTimeouts(request.get(), timeoutMs);
    // WinHTTP must not follow redirects by itself: HttpGet checks each new host and decides anew
    // whether the authorization goes along. IPPPost hands the redirect's status back.
    DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    ::WinHttpSetOption(request.get(), WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);
    if (!ask.Host.empty()) {
        const std::wstring line = L"Host: " + ask.Host;
        ::WinHttpAddRequestHeaders(request.get(), line.c_str(), static_cast<DWORD>(-1),
                                   WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE);
    }
    if (!ask.VerifyPeer) {
        // Accepts an unknown issuer, a wrong date, another host's name and a wrong usage. The
        // connection is still encrypted.
        DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_DATE_INVALID |
                      SECURITY_FLAG_IGNORE_CERT_CN_INVALID | SECURITY_FLAG_IGNORE_CERT_WRONG_USAGE;
        ::WinHttpSetOption(request.get(), WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof flags);
    }
    if (gate != nullptr) {
        // The handle is noted before the callback is installed, because notifications for a handle
        // the gate does not know are ignored. The gate's address travels as the context, so the
        // gate has to outlive the request.
        gate->Request = request.get();
        gate->Port = static_cast<uint16_t>(target.Port);
        DWORD_PTR context = reinterpret_cast<DWORD_PTR>(gate);
        ::WinHttpSetOption(request.get(), WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context);
        ::WinHttpSetStatusCallback(request.get(), &TAddressGate::OnStatus,
                                   WINHTTP_CALLBACK_FLAG_CONNECT_TO_SERVER, 0);
    }
    if (ask.Cancel != nullptr)
        ask.Cancel->Arm([h = request.get()] { ::WinHttpCloseHandle(h); });
    try {
        // Limits the answer to a proxy's challenge to one; with a wrong password the 407 would
        // otherwise be answered again and again.
        bool authSent = false;
        for (;;) {
            const void* body = ask.Body != nullptr && !ask.Body->empty() ? ask.Body->data() : WINHTTP_NO_REQUEST_DATA;
            const DWORD bodySize = ask.Body != nullptr ? static_cast<DWORD>(ask.Body->size()) : 0;
            // The length of -1 tells WinHTTP to measure the header text up to its terminator. The
            // body goes along whole, so its size is also the total.
            const BOOL sent = ::WinHttpSendRequest(
                request.get(), ask.Headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : ask.Headers.c_str(),
                ask.Headers.empty() ? 0 : static_cast<DWORD>(-1), const_cast<void*>(body), bodySize, bodySize, 0);
            const bool ok = sent && ::WinHttpReceiveResponse(request.get(), nullptr);
            // Looked at before the error code, since a send ended by the gate fails with a code
            // that speaks of a cancelled handle rather than of the refusal.
            if (gate != nullptr && gate->Refused) {
                (void)request.release(); // closed by the gate
                RaiseRefused(target.Host);
            }
            if (!ok) {
                // Saved at once, because disarming may run code that replaces it; it is put back
                // before the error is raised.
                const DWORD code = ::GetLastError();
                // Only a connection that was not made leads to the next address. After other
                // failures the server may have seen the request, and sending it again could print
                // twice.
                if (code == ERROR_WINHTTP_CANNOT_CONNECT && ask.MoreAddresses) {
                    // The caller tries the next address; a cancel that came
                    // meanwhile closed this handle already.
                    if (ask.Cancel != nullptr && ask.Cancel->Disarm()) {
                        (void)request.release();
                        throw Exception(std::string(kIPPCancelledText) + ".", "EHTTPClient");
                    }
                    // Reached with the cancel disarmed, so it cannot close this handle after its
                    // owner has.
                    return THandle();
                }
                ::SetLastError(code);
                RaiseLastError("Could not get " + target.Host);
            }
            // The proxy's challenge is answered once with the settings' credentials.
            if (StatusCode(request.get()) == HTTP_STATUS_PROXY_AUTH_REQ && proxy != nullptr && !authSent &&
                AuthScheme(proxy->Auth) != 0) {
                DWORD supported = 0, first = 0, target2 = 0;
                // Credentials are set only when the proxy offers the scheme chosen in the
                // settings. Otherwise the 407 is returned like any other answer.
                if (::WinHttpQueryAuthSchemes(request.get(), &supported, &first, &target2) &&
                    (supported & AuthScheme(proxy->Auth)) != 0) {
                    const std::wstring user = Utf8ToWide(proxy->User);
                    const std::wstring pass = Utf8ToWide(proxy->Password);
                    if (::WinHttpSetCredentials(request.get(), WINHTTP_AUTH_TARGET_PROXY, AuthScheme(proxy->Auth),
                                                user.c_str(), pass.c_str(), nullptr)) {
                        authSent = true;
                        // Sends the whole request again on the same handle, body included.
                        continue;
                    }
                }
            }
            // The cancel stays armed on this path, so that it can also end the reading of the
            // body; the caller disarms it afterwards.
            return request;
        }
    } catch (...) {
        // A send or receive that the cancel ended, its handle closed there.
        if (ask.Cancel != nullptr && ask.Cancel->Disarm()) {
            (void)request.release();
            throw Exception(std::string(kIPPCancelledText) + ".", "EHTTPClient");
        }
        throw;
    }
}

struct TConnection {
    // Members are destroyed in reverse order, so the request declared below goes first. Swapping
    // the two would close the connection under its request.
    THandle Connect;
    THandle Request; // closed before its connection
};

// One exchange with target through the address gate (when given). WinHTTP
// resolves names itself, so where the certificate need not name the host it
// is given the addresses the gate checked, one after another, with the URL's
// host in the Host header: nothing is looked up twice. An https request that
// checks the certificate has to name the host (server name and certificate):
// its addresses are checked first, and the one WinHTTP reaches is checked
// again as it connects, before anything is sent.
TConnection GatedExchange(HINTERNET session, const TParsedURL& target, TExchangeRequest ask, TAddressGate* gate,
                          const TProxySettings* proxy, int32_t timeoutMs)
{
    // The resolver and WinHttpConnect take an IPv6 address without brackets, so "[::1]" becomes
    // "::1"; messages and the Host header keep them.
    std::string name = target.Host;
    if (name.size() > 2 && name.front() == '[')
        name = name.substr(1, name.size() - 2);
    std::vector<std::string> servers{name};
    if (gate != nullptr) {
        // Runs the gate's check on the resolved addresses. This lookup spends from the same limit
        // that was computed for the exchange.
        const TGateResult checked =
            ResolveChecked(name, static_cast<uint16_t>(target.Port), timeoutMs, [&](const TGateAddress& a) {
                return (*gate->Allow)(a.Address, a.Port);
            });
        if (checked.TimedOut || checked.Result != 0) {
            ::SetLastError(checked.TimedOut ? ERROR_WINHTTP_TIMEOUT : ERROR_WINHTTP_NAME_NOT_RESOLVED);
            RaiseLastError("Could not get " + target.Host);
        }
        if (checked.Allowed.empty())
            RaiseRefused(target.Host);
        // True for plain http and for https whose certificate is not checked. A numeric address
        // can be used there, as no certificate has to match the name.
        if (!(target.Scheme == "https" && ask.VerifyPeer)) {
            servers.clear();
            for (const TGateAddress& a : checked.Allowed)
                servers.push_back(a.Address);
            // The port is named in the Host header only when it is not the scheme's own: "printer"
            // for http on 80, "printer:631" for http on 631.
            const bool defaultPort = target.Port == (target.Scheme == "https" ? 443u : 80u);
            ask.Host = Utf8ToWide(defaultPort ? target.Host : target.Host + ":" + std::to_string(target.Port));
        }
    }
    for (size_t i = 0; i < servers.size(); ++i) {
        TConnection c;
        const std::wstring server = Utf8ToWide(servers[i]);
        // This only notes server and port; the connection itself is made when the request is sent,
        // so an unreachable address shows up in Exchange.
        c.Connect.reset(::WinHttpConnect(session, server.c_str(), static_cast<INTERNET_PORT>(target.Port), 0));
        if (!c.Connect)
            RaiseLastError("Could not connect to " + target.Host);
        // With three addresses this is true for the first two. The last one is tried with false,
        // so its failure raises the real error.
        ask.MoreAddresses = i + 1 < servers.size();
        c.Request = Exchange(c.Connect.get(), target, ask, gate, proxy, timeoutMs);
        if (c.Request)
            return c;
    }
    RaiseRefused(target.Host); // not reached: the last address raises its own error
}

// The body of request into collect (false from collect stops with over-cap).
template <typename Collect>
void ReadBody(HINTERNET request, const std::string& host, const Clock::time_point& deadline, bool bounded,
              int32_t stallMs, Collect&& collect)
{
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        // Set anew before each wait, so that no single wait is allowed longer than what is left of
        // the deadline.
        SetTimeouts(request, Remaining(deadline, bounded, stallMs));
        // Waits for what has arrived and reads only that: a read of more may
        // wait (under Wine) until the buffer is full, past every deadline,
        // when the server trickles.
        DWORD available = 0;
        if (!::WinHttpQueryDataAvailable(request, &available))
            RaiseLastError("Could not read the answer of " + host);
        // Nothing available after a successful query means the body has ended.
        if (available == 0)
            return;
        DWORD read = 0;
        if (!::WinHttpReadData(request, buffer.data(), std::min<DWORD>(available, static_cast<DWORD>(buffer.size())),
                               &read))
            RaiseLastError("Could not read the answer of " + host);
        if (read == 0)
            return;
        // Ends the reading without an error. The caller has to look at its own flag to tell this
        // from a complete body.
        if (!collect(buffer.data(), static_cast<size_t>(read)))
            return;
        if (bounded)
            Remaining(deadline, bounded, stallMs);
    }
}

// Answers -1 when the header is absent or holds anything but digits, which lets the body through
// to the count made while reading.
int64_t ContentLength(HINTERNET request)
{
    const std::wstring text = TextHeader(request, WINHTTP_QUERY_CONTENT_LENGTH);
    if (text.empty())
        return -1;
    int64_t n = 0;
    for (wchar_t c : text) {
        if (c < L'0' || c > L'9')
            return -1;
        // Stops before the multiplication can overflow and answers the largest value, which
        // exceeds any smaller cap. The test allows for the largest digit, 9, whatever the next one
        // is.
        if (n > (INT64_MAX - 9) / 10)
            return INT64_MAX;
        n = n * 10 + (c - L'0');
    }
    return n;
}

THandle OpenSession(const std::string& proxyServer)
{
    const std::wstring agent = Utf8ToWide(UserAgent());
    const std::wstring proxy = Utf8ToWide(proxyServer);
    // Without a proxy the session goes direct and takes no notice of the system's setting. With
    // one, the bypass entry sends loopback addresses through it as well.
    THandle session(::WinHttpOpen(agent.c_str(),
                                  proxyServer.empty() ? WINHTTP_ACCESS_TYPE_NO_PROXY : WINHTTP_ACCESS_TYPE_NAMED_PROXY,
                                  proxyServer.empty() ? WINHTTP_NO_PROXY_NAME : proxy.c_str(),
                                  proxyServer.empty() ? WINHTTP_NO_PROXY_BYPASS : L"<-loopback>", 0));
    if (!session)
        RaiseLastError("Could not open an HTTP session");
    return session;
}

// Joins "proxy" and 8080 to "proxy:8080". A port outside 1 to 65535 is left off, and WinHTTP uses
// its default.
std::string ServerWithPort(const std::string& host, int32_t port)
{
    return port > 0 && port <= 65535 ? host + ":" + std::to_string(port) : host;
}

} // namespace

TParsedURL httpinternal::ParseTarget(const std::string& url, bool mapIPP)
{
    // scheme "://" [userinfo "@"] host [":" port] [path] ["?" query] ["#" fragment]
    const size_t sep = url.find("://");
    // Spaces and control characters are refused in the whole text, because the path is later
    // placed in the request line, where they would end or split it.
    if (sep == std::string::npos || sep == 0 || HasControl(url) || url.find(' ') != std::string::npos)
        InvalidURL();
    std::string scheme = AsciiLower(url.substr(0, sep));
    // Remembered because the scheme is replaced next, while the default port still depends on it.
    const bool ipp = mapIPP && (scheme == "ipp" || scheme == "ipps");
    if (ipp)
        scheme = scheme == "ipp" ? "http" : "https";
    if (scheme != "http" && scheme != "https")
        throw Exception("Only http, https, ipp and ipps addresses can be reached.", "EHTTPClient");

    const size_t start = sep + 3;
    // A backslash ends the host part too, so it cannot become part of the name; a rest that begins
    // with one is refused further down.
    const size_t end = std::min(url.find_first_of("/?#\\", start), url.size());
    std::string authority = url.substr(start, end - start);
    const size_t at = authority.rfind('@');
    if (at != std::string::npos)
        authority.erase(0, at + 1);
    std::string host;
    std::string port;
    if (!authority.empty() && authority.front() == '[') {
        const size_t close = authority.find(']');
        // The shortest address, "[::]", has its closing bracket at position 3, so an earlier one
        // cannot be right.
        if (close == std::string::npos || close < 3)
            InvalidURL();
        host = authority.substr(0, close + 1);
        const std::string inner = host.substr(1, host.size() - 2);
        unsigned char bytes[16];
        // Only a plain numeric address passes; a zone such as "%eth0" inside the brackets makes
        // the conversion fail.
        if (::inet_pton(AF_INET6, inner.c_str(), bytes) != 1)
            InvalidURL();
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':')
                InvalidURL();
            port = authority.substr(close + 2);
        }
    } else {
        // Splits at the first colon, so in "host:1:2" the port text is "1:2", which the number
        // test refuses.
        const size_t colon = authority.find(':');
        host = authority.substr(0, colon);
        if (colon != std::string::npos)
            port = authority.substr(colon + 1);
        // Bytes from 0x80 up are let through for names in UTF-8. A zero byte would match the
        // terminator in strchr, but the control character test has ruled it out already.
        const bool nameOk = std::all_of(host.begin(), host.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("-._~%!$&'()*+,;=", c) != nullptr ||
                   static_cast<unsigned char>(c) >= 0x80;
        });
        if (!nameOk)
            InvalidURL();
    }
    if (host.empty())
        InvalidURL();
    TParsedURL out;
    out.Scheme = scheme;
    out.Host = host;
    if (port.empty()) {
        out.Port = ipp ? 631 : (scheme == "https" ? 443 : 80);
    } else {
        uint32_t value = 0;
        const auto r = std::from_chars(port.data(), port.data() + port.size(), value);
        // All characters have to be digits used up by the number: "80a" stops early and "+80" does
        // not start. A value too large for 32 bits reports an error instead of wrapping round.
        if (r.ec != std::errc() || r.ptr != port.data() + port.size() || value == 0 || value > 65535)
            InvalidURL();
        out.Port = value;
    }
    // The fragment stays with the client.
    std::string rest = url.substr(end);
    rest.erase(std::min(rest.find('#'), rest.size()));
    if (!rest.empty() && rest.front() == '\\')
        InvalidURL();
    // A path has to begin with a slash: an empty rest becomes "/" and "?x=1" becomes "/?x=1".
    out.PathAndQuery = rest.empty() || rest.front() == '?' ? "/" + rest : rest;
    out.Url = scheme + "://" + out.Host + ":" + std::to_string(out.Port) + out.PathAndQuery;
    return out;
}

// Automatic proxy access is used from version 6.3 on: 10.0 and 6.3 give 4, while 6.2 gives the
// default type.
uint32_t AutoProxyAccessType(uint32_t major, uint32_t minor)
{
    const bool atLeast63 = major > 6 || (major == 6 && minor >= 3);
    return atLeast63 ? 4u /* WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY */ : WINHTTP_ACCESS_TYPE_DEFAULT_PROXY;
}

namespace {

// The version Windows really runs (not the one a manifest makes it report).
void NtVersion(DWORD& major, DWORD& minor)
{
    // Both stay 0 when the function cannot be found, and AutoProxyAccessType then chooses the type
    // for older systems.
    major = 0;
    minor = 0;
    using Fn = void(WINAPI*)(DWORD*, DWORD*, DWORD*);
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    if (ntdll == nullptr)
        return;
    // Looked up by name at run time, so its absence is a null pointer here and not a failure to
    // load the program.
    auto fn = reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(::GetProcAddress(ntdll, "RtlGetNtVersionNumbers")));
    if (fn == nullptr)
        return;
    DWORD build = 0;
    fn(&major, &minor, &build);
}

// Copies a string that WinHTTP allocated, then frees it as its caller has to. The pointer is
// cleared through the reference, so a second call frees nothing.
std::string TakeGlobal(LPWSTR& text)
{
    std::string out = text != nullptr ? WideToUtf8(text) : std::string();
    if (text != nullptr)
        ::GlobalFree(text);
    text = nullptr;
    return out;
}

} // namespace

uint32_t GetProxyForUrl(const std::string& url, TProxyInfo& info)
{
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG ie;
    std::memset(&ie, 0, sizeof ie);
    // When the user's settings cannot be read, the null configuration makes the other overload try
    // automatic detection.
    if (!::WinHttpGetIEProxyConfigForCurrentUser(&ie))
        return GetProxyForUrl(url, info, nullptr);
    TIEProxyConfig config;
    config.AutoDetect = ie.fAutoDetect != FALSE;
    // All three strings are taken, whether or not they are used later, because each is a separate
    // allocation to be freed.
    config.AutoConfigUrl = TakeGlobal(ie.lpszAutoConfigUrl);
    config.Proxy = TakeGlobal(ie.lpszProxy);
    config.ProxyBypass = TakeGlobal(ie.lpszProxyBypass);
    return GetProxyForUrl(url, info, &config);
}

// Works from a given configuration, where null means detection alone. Answers 0 or a Windows error
// code; 0 with an empty Proxy means that the URL is reached directly.
uint32_t GetProxyForUrl(const std::string& url, TProxyInfo& info, const TIEProxyConfig* config)
{
    info = TProxyInfo();
    WINHTTP_AUTOPROXY_OPTIONS options;
    std::memset(&options, 0, sizeof options);
    // Declared beside options, which only points to its characters, so that it lives until WinHTTP
    // has read them.
    std::wstring configUrl;
    bool discover = false;
    const auto detect = [&] {
        options.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
        options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
        discover = true;
    };
    if (config != nullptr) {
        if (config->AutoDetect)
            detect();
        if (!config->AutoConfigUrl.empty()) {
            configUrl = Utf8ToWide(config->AutoConfigUrl);
            options.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
            options.lpszAutoConfigUrl = configUrl.c_str();
            discover = true;
        }
        // A fixed proxy counts only when neither detection nor a script is configured. If
        // discovery is tried and fails, the fixed one is not used in its place.
        if (!discover) {
            info.Proxy = config->Proxy;
            info.ProxyBypass = config->ProxyBypass;
        }
    } else {
        detect();
    }

    uint32_t result = 0;
    if (discover) {
        DWORD major = 0, minor = 0;
        NtVersion(major, minor);
        THandle session(::WinHttpOpen(nullptr, AutoProxyAccessType(major, minor), WINHTTP_NO_PROXY_NAME,
                                      WINHTTP_NO_PROXY_BYPASS, 0));
        if (!session) {
            result = ::GetLastError();
        } else {
            // Lets WinHTTP log on with the current user's account when the server of the
            // configuration script asks for it.
            options.fAutoLogonIfChallenged = TRUE;
            WINHTTP_PROXY_INFO found;
            std::memset(&found, 0, sizeof found);
            const std::wstring wideUrl = Utf8ToWide(url);
            if (::WinHttpGetProxyForUrl(session.get(), wideUrl.c_str(), &options, &found)) {
                info.Proxy = TakeGlobal(found.lpszProxy);
                info.ProxyBypass = TakeGlobal(found.lpszProxyBypass);
                // Marks a result as found by discovery. DiscoverProxy looks at this, because a
                // fixed proxy would also fill Host.
                info.AutoFlag = true;
            } else {
                result = ::GetLastError();
            }
        }
    }
    if (!info.Proxy.empty()) {
        // The text may name several proxies, so one is picked for this URL.
        const THostPort chosen = ProxyFromList(info.Proxy, url);
        info.Host = chosen.Host;
        info.Port = static_cast<int32_t>(chosen.Port);
    }
    return result;
}

void httpinternal::DiscoverProxy(const std::string& url, TProxySettings& proxy)
{
    const std::string autoDetect = TConfigManager::Get("ProxyAutoDetect", "");
    if (autoDetect.empty() || !ProxyAutoDetectValue(autoDetect))
        return;
    TProxyInfo info;
    // A failed lookup, a fixed proxy and a direct route all leave the caller's settings untouched.
    if (GetProxyForUrl(url, info) == 0 && info.AutoFlag && !info.Host.empty()) {
        proxy.Host = info.Host;
        proxy.Port = info.Port;
        // Discovery yields only host and port; how to log on still comes from the settings.
        ReadProxyAuth(proxy);
    }
}

// Answers 0 only for an address that is not http or https. A refused host, a time-out, an
// oversized body or a network failure raises, and an HTTP error status is returned like any other.
int32_t HTTPClient::HttpGet(const std::string& url, const std::string& query, TStream& stream,
                            const std::string& authorization, const THttpGetOptions& options)
{
    TGetPlan plan;
    if (!PlanGet(url, query, authorization, options, plan))
        return 0;
    // A reference into the plan that each redirect overwrites, so what follows in the loop refers
    // to the current hop.
    TParsedURL& target = plan.Target;
    const TProxySettings& proxy = plan.Proxy;
    const bool viaProxy = plan.ViaProxy;
    const bool bounded = plan.Bounded;
    const auto deadline = plan.Deadline;
    const int32_t stallMs = plan.StallMs;
    const int64_t maxBody = plan.MaxBody;

    THandle session = OpenSession(viaProxy ? ServerWithPort(proxy.Host, proxy.Port) : std::string());
    // Downloads keep TLS 1.2 as their floor.
    DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
#ifdef WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3
    protocols |= WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
#endif
    ::WinHttpSetOption(session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols);
    TAddressGate gate;
    gate.Allow = plan.AllowAddress;

    TExchangeRequest ask;
    ask.VerifyPeer = options.VerifyPeer;
    const std::string firstOrigin = target.Scheme + "://" + target.Host + ":" + std::to_string(target.Port);
    // Hop 0 is the original request, so with a limit of 10 redirects at most 11 requests are made.
    for (int hop = 0; hop <= kMaxRedirects; ++hop) {
        // Taken anew for each hop, so that a chain of redirects shares one deadline.
        const int32_t timeout = Remaining(deadline, bounded, stallMs);
        // The page's authorization goes to the host it named, not to a redirect's.
        const bool sameOrigin = target.Scheme + "://" + target.Host + ":" + std::to_string(target.Port) == firstOrigin;
        ask.Headers = !authorization.empty() && sameOrigin ? Utf8ToWide("Authorization: " + authorization) : L"";
        if (!HostAllowed(plan, target.Host, target.Port))
            RaiseRefused(target.Host);
        // Declared inside the loop, so connection and request are closed before the next hop opens
        // its own.
        TConnection exchange = GatedExchange(session.get(), target, ask, plan.AllowAddress ? &gate : nullptr,
                                             viaProxy ? &proxy : nullptr, timeout);
        const THandle& request = exchange.Request;
        const DWORD status = StatusCode(request.get());
        if (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) {
            const std::string location = WideToUtf8(TextHeader(request.get(), WINHTTP_QUERY_LOCATION));
            // A redirect status without a Location falls through and is returned as an ordinary
            // answer, as are other 3xx statuses such as 304.
            if (!location.empty()) {
                if (hop == kMaxRedirects)
                    throw Exception("Too many redirects from " + target.Host, "EHTTPClient");
                try {
                    // The new address is complete before target is assigned, so a failed parse
                    // leaves the current hop as it was. Without the mapping, a redirect to ipp is
                    // refused.
                    target = ParseTarget(JoinLocation(target, location), false);
                } catch (const Exception&) {
                    throw Exception("The server redirected to an address that is not http or https.", "EHTTPClient");
                }
                continue;
            }
        }
        const int64_t announced = ContentLength(request.get());
        // Spares the download when the length is known. An unknown length is -1 and passes; the
        // sink then counts the bytes as they come.
        if (maxBody > 0 && announced > maxBody)
            throw Exception("The answer of " + target.Host + " is larger than allowed.", "EHTTPClient");
        // Made only for the final answer, so the body of a redirect does not touch the stream.
        TBodySink sink(stream, maxBody);
        sink.BeginAttempt();
        try {
            ReadBody(request.get(), target.Host, deadline, bounded, stallMs,
                     [&](const char* data, size_t n) { return sink.Write(data, n); });
        } catch (...) {
            sink.Discard();
            throw;
        }
        // The sink stops the reading without an exception, so a return from ReadBody does not yet
        // mean success. Both of its flags are tested before the commit.
        if (sink.Error()) {
            sink.Discard();
            std::rethrow_exception(sink.Error());
        }
        if (sink.OverLimit()) {
            sink.Discard();
            throw Exception("The answer of " + target.Host + " is larger than allowed.", "EHTTPClient");
        }
        sink.Commit();
        return static_cast<int32_t>(status);
    }
    // Not reached: on the last hop a redirect raises and any other answer returns.
    throw Exception("Too many redirects from " + target.Host, "EHTTPClient");
}

// Returns whatever status the printer answers and raises when the exchange fails. The message is
// sent to a further address only if the connection to the previous one was not made.
IPPResult HTTPClient::IPPPost(const std::string& url, const TIPPOptions& options, const std::string& user,
                              const std::string& password, const ByteArray& data)
{
    const TParsedURL target = ParseTarget(url, true);
    const bool bounded = options.TotalTimeoutMs > 0;
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max<int32_t>(options.TotalTimeoutMs, 0));
    const int32_t stallMs = std::max<int32_t>(options.TimeoutMs, 1);
    TTransferCancel* cancel = options.Cancel.get();
    const auto cancelled = [] { return Exception(std::string(kIPPCancelledText) + ".", "EHTTPClient"); };
    // A cancel that came before the start is answered here, before anything is opened or sent.
    if (cancel != nullptr && cancel->IsCancelled())
        throw cancelled();
    THandle session = OpenSession({});
    TExchangeRequest ask;
    ask.Verb = L"POST";
    ask.Body = &data;
    ask.Cancel = cancel;
    // The user put this printer on the allow list; its certificate is usually self-made.
    ask.VerifyPeer = false;
    std::string headers = "Content-Type: application/ipp\r\nAccept: application/ipp";
    if (!user.empty() && !password.empty())
        headers += "\r\nAuthorization: Basic " + Base64(user + ":" + password);
    ask.Headers = Utf8ToWide(headers);
    TAddressGate gate;
    gate.Allow = &options.AllowAddress;
    // The gate is handed over only when a check is given, because its callback calls the function
    // untested.
    TConnection exchange = GatedExchange(session.get(), target, ask, options.AllowAddress ? &gate : nullptr, nullptr,
                                         Remaining(deadline, bounded, stallMs));
    THandle& request = exchange.Request;
    // Once disarmed the cancel closes nothing more; a handle it closed is not closed twice.
    const auto disarm = [&] {
        // False leaves the handle with its owner, to be closed as usual. True means the cancel has
        // closed it, so ownership is given up.
        if (cancel == nullptr || !cancel->Disarm())
            return false;
        (void)request.release();
        return true;
    };
    IPPResult result;
    bool over = false;
    try {
        if (ContentLength(request.get()) > kMaxIPPResponseBytes)
            over = true;
        else
            ReadBody(request.get(), target.Host, deadline, bounded, stallMs, [&](const char* bytes, size_t n) {
                // Tested before the bytes are added, so the data kept stays within the cap even
                // when no length was announced.
                if (static_cast<int64_t>(result.ResponseData.size() + n) > kMaxIPPResponseBytes) {
                    over = true;
                    return false;
                }
                result.ResponseData.insert(result.ResponseData.end(), bytes, bytes + n);
                // Looked at after each piece. Stopping here raises nothing by itself; the disarm
                // after the read decides whether a cancel is reported.
                return cancel == nullptr || !cancel->IsCancelled();
            });
        // Read while the handle is still open. If a cancel has closed it, the 0 obtained is
        // discarded by the exception below.
        result.ResponseCode = static_cast<int32_t>(StatusCode(request.get()));
    } catch (...) {
        // A read that the cancel broke off fails with some handle error; it is replaced by the
        // cancelled text, while real failures pass on unchanged.
        if (disarm())
            throw cancelled();
        throw;
    }
    // Needed after success too: the cancel has to be disarmed before exchange goes out of scope,
    // or it could close a handle already closed. It comes before the size test, so a cancel
    // outweighs an oversized answer.
    if (disarm())
        throw cancelled();
    if (over)
        throw Exception(IPPTooLargeText() + ".", "EHTTPClient");
    return result;
}

} // namespace orvn
