// The agent's few outgoing HTTP requests: downloads (print files given by
// URL, the registration of a second instance with the first) and the IPP
// relay to a printer. Both run synchronously on the calling thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/BrillFileStream.h"
#include "core/BrillTypes.h"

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
    // A failed attempt starts the download afresh, this many times in all.
    int Attempts = 2;
    // The longest the whole request may take, every attempt included; 0 for
    // no bound beyond the stall time-out.
    int32_t TotalTimeoutMs = 0;
    // Asked before every connection is made, redirects included, with the
    // numeric address really about to be contacted; false refuses it and the
    // request fails as an unreachable host does. Not asked for the settings'
    // proxy, which alone sees the final address.
    std::function<bool(const std::string& address, uint16_t port)> AllowAddress;
};

// True for addresses of this machine and of the local network: loopback,
// unspecified, link-local, private (RFC 1918, unique local) and shared
// (100.64/10), also in their IPv4-mapped IPv6 form. Text that is no numeric
// address counts as internal.
bool IsInternalAddress(const std::string& address);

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

class HTTPClient {
public:
    // GET url + query (joined as they are). The body of the successful attempt
    // is written into stream at its position (a file stream then ends after
    // it); a failed attempt leaves nothing behind. A non-empty authorization
    // is sent as the Authorization header. Answers the HTTP status of any
    // response, or 0 when no complete response arrived, the URL is not http or
    // https, or the body exceeds options.MaxBodyBytes.
    int32_t HttpGet(const std::string& url, const std::string& query, TStream& stream,
                    const std::string& authorization, const THttpGetOptions& options = {});

    // POSTs data as "application/ipp" to IPPTargetURL(url), direct and
    // accepting the printer's certificate unchecked, with Basic authentication
    // when user and password are both non-empty. Retried once only when no
    // connection could be made. A failed exchange gives code 0 and no data.
    // Raises for a URL that IPPTargetURL refuses.
    IPPResult IPPPost(const std::string& url, int32_t timeoutMs, const std::string& user,
                      const std::string& password, const ByteArray& data);
};

} // namespace orvn
