#include "server/Session.h"

#include "core/StackThread.h"

namespace orvn {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

template <bool TLS>
TSession<TLS>::TSession(std::weak_ptr<THTTPSServerListeningThread> listener, tcp::socket::protocol_type protocol,
                        tcp::socket::native_handle_type& fd, const asio::ip::address& peer, std::string peerUser,
                        std::shared_ptr<asio::ssl::context> ctx, int handshakeMs,
                        std::shared_ptr<asio::io_context> loop, tcp::socket* accepted)
    : listener_(std::move(listener)), iocOwner_(loop ? std::move(loop) : std::make_shared<asio::io_context>(1)),
      ioc_(*iocOwner_), ctx_(std::move(ctx)), ws_(MakeStream()), work_(asio::make_work_guard(ioc_)),
      handshakeMs_(handshakeMs)
{
    peerUser_ = std::move(peerUser);
    loopbackPeer_ = peer.is_loopback();
    if (accepted)
        beast::get_lowest_layer(ws_).socket() = std::move(*accepted);
    else
        beast::get_lowest_layer(ws_).socket().assign(protocol, fd);
    fd = tcp::socket::native_handle_type(-1);
    pending_ = true;
    boost::system::error_code ec;
    // Replies are small frames that must not wait for the peer's delayed ACK.
    beast::get_lowest_layer(ws_).socket().set_option(tcp::no_delay(true), ec);
}

template <bool TLS>
websocket::stream<typename TSession<TLS>::Next> TSession<TLS>::MakeStream()
{
    if constexpr (TLS)
        return websocket::stream<Next>(ioc_, *ctx_);
    else
        return websocket::stream<Next>(ioc_);
}

template <bool TLS>
void TSession<TLS>::Begin()
{
    auto self = Self();
    asio::post(ioc_, [self] { self->StartHandshake(); });
    StackThread thread([self] {
        for (;;) {
            try {
                // While the main thread handles a message its reply comes
                // within microseconds: polling a moment for it beats
                // sleeping in epoll and being woken.
                while (!self->ioc_.stopped()) {
                    if (std::chrono::steady_clock::now() < self->spinUntil_)
                        self->ioc_.poll_one();
                    else if (self->ioc_.run_one() == 0)
                        break;
                }
                break;
            } catch (const std::exception& e) {
                self->LogLine(std::string("Connection failure: ") + e.what());
                self->Teardown();
            }
        }
        // Handlers still queued hold the connection; run them out so that
        // it can go. Nothing new is queued from here on: a decision or a
        // hand-off that the main thread finishes later would otherwise
        // sit in a loop nobody runs, holding the connection for ever.
        {
            std::lock_guard<std::mutex> lock(self->sendLock_);
            self->closedForSend_ = true;
        }
        for (int i = 0; i < 100; ++i) {
            try {
                self->ioc_.restart();
                if (self->ioc_.poll() == 0)
                    break;
            } catch (const std::exception&) {
            }
        }
    });
    thread.Detach();
}

template <bool TLS>
bool TSession<TLS>::IsConnected() const
{
    std::lock_guard<std::mutex> lock(sendLock_);
    return !closedForSend_;
}

template <bool TLS>
void TSession<TLS>::LogLine(const std::string& message)
{
    if (auto l = listener_.lock())
        l->Log(message);
}

template <bool TLS>
void TSession<TLS>::Report(TServerStatus status)
{
    if (auto l = listener_.lock())
        l->ReportStatus(status);
}

template <bool TLS>
void TSession<TLS>::LeavePending()
{
    if (!pending_)
        return;
    pending_ = false;
    if (auto l = listener_.lock())
        l->LeavePending(peerUser_);
}

template <bool TLS>
void TSession<TLS>::LeaveOrigin()
{
    if (originKey_.empty())
        return;
    if (auto l = listener_.lock())
        l->LeaveOrigin(originKey_);
    originKey_.clear();
}

template <bool TLS>
void TSession<TLS>::Teardown()
{
    if (tornDown_)
        return;
    if (Busy()) {
        teardownPending_ = true;
        boost::system::error_code ignored;
        beast::get_lowest_layer(ws_).socket().cancel(ignored);
        return;
    }
    tornDown_ = true;
    {
        std::lock_guard<std::mutex> lock(sendLock_);
        closedForSend_ = true;
    }
    DropSends();
    LeavePending();
    LeaveOrigin();
    // The dispatcher and its handlers end here, on the connection thread.
    if (OnClose) {
        try {
            OnClose();
        } catch (const std::exception& e) {
            LogLine(std::string("Failed to release WS client resources. Error: ") + e.what());
        }
    }
    OnClose = nullptr;
    OnTextReceived = nullptr;
    OnBinaryReceived = nullptr;
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).socket().close(ignored);
    ReleaseMessages();
    if (auto l = listener_.lock())
        l->Remove(this);
    work_.reset();
    ioc_.stop();
}

template class TSession<true>;
template class TSession<false>;

} // namespace orvn
