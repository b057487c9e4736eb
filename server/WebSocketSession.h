// The WebSocket side of a connection, the connection a page holds: the
// upgrade, the frames of a message (text gathered in memory, binary spooled
// to a private file), the hand-off of each message to the main thread, the
// queue of sends and the close with its timer. Internal to the server.
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "server/HttpSession.h"
#include "server/Spool.h"

namespace orvn {

template <bool TLS>
class TWebSocketSession final : public THttpSession<TLS> {
    using Base = THttpSession<TLS>;
    using typename Base::State;
    using tcp = boost::asio::ip::tcp;
    using Base::ioc_;
    using Base::spinUntil_;
    using Base::state_;
    using Base::teardownPending_;
    using Base::terminate_;
    using Base::tornDown_;
    using Base::ws_;

public:
    TWebSocketSession(std::weak_ptr<THTTPSServerListeningThread> listener, tcp::socket::protocol_type protocol,
                      tcp::socket::native_handle_type& fd, const boost::asio::ip::address& peer,
                      std::string peerUser, std::shared_ptr<boost::asio::ssl::context> ctx, int handshakeMs,
                      size_t maxQueued, std::function<bool(const std::string&)> crossOrigin,
                      std::shared_ptr<boost::asio::io_context> loop = nullptr, tcp::socket* accepted = nullptr);
    ~TWebSocketSession() override;

    void SendText(const std::string& text) override;
    void SendBinary(const ByteArray& bytes) override;
    void Terminate() override;
    void CloseAfterSends() override;

private:
    struct Outgoing {
        bool Text;
        ByteArray Data;
    };

    std::shared_ptr<TWebSocketSession> Self()
    {
        return std::static_pointer_cast<TWebSocketSession>(this->shared_from_this());
    }

    void Upgrade() override;
    bool Busy() const override;
    void DropSends() override;
    void ReleaseMessages() override;

    void DoRead();
    void OnRead(boost::system::error_code ec, size_t n);
    // The message goes to the main thread; the next read waits for it, so the
    // messages of one connection are handled one at a time and in order. Sends
    // keep going meanwhile.
    void HandOff();
    void AfterHandOff(bool wasText, bool failed);
    void Send(bool text, ByteArray data);
    void StartWrite();
    void CloseWith(boost::beast::websocket::close_code code);
    void StartCloseTimer();
    void DoTerminate();

    size_t maxQueued_;
    size_t queued_ = 0;
    bool closeWhenFlushed_ = false;

    boost::beast::flat_buffer readBuffer_;
    bool inMessage_ = false;
    bool binary_ = false;
    std::string text_;
    TSpool spool_;
    bool handoff_ = false;
    std::optional<boost::asio::steady_timer> closeTimer_;

    std::deque<Outgoing> outbox_;
    bool writing_ = false;
};

extern template class TWebSocketSession<true>;
extern template class TWebSocketSession<false>;

} // namespace orvn
