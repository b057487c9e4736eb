// Abstract bases of the per-connection dispatcher and of request handlers.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <variant>

#include "core/BrillFileStream.h"
#include "core/BrillTypes.h"
#include "core/Desktop.h"

namespace orvn {

class Subscriber;
class TCertificate;
struct TMemoryCertStorage;

// The connection a dispatcher talks through. The listener's connection
// threads implement it; tests use their own.
class TWSConnection {
public:
    virtual ~TWSConnection() = default;
    virtual void SendText(const std::string& text) = 0;
    virtual void SendBinary(const ByteArray& bytes) = 0;
    // The request's target, query included, and its Origin header.
    virtual const std::string& Path() const = 0;
    virtual const std::string& Origin() const = 0;
    // False once the socket is gone: sends are dropped unsent.
    virtual bool IsConnected() const { return true; }

    // Set by the dispatcher; called on the main thread (OnClose on the connection thread).
    std::function<void(const std::string&)> OnTextReceived;
    std::function<void(std::shared_ptr<TStream>)> OnBinaryReceived;
    std::function<void()> OnClose;
};

// What the program shares with every connection's handlers (the watchers it
// runs), one object per type: the framework keeps them without knowing any.
// The program sets them before the first message and may replace one while
// connections live; safe from any thread. A copy is a snapshot.
class TSharedParts {
public:
    TSharedParts() = default;
    TSharedParts(const TSharedParts& other) : parts_(other.Snapshot()) {}
    TSharedParts& operator=(const TSharedParts& other)
    {
        if (this != &other) {
            auto parts = other.Snapshot();
            std::lock_guard<std::mutex> guard(lock_);
            parts_.swap(parts);
        }
        return *this;
    }

    // The part of type T; empty when none was set.
    template <class T>
    std::shared_ptr<T> Get() const
    {
        std::lock_guard<std::mutex> guard(lock_);
        auto it = parts_.find(std::type_index(typeid(T)));
        return it == parts_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
    }
    // Sets or replaces the part of type T (an empty one removes it). The one
    // replaced is let go after the lock, so that its end may read the parts.
    template <class T>
    void Set(std::shared_ptr<T> part)
    {
        std::shared_ptr<void> replaced = std::move(part);
        std::lock_guard<std::mutex> guard(lock_);
        auto& slot = parts_[std::type_index(typeid(T))];
        slot.swap(replaced);
        if (!slot)
            parts_.erase(std::type_index(typeid(T)));
    }

private:
    std::map<std::type_index, std::shared_ptr<void>> Snapshot() const
    {
        std::lock_guard<std::mutex> guard(lock_);
        return parts_;
    }

    mutable std::mutex lock_;
    std::map<std::type_index, std::shared_ptr<void>> parts_;
};

// A follow-up message for a live handler: a window over a binary payload
// (cmBinary) or the parsed "data" object (cmJSON). The handler owns it.
using TClientSender = std::variant<std::unique_ptr<TStream>, std::unique_ptr<TJSONObject>>;

class SubscriberManager : public std::enable_shared_from_this<SubscriberManager> {
public:
    virtual ~SubscriberManager() = default;

    virtual void OnBinaryReceived(std::shared_ptr<TStream> stream) = 0;
    virtual void OnTextReceived(const std::string& text) = 0;
    virtual TJobType GetMessageType(const TJSONObject& message) = 0;
    virtual TJobType GetMessageType(TStream& stream) = 0;
    // json absent (nullptr): nothing is sent. The envelope holds a copy.
    virtual void SendMessage(const std::string& id, const TJSONObject* json) = 0;
    virtual void SendMessage(const std::string& id, const ByteArray& bytes) = 0;
    // The message envelope around data given as JSON text: for a large reply
    // written straight as text, without a JSON tree of it.
    virtual void SendMessageText(const std::string& id, const std::string& dataJson) = 0;
    virtual void Error(const std::string& id, const std::string& message, bool finish) = 0;
    virtual void Unsubscribe(const std::string& id) = 0;
    virtual std::string DecryptFilePassword(const std::string& encrypted) = 0;

    // The connection's session certificate (with its key): empty until the
    // page's first "session_certificate" request makes one from the authority
    // in GetCAStorage(). Safe from any thread.
    virtual std::shared_ptr<TCertificate> GetSessionCertificate() { return nullptr; }
    virtual void SetSessionCertificate(std::shared_ptr<TCertificate> certificate) { (void)certificate; }
    // Counts the session certificates kept so far; read it before making one.
    virtual uint64_t SessionCertificateGeneration() { return 0; }
    // Keeps certificate unless another one was kept since generation was
    // read; answers the certificate in force.
    virtual std::shared_ptr<TCertificate> KeepSessionCertificate(std::shared_ptr<TCertificate> certificate,
                                                                 uint64_t generation)
    {
        (void)generation;
        return certificate;
    }
    virtual std::shared_ptr<TMemoryCertStorage> GetCAStorage() { return nullptr; }
    // The Origin header of the connection's WebSocket request ("" once it closed).
    virtual std::string GetOrigin() { return {}; }

    // The program's watchers, for the handlers of this connection.
    TSharedParts Parts;
};

class Subscriber : public std::enable_shared_from_this<Subscriber> {
public:
    virtual ~Subscriber() = default;

    virtual void Finish() = 0;
    virtual TModalResult MessageDesktop(const std::string& message, TMsgDlgType type, TMsgDlgButtons buttons) = 0;
    virtual void MessageClient(const TJSONObject* json, bool finish) = 0;
    virtual void MessageClient(const ByteArray& bytes, bool finish) = 0;
    virtual void Error(const std::string& message, TMsgTarget target, bool finish) = 0;
    virtual void MessageFromClient(TClientSender sender, TClientMessageEventType kind) = 0;
    virtual void Process() = 0;
};

// Which handler class serves a request kind.
enum class THandlerClass { None, Misc, InfoPrinters, PrintJob, PrintJobGroup, ScanJob, Serial, Tcp, BT };
THandlerClass HandlerClassFor(TJobType jobType);

using TTextHandlerFactory = std::function<std::shared_ptr<Subscriber>(
    std::shared_ptr<SubscriberManager> manager, TJobType jobType, const std::string& id,
    std::unique_ptr<TJSONObject> data)>;
using TBinaryHandlerFactory = std::function<std::shared_ptr<Subscriber>(
    std::shared_ptr<SubscriberManager> manager, TJobType jobType, const std::string& id,
    std::unique_ptr<TStream> window)>;

// Handler classes register themselves here (at start-up); the dispatcher
// creates every handler through this table.
void RegisterHandlerClass(THandlerClass cls, TTextHandlerFactory factory);
void RegisterHandlerClass(THandlerClass cls, TBinaryHandlerFactory factory);
TTextHandlerFactory TextHandlerFactory(THandlerClass cls);
TBinaryHandlerFactory BinaryHandlerFactory(THandlerClass cls);

} // namespace orvn
