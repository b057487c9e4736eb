// One accepted connection's transport: its socket (TLS or plain), its event
// loop and the thread that runs it, and its end. The HTTP session
// (HttpSession.h) and the WebSocket session (WebSocketSession.h) are layered
// on it; the listener makes the WebSocket session, the connection a page
// holds from the moment its request is read. Internal to the server.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "server/ServerThread.h"

namespace orvn {

template <bool TLS>
class TSession : public THTTPSServerThread {
protected:
    using Next = std::conditional_t<TLS, boost::beast::ssl_stream<boost::beast::tcp_stream>, boost::beast::tcp_stream>;
    using tcp = boost::asio::ip::tcp;

public:
    // Takes fd over (sets it to -1) once nothing can fail any more; the
    // connection counts as pending for its user until it upgrades or ends.
    // loop: the event loop the socket was accepted into (see Admit), else a new one.
    TSession(std::weak_ptr<THTTPSServerListeningThread> listener, tcp::socket::protocol_type protocol,
             tcp::socket::native_handle_type& fd, const boost::asio::ip::address& peer, std::string peerUser,
             std::shared_ptr<boost::asio::ssl::context> ctx, int handshakeMs,
             std::shared_ptr<boost::asio::io_context> loop, tcp::socket* accepted);

    // Starts the handshake on the connection's own thread.
    void Begin();

    bool IsConnected() const override;

protected:
    enum class State { Handshaking, Deciding, Accepting, Open, Closing };

    std::shared_ptr<TSession> Self() { return std::static_pointer_cast<TSession>(shared_from_this()); }

    // The first step on the connection's thread (the HTTP session's).
    virtual void StartHandshake() = 0;
    // True while the main thread holds the connection (the gate deciding, or
    // a message handed off): the end then waits for its answer.
    virtual bool Busy() const = 0;
    // What the end drops: sends still queued (right after sending closes),
    // then what the messages held (after the socket is closed).
    virtual void DropSends() = 0;
    virtual void ReleaseMessages() = 0;

    void LogLine(const std::string& message);
    void Report(TServerStatus status);
    void LeavePending();
    void LeaveOrigin();

    // Queues fn on the connection's thread unless the connection is gone;
    // under the send lock, so nothing is queued after the teardown.
    template <class F>
    void PostToIo(F&& fn)
    {
        std::lock_guard<std::mutex> lock(sendLock_);
        if (closedForSend_)
            return;
        boost::asio::post(ioc_, std::forward<F>(fn));
    }

    // Ends the connection: its sends, the dispatcher (OnClose), the socket,
    // its places at the listener and its event loop. Waits while Busy.
    void Teardown();

    std::weak_ptr<THTTPSServerListeningThread> listener_;
    std::shared_ptr<boost::asio::io_context> iocOwner_;
    boost::asio::io_context& ioc_;
    std::shared_ptr<boost::asio::ssl::context> ctx_;
    boost::beast::websocket::stream<Next> ws_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    int handshakeMs_;
    bool pending_ = false;
    // Until then the thread polls its loop instead of sleeping in it.
    std::chrono::steady_clock::time_point spinUntil_{};
    bool loopbackPeer_ = false;
    // The origin this connection counts under, lower case ("" when none).
    std::string originKey_;

    State state_ = State::Handshaking;
    bool teardownPending_ = false;
    bool tornDown_ = false;
    std::atomic<bool> terminate_{false};

    mutable std::mutex sendLock_;
    bool closedForSend_ = false;

private:
    boost::beast::websocket::stream<Next> MakeStream();
};

extern template class TSession<true>;
extern template class TSession<false>;

} // namespace orvn
