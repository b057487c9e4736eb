// Answers the one-shot queries of the WebSocket API that no other handler
// takes: version, ping, fonts, the session certificate, MAC address, user,
// device id, the IPP relay and the sites manager, and the queries the
// domains register (serial ports, scanners, printer papers, Bluetooth
// devices, ...). One reply (a message or an error), then finished.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/BrillHTTP.h"
#include "server/Subscriber.h"

namespace orvn {

class TMiscHandler : public TSubscriber {
public:
    TMiscHandler(std::shared_ptr<SubscriberManager> manager, TJobType jobType, const std::string& id,
                 std::unique_ptr<TJSONObject> data);
    ~TMiscHandler() override;

    void Process() override;

    TJSONObject GetSystemFonts();
    TJSONObject GetSessionCert();
    TJSONObject SitesManager(const TJSONObject& data);

private:
    // Checks the request and starts the exchange on a worker; the reply is
    // sent from there, so a slow printer never holds the main thread.
    void StartIPPMessage(const TJSONObject& data);
    // Runs work on a worker thread and sends what it answers (the reply's
    // "data" as JSON text; an exception: the error envelope), then finishes.
    // The work's cancel is set once the connection closes. Raises when too
    // many are running, agent-wide or for this connection.
    using TWork = std::function<std::string(const std::shared_ptr<TTransferCancel>& cancel)>;
    void ReplyFromWorker(TWork work);

    std::shared_ptr<TTransferCancel> cancel_;
};

// What "ipp_message" would send: the target URL and the request bytes, after
// every check of the request; raises orvn::Exception with the reply's text.
struct TIPPRequest {
    std::string DeviceURI;
    std::string User;
    std::string Password;
    ByteArray Bytes;
};
TIPPRequest ParseIPPRequest(const TJSONObject& data);

// The session certificate's public key as the page reads it: PKCS#1 DER in
// Base64 lines of 64 characters between the RSA PUBLIC KEY markers, no line
// break after the end marker.
std::string RSAPublicKeyPEM(const ByteArray& pkcs1Der);

// The font families the GUI knows; the GUI layer installs its source at
// start-up (without one the list is empty).
using TFontListSource = std::function<std::vector<std::string>()>;
void SetSystemFontsSource(TFontListSource source);

// A one-shot query that a domain answers: given the handler's shared parts
// (the program's watchers) and the request's "data" (an object, {} when the
// page sent none), it gives the reply's "result", or nothing for a reply
// without one. An exception becomes the error reply.
using TQuery = std::function<std::optional<TJSONObject>(const TSharedParts& parts, const TJSONObject& data)>;
// Where a query runs: on the main thread, or on a worker for one that may
// take seconds (a worker's share of the agent's workers is bounded).
enum class TQueryThread { Main, Worker };
// Registers the query that answers requests of jobType (at start-up); a
// later registration of the same kind replaces it. A kind nobody registered
// gets an empty reply.
void RegisterQuery(TJobType jobType, TQuery query, TQueryThread thread = TQueryThread::Main);

// The names as a JSON array, as the list queries answer them.
TJSONObject NamesArray(const std::vector<std::string>& names);

// Registers the handler class with the dispatcher; the program calls it at start-up.
void RegisterMiscHandler();

} // namespace orvn
