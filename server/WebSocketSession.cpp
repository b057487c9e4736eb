#include "server/WebSocketSession.h"

#include "core/BrillUtils.h"
#include "core/EventLog.h"
#include "core/MainThread.h"

namespace orvn {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

namespace {

// Text requests are small JSON documents; binary ones (print jobs) may be
// large and go to a file, up to what a 32-bit frame offset can address.
constexpr size_t kMaxTextMessage = 64u * 1024u * 1024u;
constexpr uint64_t kMaxBinaryMessage = 0x7FFFFFFFu;
constexpr size_t kReadChunk = 1024u * 1024u;
// How long a connection thread polls for the reply of a message it handed to
// the main thread before it sleeps.
constexpr std::chrono::microseconds kReplySpin{200};

} // namespace

template <bool TLS>
TWebSocketSession<TLS>::TWebSocketSession(std::weak_ptr<THTTPSServerListeningThread> listener,
                                          tcp::socket::protocol_type protocol, tcp::socket::native_handle_type& fd,
                                          const asio::ip::address& peer, std::string peerUser,
                                          std::shared_ptr<asio::ssl::context> ctx, int handshakeMs, size_t maxQueued,
                                          std::function<bool(const std::string&)> crossOrigin,
                                          std::shared_ptr<asio::io_context> loop, tcp::socket* accepted)
    : Base(std::move(listener), protocol, fd, peer, std::move(peerUser), std::move(ctx), handshakeMs,
           std::move(crossOrigin), std::move(loop), accepted),
      maxQueued_(maxQueued)
{
}

template <bool TLS>
TWebSocketSession<TLS>::~TWebSocketSession() = default;

template <bool TLS>
void TWebSocketSession<TLS>::SendText(const std::string& text)
{
    Send(true, ByteArray(text.begin(), text.end()));
}

template <bool TLS>
void TWebSocketSession<TLS>::SendBinary(const ByteArray& bytes)
{
    Send(false, bytes);
}

template <bool TLS>
void TWebSocketSession<TLS>::Terminate()
{
    terminate_ = true;
    auto self = Self();
    this->PostToIo([self] { self->DoTerminate(); });
}

template <bool TLS>
void TWebSocketSession<TLS>::CloseAfterSends()
{
    auto self = Self();
    this->PostToIo([self] {
        self->closeWhenFlushed_ = true;
        self->StartWrite();
    });
}

template <bool TLS>
void TWebSocketSession<TLS>::Upgrade()
{
    state_ = State::Accepting;
    beast::get_lowest_layer(ws_).expires_never();
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    // The stream is the connection's own: the decorator may not hold it.
    ws_.set_option(websocket::stream_base::decorator([this](websocket::response_type& res) {
        res.set(http::field::server, "orvn");
        this->AddCORSHeaders(res);
    }));
    auto self = Self();
    ws_.read_message_max(kMaxBinaryMessage);
    ws_.async_accept(this->request_, [self](boost::system::error_code ec) {
        if (ec)
            return self->Teardown();
        self->state_ = State::Open;
        self->LeavePending();
        self->StartWrite();
        self->DoRead();
    });
}

template <bool TLS>
void TWebSocketSession<TLS>::DoRead()
{
    if (state_ != State::Open)
        return;
    auto self = Self();
    // Into what is left of one chunk, so that gathering never reallocates.
    const size_t room = readBuffer_.size() < kReadChunk ? kReadChunk - readBuffer_.size() : kReadChunk;
    ws_.async_read_some(readBuffer_.prepare(room),
                        [self](boost::system::error_code ec, size_t n) { self->OnRead(ec, n); });
}

template <bool TLS>
void TWebSocketSession<TLS>::OnRead(boost::system::error_code ec, size_t n)
{
    if (ec)
        return this->Teardown();
    readBuffer_.commit(n);
    try {
        if (!inMessage_) {
            inMessage_ = true;
            binary_ = !ws_.got_text();
            text_.clear();
            if (binary_) {
                spool_.Begin();
                this->Report(ssReceiving);
            }
        }
        auto data = readBuffer_.data();
        if (binary_) {
            // TLS hands data over a record (16 KiB) at a time: gather a
            // chunk before writing it to the file.
            if (!ws_.is_message_done() && data.size() < kReadChunk)
                return DoRead();
            spool_.Write(data.data(), data.size());
        } else {
            if (text_.size() + data.size() > kMaxTextMessage) {
                readBuffer_.consume(readBuffer_.size());
                return CloseWith(websocket::close_code::too_big);
            }
            text_.append(static_cast<const char*>(data.data()), data.size());
        }
    } catch (const std::exception& e) {
        this->LogLine(std::string("Failed to receive data: ") + e.what());
        readBuffer_.consume(readBuffer_.size());
        return CloseWith(websocket::close_code::internal_error);
    }
    readBuffer_.consume(readBuffer_.size());
    if (!ws_.is_message_done())
        return DoRead();
    inMessage_ = false;
    HandOff();
}

template <bool TLS>
void TWebSocketSession<TLS>::HandOff()
{
    handoff_ = true;
    // No read is pending while the message is handled, so the peer's
    // answers to keep-alive pings wait unread: silence now is the
    // agent's own doing, and the idle time-out rests until the next read.
    websocket::stream_base::timeout rest;
    ws_.get_option(rest);
    rest.idle_timeout = websocket::stream_base::none();
    ws_.set_option(rest);
    spinUntil_ = std::chrono::steady_clock::now() + kReplySpin;
    auto self = Self();
    const bool isText = !binary_;
    std::string text = std::move(text_);
    text_.clear();
    std::shared_ptr<TSpoolView> binary = isText ? nullptr : spool_.Finish();
    GetMainThread().Post([self, isText, text = std::move(text), binary] {
        bool failed = false;
        try {
            if (isText) {
                if (!text.empty() && self->OnTextReceived)
                    self->OnTextReceived(text);
            } else if (binary && self->OnBinaryReceived) {
                self->OnBinaryReceived(binary);
            }
        } catch (const std::exception& e) {
            failed = true;
            self->LogLine(std::string("Failed to process a message: ") + LogText(e.what()));
        } catch (...) {
            failed = true;
        }
        // Handlers read the payload during the call; what they kept of it
        // reads nothing from here on, before the next message overwrites it.
        if (binary)
            binary->Close();
        self->PostToIo([self, isText, failed] { self->AfterHandOff(isText, failed); });
    });
}

template <bool TLS>
void TWebSocketSession<TLS>::AfterHandOff(bool wasText, bool failed)
{
    handoff_ = false;
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    if (!wasText) {
        try {
            spool_.Trim();
        } catch (const std::exception&) {
        }
        this->Report(ssListening);
    }
    if (teardownPending_) {
        teardownPending_ = false;
        return this->Teardown();
    }
    if (failed)
        return CloseWith(websocket::close_code::internal_error);
    if (terminate_)
        return DoTerminate();
    DoRead();
}

template <bool TLS>
void TWebSocketSession<TLS>::Send(bool text, ByteArray data)
{
    auto self = Self();
    this->PostToIo([self, text, data = std::move(data)]() mutable {
        if (self->tornDown_)
            return;
        // The first message always goes; more only while the peer keeps reading.
        if (!self->outbox_.empty() && self->queued_ + data.size() > self->maxQueued_) {
            self->LogLine("A page stopped reading its replies; its connection was closed.");
            return self->Teardown();
        }
        self->queued_ += data.size();
        self->outbox_.push_back({text, std::move(data)});
        self->StartWrite();
    });
}

template <bool TLS>
void TWebSocketSession<TLS>::StartWrite()
{
    if (writing_ || state_ != State::Open)
        return;
    if (outbox_.empty()) {
        if (closeWhenFlushed_)
            CloseWith(websocket::close_code::normal);
        return;
    }
    writing_ = true;
    auto& front = outbox_.front();
    ws_.text(front.Text);
    auto self = Self();
    ws_.async_write(asio::buffer(front.Data), [self](boost::system::error_code ec, size_t) {
        self->writing_ = false;
        if (!self->outbox_.empty()) {
            self->queued_ -= self->outbox_.front().Data.size();
            self->outbox_.pop_front();
        }
        if (ec)
            return self->Teardown();
        self->StartWrite();
    });
}

template <bool TLS>
void TWebSocketSession<TLS>::CloseWith(websocket::close_code code)
{
    if (state_ != State::Open)
        return this->Teardown();
    state_ = State::Closing;
    StartCloseTimer();
    auto self = Self();
    ws_.async_close(code, [self](boost::system::error_code) { self->Teardown(); });
}

template <bool TLS>
void TWebSocketSession<TLS>::StartCloseTimer()
{
    closeTimer_.emplace(ioc_);
    closeTimer_->expires_after(std::chrono::seconds(3));
    auto self = Self();
    closeTimer_->async_wait([self](boost::system::error_code ec) {
        if (!ec)
            self->Teardown();
    });
}

template <bool TLS>
void TWebSocketSession<TLS>::DoTerminate()
{
    if (tornDown_)
        return;
    if (state_ == State::Deciding || handoff_) {
        // The main thread is busy with this connection; end when it answers.
        teardownPending_ = true;
        return;
    }
    if (state_ == State::Open)
        return CloseWith(websocket::close_code::going_away);
    this->Teardown();
}

template <bool TLS>
bool TWebSocketSession<TLS>::Busy() const
{
    return handoff_ || state_ == State::Deciding;
}

template <bool TLS>
void TWebSocketSession<TLS>::DropSends()
{
    if (writing_ && !outbox_.empty()) {
        // The write in flight still reads the front message: it goes with
        // that write's completion, after the socket is closed.
        outbox_.erase(outbox_.begin() + 1, outbox_.end());
        queued_ = outbox_.front().Data.size();
    } else {
        outbox_.clear();
        queued_ = 0;
    }
}

template <bool TLS>
void TWebSocketSession<TLS>::ReleaseMessages()
{
    if (closeTimer_)
        closeTimer_->cancel();
    spool_.Release();
}

template class TWebSocketSession<true>;
template class TWebSocketSession<false>;

} // namespace orvn
