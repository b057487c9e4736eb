// The base every request handler derives from: replies, errors, finishing,
// follow-up messages, desktop boxes and file passwords, all through the
// connection's dispatcher.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "server/SubscriptionBase.h"

namespace orvn {

class TSubscriber : public Subscriber {
public:
    // Binary requests: the handler owns the payload window.
    TSubscriber(std::shared_ptr<SubscriberManager> manager, TJobType jobType, std::string id,
                std::unique_ptr<TStream> window);
    // Text requests: the handler owns the parsed "data" object.
    TSubscriber(std::shared_ptr<SubscriberManager> manager, TJobType jobType, std::string id,
                std::unique_ptr<TJSONObject> data);
    ~TSubscriber() override;

    TSubscriber(const TSubscriber&) = delete;
    TSubscriber& operator=(const TSubscriber&) = delete;

    // Sends the last envelope once; afterwards the handler sends nothing more.
    void Finish() override;
    // A modal box with the product name as caption, shown on the main thread
    // (a call from another thread waits for it there).
    TModalResult MessageDesktop(const std::string& message, TMsgDlgType type, TMsgDlgButtons buttons) override;
    // json absent (nullptr): no message, only the finish. The envelope holds a copy.
    void MessageClient(const TJSONObject* json, bool finish) override;
    // dataJson is the message's "data" as JSON text, sent as it stands.
    void MessageClientText(const std::string& dataJson, bool finish);
    // Empty bytes: no frame, only the finish.
    void MessageClient(const ByteArray& bytes, bool finish) override;
    // tgNone sends and logs nothing; tgClient and tgJob send the error envelope.
    void Error(const std::string& message, TMsgTarget target, bool finish) override;
    // Hands a later message with this id to OnClientMessage; without one (or
    // once finished) the sender is freed unanswered.
    void MessageFromClient(TClientSender sender, TClientMessageEventType kind) override;

    // The dispatcher's decryption of a file password; "" when it fails.
    std::string DecryptFilePassword(const std::string& encrypted);

    bool IsFinished() const { return finished_.load(); }

    // The dispatcher's shared parts (the program's watchers) as they were when
    // the handler was made: a watcher replaced later stays the one it used.
    const TSharedParts Parts;
    const std::shared_ptr<SubscriberManager> Manager;
    const std::string Id;
    // Owned: the binary payload window (binary requests) or the "data" object
    // (text requests); the other one stays empty.
    std::unique_ptr<TStream> RequestStream;
    std::unique_ptr<TJSONObject> RequestData;
    const TJobType JobType;
    // Set by long-lived handlers in Process; runs on the main thread.
    std::function<void(TClientSender sender, TClientMessageEventType kind)> OnClientMessage;

private:
    // Held across "not finished yet" and the send, so that a send from a
    // watcher thread never follows the last envelope.
    std::recursive_mutex stateLock_;
    std::atomic<bool> finished_{false};
};

// Registers handler class T (derived from TSubscriber, with the matching
// constructor) as the one the dispatcher creates for requests of cls.
template <class T>
void RegisterTextHandlerClass(THandlerClass cls)
{
    RegisterHandlerClass(cls, TTextHandlerFactory([](std::shared_ptr<SubscriberManager> manager, TJobType jobType,
                                                     const std::string& id, std::unique_ptr<TJSONObject> data) {
                             return std::shared_ptr<Subscriber>(
                                 std::make_shared<T>(std::move(manager), jobType, id, std::move(data)));
                         }));
}

template <class T>
void RegisterBinaryHandlerClass(THandlerClass cls)
{
    RegisterHandlerClass(cls, TBinaryHandlerFactory([](std::shared_ptr<SubscriberManager> manager, TJobType jobType,
                                                       const std::string& id, std::unique_ptr<TStream> window) {
                             return std::shared_ptr<Subscriber>(
                                 std::make_shared<T>(std::move(manager), jobType, id, std::move(window)));
                         }));
}

} // namespace orvn
