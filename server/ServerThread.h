// The local server: one listener thread on the agent's port (loopback only)
// and one thread per connection running TLS, HTTP and WebSocket.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/BrillTypes.h"
#include "core/StackThread.h"
#include "server/SubscriptionBase.h"

namespace orvn {

class THTTPSServerListeningThread;
class THTTPSServerThread;
struct TMemoryCertStorage;

// The WebSocket gate, on the main thread: decide(true) accepts the upgrade,
// decide(false) answers it with 403. decide may be called later (the ask
// dialog) and from any thread, once.
using TConnectEvent = std::function<void(const std::string& origin,
                                         const std::shared_ptr<THTTPSServerThread>& connection,
                                         std::function<void(bool)> decide)>;

// One accepted connection. Created by the listener; ends and frees itself.
class THTTPSServerThread : public TWSConnection, public std::enable_shared_from_this<THTTPSServerThread> {
public:
    ~THTTPSServerThread() override;

    // Thread-safe; queued until the WebSocket is open, dropped once it closed.
    void SendText(const std::string& text) override = 0;
    void SendBinary(const ByteArray& bytes) override = 0;
    const std::string& Path() const override { return path_; }
    const std::string& Origin() const override { return origin_; }
    // Address of the peer, as text.
    const std::string& PeerAddress() const { return peer_; }

    // Asks the connection to end (a WebSocket close, then the socket).
    virtual void Terminate() = 0;

    // Copies of the listener's events.
    std::function<void(const std::string&)> OnLog;
    TConnectEvent OnConnect;
    std::function<void(TServerStatus)> OnServerStatus;

protected:
    THTTPSServerThread() = default;
    std::string path_;
    std::string origin_;
    std::string peer_;
};

struct TInstance {
    std::string User;
    int32_t Port = 0;
};

class THTTPSServerListeningThread : public std::enable_shared_from_this<THTTPSServerListeningThread> {
public:
    static std::shared_ptr<THTTPSServerListeningThread> Create(uint16_t port);
    ~THTTPSServerListeningThread();

    // Set before Start.
    bool UseSSL = true;
    std::shared_ptr<TMemoryCertStorage> CertStorage; // its only certificate is the TLS identity
    std::function<void(const std::string&)> OnLog;
    std::function<void(TServerStatus)> OnServerStatus;
    TConnectEvent OnConnect;
    // At most this many connections at once; more are closed at accept.
    int MaxConnections = 1024;
    // Time allowed for the TLS and HTTP handshake of a new connection.
    int HandshakeTimeoutMs = 10000;

    void Start();
    // Ends every connection (waiting up to 8000 ms, running the main thread's
    // queue meanwhile), then the listener thread. Main thread.
    void Destroy();

    uint16_t Port() const { return port_; }
    // The port actually bound; 0 until listening.
    uint16_t BoundPort() const { return boundPort_.load(); }
    TServerStatus Status() const { return status_.load(); }
    size_t ConnectionCount() const;

    void ORVNInstancesAdd(const std::string& user, int32_t port);
    TJSONObject ORVNInstancesGet() const;

    // Hands the message to OnLog on the main thread.
    void Log(const std::string& message);
    void ReportStatus(TServerStatus status);

    // Used by connections.
    void Remove(const THTTPSServerThread* connection);
    struct Impl;

private:
    explicit THTTPSServerListeningThread(uint16_t port);
    void Execute();
    void ReportToMaster();
    void Register(const std::shared_ptr<THTTPSServerThread>& connection);
    template <class C>
    void Begin(const std::shared_ptr<C>& connection);

    uint16_t port_;
    std::atomic<uint16_t> boundPort_{0};
    std::atomic<TServerStatus> status_{ssWaiting};
    std::atomic<bool> terminated_{false};
    bool reported_ = false;

    mutable std::shared_mutex clientsLock_;
    std::vector<std::weak_ptr<THTTPSServerThread>> clients_;
    std::vector<const THTTPSServerThread*> clientKeys_;

    mutable std::mutex instancesLock_;
    std::vector<TInstance> instances_;

    std::unique_ptr<Impl> impl_;
    StackThread thread_;
};

} // namespace orvn
