// The agent's few outgoing HTTP requests: downloads (print files given by
// URL, the registration of a second instance with the first) and the IPP
// relay to a printer. Both run synchronously on the calling thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/BrillFileStream.h"
#include "core/BrillTypes.h"
#include "core/ConnectGate.h"

namespace orvn {

struct IPPResult {
    ByteArray ResponseData;
    int32_t ResponseCode = 0; // 0 when no response was received
    std::string ErrorText;    // why, when no response was received
};

struct THttpGetOptions {
    // Connect time-out, and the longest stall (no byte moving) of a transfer.
    int32_t TimeoutMs = 20000;
    // Take the proxy from the settings; false always goes direct.
    bool UseProxy = true;
    // Check the server certificate against the system's roots and the host name.
    bool VerifyPeer = true;
    // A longer body fails the request.
    int64_t MaxBodyBytes = 512LL * 1024 * 1024;
    // A failed attempt starts the download afresh, this many times in all
    // (Linux; the Windows client makes one attempt).
    int Attempts = 2;
    // The longest the whole request may take, every attempt included; 0 for
    // no bound beyond the stall time-out.
    int32_t TotalTimeoutMs = 0;
    // Asked before every connection is made, redirects included, with the
    // numeric address really about to be contacted; false refuses it and the
    // request fails as an unreachable host does. Not asked for the settings'
    // proxy, which alone sees the final address.
    std::function<bool(const std::string& address, uint16_t port)> AllowAddress;
    // Asked instead, when the request goes through a proxy, with the host and
    // port that the URL and every redirect name (IPv6 in brackets); false
    // fails the request as AllowAddress does.
    std::function<bool(const std::string& host, uint16_t port)> AllowHost;
};

// Ends a transfer from another thread: once Cancel is called, the transfer
// that was given this object stops soon after and fails.
class TTransferCancel {
public:
    void Cancel();
    bool IsCancelled() const;

    // For the transfer bodies: interrupt is run by Cancel (at once when Cancel
    // came first) until Disarm, which answers whether it ran.
    void Arm(std::function<void()> interrupt);
    bool Disarm();

private:
    mutable std::mutex mutex_;
    bool cancelled_ = false;
    bool interrupted_ = false;
    std::function<void()> interrupt_;
};

struct TIPPOptions {
    // Connect time-out, and the longest stall (no byte moving) of the exchange.
    int32_t TimeoutMs = 20000;
    // The longest the whole exchange may take, a second attempt included; 0
    // for no bound beyond the stall time-out.
    int32_t TotalTimeoutMs = 0;
    // Ends the exchange early (it then fails); none: it runs to its end.
    std::shared_ptr<TTransferCancel> Cancel;
    // When given, asked as THttpGetOptions::AllowAddress is.
    std::function<bool(const std::string& address, uint16_t port)> AllowAddress;
};

struct THostPort {
    std::string Host; // as the URL names it; an IPv6 address keeps its brackets
    uint32_t Port = 0;
};

// The URL an IPP relay really sends to: "ipp" becomes "http" and "ipps"
// "https", with port 631 when the URL names none; http and https URLs stay
// as they are. Host, port, path and query are kept. Raises orvn::Exception for
// any other scheme or a URL that does not parse.
std::string IPPTargetURL(const std::string& url);

// The host and port that a request to url (ipp, ipps, http or https) really
// contacts, read the way the transfer reads it. Raises like IPPTargetURL.
THostPort ResolveTarget(const std::string& url);

// The entry of a proxy list as the system gives it ("host:port", or
// per-scheme entries such as "http=p1:8080;https=p2:8443", separated by ";"
// or spaces) that serves url: the first entry named for the URL's own scheme,
// else the first entry naming no scheme. Port 0 when the entry names none or
// not a number; an empty Host when no entry serves the URL.
THostPort ProxyFromList(const std::string& list, const std::string& url);

// The setting "ProxyAutoDetect" read as a Boolean: "true" or "false" in any
// letter case, or a number (non-zero is true). Raises orvn::Exception
// ("EConvertError") for any other text.
bool ProxyAutoDetectValue(const std::string& text);

// The system's proxy for a URL (filled by GetProxyForUrl, BrillHTTP_win.h).
struct TProxyInfo {
    std::string Proxy;       // the proxy list as the system gives it
    std::string ProxyBypass; // the bypass list
    bool AutoFlag = false;   // found by automatic discovery (WPAD or a configuration script)
    std::string Host;        // the proxy chosen for the URL
    int32_t Port = 0;        // its port, 0 when none is given
};

class HTTPClient {
public:
    // GET url + query (joined as they are). The body of the successful attempt
    // is written into stream at its position (a file stream then ends after
    // it); a failed attempt leaves nothing behind. A non-empty authorization
    // is sent as the Authorization header. Answers the HTTP status of any
    // response, or 0 when the URL is not http or https. Linux: also 0 when no
    // complete response arrived or the body exceeds options.MaxBodyBytes.
    // Windows: one attempt, whose failure (no connection, time-out, TLS,
    // refused address, body over the cap) raises orvn::Exception.
    int32_t HttpGet(const std::string& url, const std::string& query, TStream& stream,
                    const std::string& authorization, const THttpGetOptions& options = {});

    // POSTs data as "application/ipp" to IPPTargetURL(url), direct and
    // accepting the printer's certificate unchecked, with Basic authentication
    // when user and password are both non-empty. An answer longer than the
    // relay's cap (kMaxIPPResponseBytes) fails the exchange as soon as the cap
    // is passed, as do the total time-out and a cancel. Linux: retried once
    // only when no connection could be made; a failed exchange gives code 0,
    // no data and the reason in ErrorText. Windows: one attempt, whose failure
    // raises orvn::Exception. Raises for a URL that IPPTargetURL refuses.
    IPPResult IPPPost(const std::string& url, const TIPPOptions& options, const std::string& user,
                      const std::string& password, const ByteArray& data);
};

} // namespace orvn
