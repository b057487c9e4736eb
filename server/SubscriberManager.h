// The per-connection dispatcher of the local WebSocket API: reads request
// envelopes and binary request frames, creates and keeps one handler per
// request id, builds every reply envelope and sends it through the connection.
#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "server/SSLUtils.h"
#include "server/SubscriptionBase.h"

namespace orvn {

class TEventLog;

// Error texts of malformed requests.
inline constexpr const char* kErrIdNotFound = "Error: Malformed message. ID not found";
inline constexpr const char* kErrNotSupported = "Error: Malformed message. Operation not supported or invalid message";
inline constexpr const char* kErrInvalidJSON = "Error: Malformed message. Invalid JSON";
inline constexpr const char* kErrNotAnObject = "Error: Malformed message. The message is not a JSON object";
inline constexpr const char* kErrInvalidId = "Error: Malformed message. The ID is not a string, number or Boolean";
inline constexpr const char* kErrTooDeep = "Error: Malformed message. JSON nested too deeply";
inline constexpr const char* kErrTooManyMembers = "Error: Malformed message. JSON has too many members";
inline constexpr const char* kErrDataInvalidJSON = "Error: Malformed message. The data is not valid JSON";
inline constexpr const char* kErrDataNotAnObject = "Error: Malformed message. The data is not a JSON object";

// The id of replies to requests whose own id is not known.
inline constexpr const char* kNoId = "NO_ID";

class TSubscriberManager : public SubscriberManager {
    struct Token {};

public:
    // Makes the dispatcher of an allowed connection and hooks the connection's
    // text, binary and close events to it. The hooks hold the dispatcher, so
    // the connection owns it; it ends with the connection's close event.
    static std::shared_ptr<TSubscriberManager> Create(TEventLog* logger,
                                                      const std::shared_ptr<TWSConnection>& connection,
                                                      std::shared_ptr<TMemoryCertStorage> caStorage);

    TSubscriberManager(Token, TEventLog* logger, const std::shared_ptr<TWSConnection>& connection,
                       std::shared_ptr<TMemoryCertStorage> caStorage);
    ~TSubscriberManager() override;

    TSubscriberManager(const TSubscriberManager&) = delete;
    TSubscriberManager& operator=(const TSubscriberManager&) = delete;

    // Main thread. Bad input is answered with an error envelope; nothing
    // thrown here reaches the connection.
    void OnBinaryReceived(std::shared_ptr<TStream> stream) override;
    void OnTextReceived(const std::string& text) override;

    TJobType GetMessageType(const TJSONObject& message) override;
    // Leaves the stream at position 0, also when reading fails.
    TJobType GetMessageType(TStream& stream) override;

    // Any thread. Sends are dropped once the connection is closing.
    void SendMessage(const std::string& id, const TJSONObject* json) override;
    void SendMessage(const std::string& id, const ByteArray& bytes) override;
    void SendMessageText(const std::string& id, const std::string& dataJson) override;
    // Logs and sends the error envelope; ends nothing (finish is the handler's business).
    void Error(const std::string& id, const std::string& message, bool finish) override;
    // Takes the handler out of the map (it is freed at the next incoming
    // message or at the end), then sends the last envelope, also for an id
    // that has no handler.
    void Unsubscribe(const std::string& id) override;
    // Base64 of a CMS EnvelopedData for the session certificate; "" (and a
    // NO_ID error envelope) on any failure.
    std::string DecryptFilePassword(const std::string& encrypted) override;

    TCertificatePtr GetSessionCertificate() override;
    void SetSessionCertificate(TCertificatePtr certificate) override;
    uint64_t SessionCertificateGeneration() override;
    TCertificatePtr KeepSessionCertificate(TCertificatePtr certificate, uint64_t generation) override;
    std::shared_ptr<TMemoryCertStorage> GetCAStorage() override;
    std::string GetOrigin() override;

    // The connection's close event: frees every handler (no last envelope).
    void OnServerClose();
    // Connection thread. Frees the finished handlers, then the live ones
    // oldest first, each outside the lock and 10 ms apart. Runs once.
    void Destroy();
    bool IsClosing() const { return closing_.load(); }

    // The live handlers' ids in insertion order, and the number waiting to be freed.
    std::vector<std::string> LiveIds() const;
    size_t FinishedCount() const;

private:
    using THandlerPtr = std::shared_ptr<Subscriber>;
    using TEntry = std::pair<std::string, THandlerPtr>;

    void HandleText(const std::string& text);
    void HandleBinary(const std::shared_ptr<TStream>& stream);
    // Creates and runs a new handler, or hands the message to the live one.
    void Dispatch(const std::string& id, TJobType jobType, TClientSender message);
    // A handler's constructor, Process or follow-up failed.
    void HandlerFailed(const THandlerPtr& handler, const std::string& id, const std::string& message);
    void ReportUnhandled(const char* what, const std::exception* e);
    // Error with the log line's details given apart: loggedMessage already
    // holds the outside text escaped.
    void ReportError(const std::string& id, const std::string& message, const std::string& loggedMessage);
    void FreeFinished();
    void SendText(const std::string& text);
    // The connection to send to; none once closing or when its socket is gone.
    std::shared_ptr<TWSConnection> OpenConnection() const;
    THandlerPtr FindLocked(const std::string& id) const;
    THandlerPtr TakeLocked(const std::string& id);

    const std::weak_ptr<TWSConnection> Connection;
    // Live handlers in insertion order, with an index by exact id.
    std::list<TEntry> Subscribers;
    std::unordered_map<std::string, std::list<TEntry>::iterator> index_;
    std::vector<THandlerPtr> Finished;
    TCertificatePtr SessionCertificate;
    uint64_t sessionGeneration_ = 0;
    const std::shared_ptr<TMemoryCertStorage> CAStorage;
    mutable std::recursive_mutex Lock;
    TEventLog* const Logger;
    // Set under Lock when Destroy starts: nothing is sent or added from then on.
    std::atomic<bool> closing_{false};
    bool destroyed_ = false;
};

} // namespace orvn
