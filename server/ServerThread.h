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

#include <boost/asio/ip/tcp.hpp>

#include "core/BrillTypes.h"
#include "core/StackThread.h"
#include "server/ServerThreadRegistry.h"
#include "server/SubscriptionBase.h"

namespace orvn {

// Sets the soft limit of open files (at start-up) to FD_SETSIZE, or to the
// hard limit where that is lower. Libraries the agent loads (SANE's network
// backends among them) wait on descriptors with select(), which aborts the
// process for a descriptor at or above FD_SETSIZE; at this limit such an open
// fails instead, and the listener refuses connections beyond what fits.
void SetDescriptorLimit();

class THTTPSServerListeningThread;
class THTTPSServerThread;
struct TMemoryCertStorage;
class TCertificate;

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
    // The user who runs the process at the other end, found when the
    // connection was accepted ("" when unknown).
    const std::string& PeerUser() const { return peerUser_; }

    // Asks the connection to end (a WebSocket close, then the socket).
    virtual void Terminate() = 0;
    // Ends the connection once what was sent before is written.
    virtual void CloseAfterSends() = 0;

    // A copy of the listener's event.
    TConnectEvent OnConnect;

protected:
    THTTPSServerThread() = default;
    std::string path_;
    std::string origin_;
    std::string peerUser_;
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
    // At most this many connections at once; more are closed at accept. The
    // file descriptors the process may open lower it at Start.
    int MaxConnections = 1024;
    // Connections of one local user (the owner of the connecting process)
    // that have not yet become a WebSocket; at most half the connections.
    int MaxPendingPerUser = 64;
    // The places other users' processes can never take: kept for the user
    // who runs the agent (whose browser the pages are in).
    int ReservedForOwnUser = 32;
    // WebSockets of one origin (asked, upgrading or open); more are answered
    // 503, so that one page cannot take the places of the others.
    int MaxConnectionsPerOrigin = 32;
    // Time allowed for the TLS and HTTP handshake of a new connection.
    int HandshakeTimeoutMs = 10000;
    // A peer that stops reading is closed once this much waits for it.
    size_t MaxQueuedBytes = 64u * 1024u * 1024u;
    // Where set, every HTTP answer carries the cross-origin headers and an
    // OPTIONS request gets the preflight answer; it tells whether a page's
    // origin may read the answers (the allow list, on Windows).
    std::function<bool(const std::string& origin)> CrossOrigin;

    void Start();
    // Connections accepted from now on get this TLS identity; those open keep
    // theirs. Raises when it cannot be used. Any thread.
    void ServeCertificate(const TCertificate& certificate);
    // Ends the listener thread, then every connection (waiting up to 8000
    // ms, running the main thread's queue meanwhile), then leaves the list
    // of the machine's agents. Main thread.
    void Destroy();

    uint16_t Port() const { return port_; }
    // The port actually bound; 0 until listening.
    uint16_t BoundPort() const { return boundPort_.load(); }
    TServerStatus Status() const { return status_.load(); }
    size_t ConnectionCount() const;
    // The connection cap in force (after Start).
    int EffectiveMaxConnections() const { return maxConnections_.load(); }

    // The machine's agents of one user: what a page of that user's browser
    // may learn (never the names of the others). An unknown user ("") gets
    // an empty list.
    TJSONObject ORVNInstancesGet(const std::string& user) const;
    // A registration request; peerUser names who sent it. A process may name
    // only the user it runs as. False when refused.
    bool RegisterInstance(const std::string& user, int32_t port, const std::function<std::string()>& peerUser);
    // Replaces this platform's list of the machine's agents; before Start.
    void SetInstanceDirectory(std::shared_ptr<TInstanceDirectory> directory) { directory_ = std::move(directory); }

    // Hands the message to OnLog on the main thread.
    void Log(const std::string& message);
    void ReportStatus(TServerStatus status);

    // Used by connections.
    void Remove(const THTTPSServerThread* connection);
    // A connection of this user left the handshake (upgraded or ended).
    void LeavePending(const std::string& user);
    // A WebSocket of this origin is asked for; false when the origin holds
    // its share already. LeaveOrigin once it ends.
    bool EnterOrigin(const std::string& origin);
    void LeaveOrigin(const std::string& origin);
    struct Impl;

private:
    explicit THTTPSServerListeningThread(uint16_t port);
    void Execute();
    void Register(const std::shared_ptr<THTTPSServerThread>& connection);
    template <class C>
    void Begin(const std::shared_ptr<C>& connection);
    void Accept(void* acceptor);
    // loop: the event loop the socket was accepted into, when the platform
    // accepts into the serving connection's loop (else empty).
    void Admit(boost::asio::ip::tcp::socket socket, const std::shared_ptr<boost::asio::io_context>& loop);
    bool EnterPending(const std::string& user);

    uint16_t port_;
    std::atomic<uint16_t> boundPort_{0};
    std::atomic<TServerStatus> status_{ssWaiting};
    std::atomic<bool> terminated_{false};

    mutable std::shared_mutex clientsLock_;
    std::vector<std::weak_ptr<THTTPSServerThread>> clients_;
    std::vector<const THTTPSServerThread*> clientKeys_;

    std::atomic<int> maxConnections_{0};

    std::shared_ptr<TInstanceDirectory> directory_;

    std::unique_ptr<Impl> impl_;
    StackThread thread_;
};

} // namespace orvn
