#include "server/ServerThread.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <deque>
#include <optional>
#include <filesystem>
#include <limits>
#include <map>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "core/BrillFileStream.h"
#include "core/BrillUtils.h"
#include "core/EventLog.h"
#include "core/MainThread.h"
#include "server/SSLUtils.h"
#include "server/ServerThreadPlatform.h"

namespace orvn {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Text requests are small JSON documents; binary ones (print jobs) may be
// large and go to a file, up to what a 32-bit frame offset can address.
constexpr size_t kMaxTextMessage = 64u * 1024u * 1024u;
constexpr uint64_t kMaxBinaryMessage = 0x7FFFFFFFu;
constexpr size_t kReadChunk = 1024u * 1024u;
constexpr size_t kMaxRequestHeader = 16u * 1024u;
// How long a connection thread polls for the reply of a message it handed to
// the main thread before it sleeps.
constexpr std::chrono::microseconds kReplySpin{200};

const std::string kRegistrationPath = "/setORVNInstance?";

// A new private temporary file for a binary message; its path in path.
std::shared_ptr<THandleStream> CreateTempFile(std::string& path)
{
    const std::string dir = platform::TempFolder();
    for (int attempt = 0; attempt < 5 && !dir.empty(); ++attempt) {
        const std::string candidate = dir + GenerateTempFileName("");
        const int fd = platform::CreatePrivateFile(candidate);
        if (fd >= 0) {
            path = candidate;
            return std::make_shared<THandleStream>(fd, candidate);
        }
        if (errno != EEXIST)
            break;
    }
    throw Exception("Could not create the temporary file for binary messages", "EFCreateError");
}

// A registration's user name as a log line may show it: what login names
// are made of, else "?".
std::string LoggableName(const std::string& name)
{
    if (name.empty() || name.size() > 64)
        return "?";
    for (unsigned char c : name)
        if (!(std::isalnum(c) || c == '.' || c == '_' || c == '-' || c == '$' || c == '@'))
            return "?";
    return name;
}

// A request a browser sends: it names the page or the kind of fetch. No
// such request may register an instance (a page can make a browser send one
// without an Origin, as an image load).
template <class Fields>
bool SentByABrowser(const Fields& fields)
{
    for (const auto& field : fields) {
        const std::string name = AsciiLower(std::string(field.name_string()));
        if (name == "origin" || name == "referer" || name.compare(0, 10, "sec-fetch-") == 0)
            return true;
    }
    return false;
}

// Preflights a connection may ask before it upgrades or ends.
constexpr int kMaxPreflights = 32;

// The user name and port of a registration "/setORVNInstance?user=<u>&port=<p>":
// fixed positions, names not looked at, nothing URL-decoded; port 0..65535.
bool ParseRegistration(const std::string& target, std::string& user, int32_t& port)
{
    if (target.compare(0, kRegistrationPath.size(), kRegistrationPath) != 0)
        return false;
    std::string rest = target.substr(kRegistrationPath.size());
    std::string first = FetchBin(rest, "&");
    std::string second = rest;
    if (first.compare(0, 5, "user=") != 0 || second.compare(0, 5, "port=") != 0)
        return false;
    user = first.substr(5);
    std::string digits = second.substr(5);
    int value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || digits.empty() || end != digits.data() + digits.size() || value < 0 || value > 65535)
        return false;
    port = value;
    return true;
}

template <bool TLS>
class Connection final : public THTTPSServerThread {
    using Next = std::conditional_t<TLS, beast::ssl_stream<beast::tcp_stream>, beast::tcp_stream>;

public:
    // Takes fd over (sets it to -1) once nothing can fail any more; the
    // connection counts as pending for its user until it upgrades or ends.
    // loop: the event loop the socket was accepted into (see Admit), else a new one.
    Connection(std::weak_ptr<THTTPSServerListeningThread> listener, tcp::socket::protocol_type protocol,
               tcp::socket::native_handle_type& fd, const asio::ip::address& peer, std::string peerUser,
               std::shared_ptr<asio::ssl::context> ctx, int handshakeMs, size_t maxQueued,
               std::function<bool(const std::string&)> crossOrigin,
               std::shared_ptr<asio::io_context> loop = nullptr, tcp::socket* accepted = nullptr)
        : listener_(std::move(listener)), iocOwner_(loop ? std::move(loop) : std::make_shared<asio::io_context>(1)),
          ioc_(*iocOwner_), ctx_(std::move(ctx)), ws_(MakeStream()),
          work_(asio::make_work_guard(ioc_)), handshakeMs_(handshakeMs), maxQueued_(maxQueued),
          crossOrigin_(std::move(crossOrigin))
    {
        peer_ = peer.to_string();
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

    ~Connection() override
    {
        tempFile_.reset();
        RemoveTempFile();
    }

    void Begin()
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

    void SendText(const std::string& text) override { Send(true, ByteArray(text.begin(), text.end())); }
    bool IsConnected() const override
    {
        std::lock_guard<std::mutex> lock(sendLock_);
        return !closedForSend_;
    }
    void SendBinary(const ByteArray& bytes) override { Send(false, bytes); }

    void Terminate() override
    {
        terminate_ = true;
        auto self = Self();
        PostToIo([self] { self->DoTerminate(); });
    }

    void CloseAfterSends() override
    {
        auto self = Self();
        PostToIo([self] {
            self->closeWhenFlushed_ = true;
            self->StartWrite();
        });
    }

private:
    enum class State { Handshaking, Deciding, Accepting, Open, Closing };
    struct Outgoing {
        bool Text;
        ByteArray Data;
    };

    std::shared_ptr<Connection> Self() { return std::static_pointer_cast<Connection>(shared_from_this()); }

    websocket::stream<Next> MakeStream()
    {
        if constexpr (TLS)
            return websocket::stream<Next>(ioc_, *ctx_);
        else
            return websocket::stream<Next>(ioc_);
    }

    void LogLine(const std::string& message)
    {
        if (auto l = listener_.lock())
            l->Log(message);
    }

    void Report(TServerStatus status)
    {
        if (auto l = listener_.lock())
            l->ReportStatus(status);
    }

    void StartHandshake()
    {
        beast::get_lowest_layer(ws_).expires_after(std::chrono::milliseconds(handshakeMs_));
        if constexpr (TLS) {
            auto self = Self();
            ws_.next_layer().async_handshake(asio::ssl::stream_base::server,
                                             [self](boost::system::error_code ec) {
                                                 if (ec) {
                                                     self->LogHandshakeFailure(ec);
                                                     return self->Teardown();
                                                 }
                                                 self->ReadRequest();
                                             });
        } else {
            ReadRequest();
        }
    }

    // A refused TLS handshake (not a peer that merely went away or stayed
    // silent). An alert the peer sent carries a reason from 1000 up.
    void LogHandshakeFailure(const boost::system::error_code& ec)
    {
        if (ec.category() != asio::error::get_ssl_category())
            return;
        const int reason = ERR_GET_REASON(static_cast<unsigned long>(ec.value()));
        const bool remote = reason >= SSL_AD_REASON_OFFSET;
        LogLine("SSL Error - Code: " + std::to_string(reason) + ", IsFatal: true, Remote: " +
                (remote ? "true" : "false"));
    }

    void LeavePending()
    {
        if (!pending_)
            return;
        pending_ = false;
        if (auto l = listener_.lock())
            l->LeavePending(peerUser_);
    }

    void LeaveOrigin()
    {
        if (originKey_.empty())
            return;
        if (auto l = listener_.lock())
            l->LeaveOrigin(originKey_);
        originKey_.clear();
    }

    void ReadRequest()
    {
        parser_.emplace();
        parser_->header_limit(kMaxRequestHeader);
        parser_->body_limit(64 * 1024);
        auto self = Self();
        http::async_read(ws_.next_layer(), httpBuffer_, *parser_,
                         [self](boost::system::error_code ec, size_t) { self->OnRequest(ec); });
    }

    void OnRequest(boost::system::error_code ec)
    {
        if (ec || terminate_)
            return Teardown();
        request_ = parser_->release();
        path_ = std::string(request_.target());
        // Only a header named exactly "Origin" counts; the first one.
        for (const auto& field : request_) {
            if (field.name_string() == "Origin") {
                origin_ = TrimSP(std::string(field.value()));
                break;
            }
        }
        const bool upgrade = websocket::is_upgrade(request_);
        // Not beast::iequals: this Boost's version reads a byte past its input.
        const bool preflight = crossOrigin_ && AsciiLower(std::string(request_.method_string())) == "options";
        if (preflight) {
            // Answered without a dispatcher, also without an Origin; the
            // connection stays open for the page's real request.
            if (++preflights_ > kMaxPreflights)
                return Teardown();
            return Respond(http::status::no_content, "", request_.keep_alive());
        }

        if (path_.compare(0, kRegistrationPath.size(), kRegistrationPath) == 0 && !upgrade) {
            // Another user's instance tells us its port. Only from this machine,
            // never through a browser, and only for the user who sends it.
            std::string user;
            int32_t port = 0;
            if (loopbackPeer_ && !SentByABrowser(request_) && ParseRegistration(path_, user, port)) {
                auto l = listener_.lock();
                const std::string sender = peerUser_;
                if (l && l->RegisterInstance(user, port, [sender] { return sender; }))
                    return Respond(http::status::ok, "OK");
                if (l)
                    LogLine("An instance registration was refused (user \"" + LoggableName(user) + "\", port " +
                            std::to_string(port) + ").");
            }
            return Respond(http::status::forbidden, "Forbidden");
        }
        if (origin_.empty())
            return Teardown(); // no Origin: not served, nothing sent
        if (!upgrade)
            return Respond(http::status::upgrade_required, "Upgrade Required");
        // Each origin has a share of the places, so that a new one can always
        // be greeted; browsers send origins in lower case, forgers may not.
        {
            auto l = listener_.lock();
            const std::string key = AsciiLower(origin_);
            if (!l || !l->EnterOrigin(key))
                return Respond(http::status::service_unavailable,
                               "Too many connections from this origin; close some of them first.");
            originKey_ = key;
        }

        state_ = State::Deciding;
        auto self = Self();
        auto onConnect = OnConnect;
        GetMainThread().Post([self, onConnect] {
            auto answered = std::make_shared<std::atomic<bool>>(false);
            auto decide = [self, answered](bool allowed) {
                if (answered->exchange(true))
                    return;
                self->PostToIo([self, allowed] { self->AfterDecision(allowed); });
            };
            try {
                if (self->terminate_ || !onConnect)
                    decide(false);
                else
                    onConnect(self->origin_, self, decide);
            } catch (const std::exception& e) {
                self->LogLine(std::string("Connection refused after a failure: ") + LogText(e.what()));
                decide(false);
            }
        });
    }

    // Closes after the answer, unless keepOpen (a preflight), which reads the
    // connection's next request.
    void Respond(http::status status, const std::string& body, bool keepOpen = false)
    {
        state_ = keepOpen ? State::Handshaking : State::Closing;
        auto response = std::make_shared<http::response<http::string_body>>(status, request_.version());
        response->set(http::field::server, "orvn");
        if (status == http::status::no_content)
            AddPreflightHeaders(*response);
        else {
            AddCORSHeaders(*response);
            response->set(http::field::content_type, "text/plain");
            response->body() = body;
        }
        response->keep_alive(keepOpen);
        response->prepare_payload();
        auto self = Self();
        http::async_write(ws_.next_layer(), *response,
                          [self, response, keepOpen](boost::system::error_code ec, size_t) {
                              if (ec || !keepOpen || self->terminate_)
                                  return self->Teardown();
                              beast::get_lowest_layer(self->ws_).expires_after(
                                  std::chrono::milliseconds(self->handshakeMs_));
                              self->origin_.clear();
                              self->ReadRequest();
                          });
    }

    // Pages of other origins may read the agent's answers only when their
    // origin is on the allow list: the origin is echoed (never "*"), and
    // only then is the private-network access granted.
    bool OriginAllowed() const { return crossOrigin_ && !origin_.empty() && crossOrigin_(origin_); }

    template <class Fields>
    void AddCORSHeaders(Fields& fields) const
    {
        if (!crossOrigin_)
            return;
        const bool allowed = OriginAllowed();
        if (allowed) {
            fields.set("Access-Control-Allow-Origin", origin_);
            fields.set("Access-Control-Allow-Private-Network", "true");
        }
        fields.set("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
        fields.set("Access-Control-Allow-Headers", "Content-Type, Authorization");
        if (!origin_.empty())
            fields.set(http::field::vary, "Origin");
    }

    template <class Fields>
    void AddPreflightHeaders(Fields& fields) const
    {
        const bool allowed = OriginAllowed();
        if (allowed)
            fields.set("Access-Control-Allow-Origin", origin_);
        fields.set("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
        fields.set("Access-Control-Allow-Headers", "Content-Type, Authorization");
        if (allowed)
            fields.set("Access-Control-Allow-Private-Network", "true");
        fields.set("Access-Control-Max-Age", "86400");
        if (!origin_.empty())
            fields.set(http::field::vary, "Origin");
    }

    void RemoveTempFile()
    {
        if (tempPath_.empty())
            return;
        std::error_code ec;
        std::filesystem::remove(std::filesystem::u8path(tempPath_), ec);
        tempPath_.clear();
    }

    void AfterDecision(bool allowed)
    {
        if (teardownPending_ || terminate_) {
            teardownPending_ = false;
            state_ = State::Closing;
            return Teardown();
        }
        if (!allowed) {
            // A refused upgrade is answered in HTTP; a close frame cannot carry
            // 403. The answer gets its own time: the ask may have outlasted the
            // handshake's.
            beast::get_lowest_layer(ws_).expires_after(std::chrono::milliseconds(handshakeMs_));
            return Respond(http::status::forbidden, "Forbidden");
        }
        state_ = State::Accepting;
        beast::get_lowest_layer(ws_).expires_never();
        ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        // The stream is the connection's own: the decorator may not hold it.
        ws_.set_option(websocket::stream_base::decorator([this](websocket::response_type& res) {
            res.set(http::field::server, "orvn");
            AddCORSHeaders(res);
        }));
        auto self = Self();
        ws_.read_message_max(kMaxBinaryMessage);
        ws_.async_accept(request_, [self](boost::system::error_code ec) {
            if (ec)
                return self->Teardown();
            self->state_ = State::Open;
            self->LeavePending();
            self->StartWrite();
            self->DoRead();
        });
    }

    void DoRead()
    {
        if (state_ != State::Open)
            return;
        auto self = Self();
        // Into what is left of one chunk, so that gathering never reallocates.
        const size_t room = readBuffer_.size() < kReadChunk ? kReadChunk - readBuffer_.size() : kReadChunk;
        ws_.async_read_some(readBuffer_.prepare(room),
                            [self](boost::system::error_code ec, size_t n) { self->OnRead(ec, n); });
    }

    void OnRead(boost::system::error_code ec, size_t n)
    {
        if (ec)
            return Teardown();
        readBuffer_.commit(n);
        try {
            if (!inMessage_) {
                inMessage_ = true;
                binary_ = !ws_.got_text();
                text_.clear();
                if (binary_) {
                    if (!tempFile_)
                        tempFile_ = CreateTempFile(tempPath_);
                    tempFile_->Truncate();
                    Report(ssReceiving);
                }
            }
            auto data = readBuffer_.data();
            if (binary_) {
                // TLS hands data over a record (16 KiB) at a time: gather a
                // chunk before writing it to the file.
                if (!ws_.is_message_done() && data.size() < kReadChunk)
                    return DoRead();
                tempFile_->Write(data.data(), static_cast<int64_t>(data.size()));
            } else {
                if (text_.size() + data.size() > kMaxTextMessage) {
                    readBuffer_.consume(readBuffer_.size());
                    return CloseWith(websocket::close_code::too_big);
                }
                text_.append(static_cast<const char*>(data.data()), data.size());
            }
        } catch (const std::exception& e) {
            LogLine(std::string("Failed to receive data: ") + e.what());
            readBuffer_.consume(readBuffer_.size());
            return CloseWith(websocket::close_code::internal_error);
        }
        readBuffer_.consume(readBuffer_.size());
        if (!ws_.is_message_done())
            return DoRead();
        inMessage_ = false;
        HandOff();
    }

    // The message goes to the main thread; the next read waits for it, so the
    // messages of one connection are handled one at a time and in order. Sends
    // keep going meanwhile.
    void HandOff()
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
        GetMainThread().Post([self, isText, text = std::move(text)] {
            bool failed = false;
            try {
                if (isText) {
                    if (!text.empty() && self->OnTextReceived)
                        self->OnTextReceived(text);
                } else if (self->tempFile_ && self->tempFile_->GetSize() > 0 && self->OnBinaryReceived) {
                    self->OnBinaryReceived(self->tempFile_);
                }
            } catch (const std::exception& e) {
                failed = true;
                self->LogLine(std::string("Failed to process a message: ") + LogText(e.what()));
            } catch (...) {
                failed = true;
            }
            self->PostToIo([self, isText, failed] { self->AfterHandOff(isText, failed); });
        });
    }

    void AfterHandOff(bool wasText, bool failed)
    {
        handoff_ = false;
        ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        if (!wasText) {
            try {
                if (tempFile_)
                    tempFile_->Truncate();
            } catch (const std::exception&) {
            }
            Report(ssListening);
        }
        if (teardownPending_) {
            teardownPending_ = false;
            return Teardown();
        }
        if (failed)
            return CloseWith(websocket::close_code::internal_error);
        if (terminate_)
            return DoTerminate();
        DoRead();
    }

    // Queues fn on the connection's thread unless the connection is gone;
    // under the send lock, so nothing is queued after the teardown.
    template <class F>
    void PostToIo(F&& fn)
    {
        std::lock_guard<std::mutex> lock(sendLock_);
        if (closedForSend_)
            return;
        asio::post(ioc_, std::forward<F>(fn));
    }

    void Send(bool text, ByteArray data)
    {
        auto self = Self();
        PostToIo([self, text, data = std::move(data)]() mutable {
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

    void StartWrite()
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

    void CloseWith(websocket::close_code code)
    {
        if (state_ != State::Open)
            return Teardown();
        state_ = State::Closing;
        StartCloseTimer();
        auto self = Self();
        ws_.async_close(code, [self](boost::system::error_code) { self->Teardown(); });
    }

    void StartCloseTimer()
    {
        closeTimer_.emplace(ioc_);
        closeTimer_->expires_after(std::chrono::seconds(3));
        auto self = Self();
        closeTimer_->async_wait([self](boost::system::error_code ec) {
            if (!ec)
                self->Teardown();
        });
    }

    void DoTerminate()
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
        Teardown();
    }

    void Teardown()
    {
        if (tornDown_)
            return;
        if (handoff_ || state_ == State::Deciding) {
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
        if (writing_ && !outbox_.empty()) {
            // The write in flight still reads the front message: it goes with
            // that write's completion, after the socket is closed below.
            outbox_.erase(outbox_.begin() + 1, outbox_.end());
            queued_ = outbox_.front().Data.size();
        } else {
            outbox_.clear();
            queued_ = 0;
        }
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
        if (closeTimer_)
            closeTimer_->cancel();
        tempFile_.reset();
        RemoveTempFile();
        if (auto l = listener_.lock())
            l->Remove(this);
        work_.reset();
        ioc_.stop();
    }

    std::weak_ptr<THTTPSServerListeningThread> listener_;
    std::shared_ptr<asio::io_context> iocOwner_;
    asio::io_context& ioc_;
    std::shared_ptr<asio::ssl::context> ctx_;
    websocket::stream<Next> ws_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    int handshakeMs_;
    size_t maxQueued_;
    size_t queued_ = 0;
    bool pending_ = false;
    std::chrono::steady_clock::time_point spinUntil_{};
    bool closeWhenFlushed_ = false;
    bool loopbackPeer_ = false;
    // The origin this connection counts under, lower case ("" when none).
    std::string originKey_;
    // Set where cross-origin answers are given: whether an origin may read them.
    std::function<bool(const std::string&)> crossOrigin_;
    int preflights_ = 0;

    beast::flat_buffer httpBuffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    http::request<http::string_body> request_;
    beast::flat_buffer readBuffer_;

    State state_ = State::Handshaking;
    bool inMessage_ = false;
    bool binary_ = false;
    std::string text_;
    std::shared_ptr<THandleStream> tempFile_;
    std::string tempPath_;
    bool handoff_ = false;
    bool teardownPending_ = false;
    bool tornDown_ = false;
    std::atomic<bool> terminate_{false};
    std::optional<asio::steady_timer> closeTimer_;

    mutable std::mutex sendLock_;
    bool closedForSend_ = false;
    std::deque<Outgoing> outbox_;
    bool writing_ = false;
};

} // namespace

THTTPSServerThread::~THTTPSServerThread() = default;

struct THTTPSServerListeningThread::Impl {
    asio::io_context ioc{1};
    std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
    // Replaced while serving (a new server certificate); each connection
    // keeps the one it was accepted with.
    std::mutex sslLock;
    std::shared_ptr<asio::ssl::context> ssl;
    // Accepting pauses after a failure (no descriptors left) instead of spinning.
    std::optional<asio::steady_timer> backoff;
    bool fullLogged = false;
    bool acceptFailureLogged = false;
    int maxPending = 1;
    int reserved = 0;
    int maxPerOrigin = 1;
    std::string ownUser;
    std::mutex pendingLock;
    std::map<std::string, int> pending; // local user -> connections not yet upgraded
    std::map<std::string, int> origins; // origin -> WebSockets asked for or open
    bool originFullLogged = false;
    std::atomic<int64_t> lastTrimMs{0};
};

namespace {

int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

std::shared_ptr<THTTPSServerListeningThread> THTTPSServerListeningThread::Create(uint16_t port)
{
    return std::shared_ptr<THTTPSServerListeningThread>(new THTTPSServerListeningThread(port));
}

THTTPSServerListeningThread::THTTPSServerListeningThread(uint16_t port)
    : port_(port), directory_(platform::MakeInstanceDirectory()), impl_(std::make_unique<Impl>())
{
    if (platform::ServesCrossOrigin())
        CrossOrigin = [](const std::string& origin) { return CheckSiteTrust(origin) == stAllowed; };
}

THTTPSServerListeningThread::~THTTPSServerListeningThread()
{
    terminated_ = true;
    if (thread_.Joinable() && !thread_.IsCurrent())
        thread_.Join();
}

namespace {

std::shared_ptr<asio::ssl::context> ServerContext(const TCertificate& cert)
{
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    // The intermediate profile browser vendors publish: TLS 1.2 only with
    // ECDHE and AEAD suites (no DH parameters, so no DHE), TLS 1.3 with the
    // library's suites, the client's order of preference.
    SSL_CTX* native = ctx->native_handle();
    if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_cipher_list(native, "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                                        "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                                        "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305") != 1 ||
        SSL_CTX_set1_groups_list(native, "X25519:P-256:P-384") != 1)
        throw Exception("The TLS settings cannot be applied.");
    SSL_CTX_clear_options(native, SSL_OP_CIPHER_SERVER_PREFERENCE);
    const std::string certPem = cert.CertificatePEM();
    const std::string keyPem = cert.PrivateKeyPEM();
    ctx->use_certificate_chain(asio::buffer(certPem));
    ctx->use_private_key(asio::buffer(keyPem), asio::ssl::context::pem);
    return ctx;
}

} // namespace

void THTTPSServerListeningThread::ServeCertificate(const TCertificate& certificate)
{
    auto ctx = ServerContext(certificate);
    std::lock_guard<std::mutex> lock(impl_->sslLock);
    impl_->ssl = std::move(ctx);
}

void THTTPSServerListeningThread::Start()
{
    if (UseSSL) {
        if (!CertStorage || CertStorage->Certificates.empty())
            throw Exception("The server has no certificate to listen with TLS.");
        ServeCertificate(*CertStorage->Certificates.front());
    }
    const int cap = std::max(1, std::min(MaxConnections, platform::ConnectionsForDescriptors()));
    maxConnections_ = cap;
    // Half the places at most wait in the handshake, so that pages that did
    // upgrade always find room.
    impl_->maxPending = std::max(1, std::min(MaxPendingPerUser, std::max(1, cap / 2)));
    // Others' processes may take the rest, never these: a flood by another
    // local user leaves the pages of the agent's own user room.
    impl_->reserved = std::clamp(ReservedForOwnUser, 0, cap / 2);
    impl_->maxPerOrigin = std::max(1, MaxConnectionsPerOrigin);
    impl_->ownUser = GetUserName();
    auto self = shared_from_this();
    thread_ = StackThread([self] {
        try {
            self->Execute();
        } catch (const std::exception& e) {
            self->Log(std::string("The listener stopped after a failure: ") + e.what());
        }
    });
}

void THTTPSServerListeningThread::Log(const std::string& message)
{
    if (message.empty() || !OnLog)
        return;
    auto fn = OnLog;
    try {
        GetMainThread().Post([fn, message] { fn(message); });
    } catch (const std::exception&) {
    }
}

void THTTPSServerListeningThread::ReportStatus(TServerStatus status)
{
    status_ = status;
    if (!OnServerStatus)
        return;
    auto fn = OnServerStatus;
    try {
        GetMainThread().Post([fn, status] { fn(status); });
    } catch (const std::exception&) {
    }
}

namespace {
bool OpenAcceptor(asio::io_context& ioc, const asio::ip::address& address, uint16_t port,
                  std::unique_ptr<tcp::acceptor>& out, boost::system::error_code& ec)
{
    auto acceptor = std::make_unique<tcp::acceptor>(ioc);
    tcp::endpoint ep(address, port);
    acceptor->open(ep.protocol(), ec);
    if (ec)
        return false;
    platform::PrepareAcceptor(*acceptor, ec);
    if (ec)
        return false;
    if (address.is_v6())
        acceptor->set_option(asio::ip::v6_only(true), ec);
    acceptor->bind(ep, ec);
    if (ec)
        return false;
    out = std::move(acceptor);
    return true;
}
} // namespace

void THTTPSServerListeningThread::Execute()
{
    ReportStatus(ssWaiting);
    if (platform::WaitsForPortFirst())
        WaitToPortAvailable(port_);
    if (terminated_)
        return;

    // Loopback only: pages of this machine's browser are the only clients.
    const auto v4 = asio::ip::make_address("127.0.0.1");
    const auto v6 = asio::ip::make_address("::1");
    boost::system::error_code ec;
    std::unique_ptr<tcp::acceptor> a4, a6;
    if (!OpenAcceptor(impl_->ioc, v4, port_, a4, ec)) {
        Log("Failed to bind socket to the default port. Try binding to another one.");
        if (!OpenAcceptor(impl_->ioc, v4, 0, a4, ec)) {
            Log("Failed to bind socket to any port");
            return;
        }
    }
    const uint16_t bound = a4->local_endpoint(ec).port();
    // The IPv6 loopback follows on the same port when the machine has one.
    OpenAcceptor(impl_->ioc, v6, bound, a6, ec);

    for (auto* acc : {a4.get(), a6.get()}) {
        if (!acc)
            continue;
        acc->listen(asio::socket_base::max_listen_connections, ec);
        if (ec) {
            if (acc == a4.get()) {
                Log("Failed to bind socket to the port");
                return;
            }
            a6.reset();
        }
    }
    impl_->acceptors.push_back(std::move(a4));
    if (a6)
        impl_->acceptors.push_back(std::move(a6));
    boundPort_ = bound;

    // This agent's own entry, before any connection is accepted. A failure
    // (the registry file cannot be made) ends the listener here.
    directory_->Listening(GetUserName(), port_, bound, UseSSL);
    ReportStatus(ssListening);

    for (auto& acc : impl_->acceptors)
        Accept(acc.get());

    while (!terminated_) {
        try {
            impl_->ioc.run_for(std::chrono::milliseconds(100));
        } catch (const std::exception& e) {
            Log(std::string("Accepting a connection failed: ") + e.what());
        }
    }
    for (auto& acc : impl_->acceptors) {
        boost::system::error_code ignored;
        acc->close(ignored);
    }
    impl_->ioc.restart();
    impl_->ioc.poll();
    impl_->acceptors.clear();
}

void THTTPSServerListeningThread::Accept(void* acceptor)
{
    auto& acc = *static_cast<tcp::acceptor*>(acceptor);
    auto self = shared_from_this();
    // Where an accepted socket cannot leave the listener's loop (Windows: it
    // stays on the completion port it was accepted on), it is accepted
    // straight into the loop of the connection that will serve it.
    std::shared_ptr<asio::io_context> loop;
    if (platform::AcceptsIntoConnectionLoop()) {
        try {
            loop = std::make_shared<asio::io_context>(1);
        } catch (const std::exception& e) {
            Log(std::string("Accepting a connection failed: ") + e.what());
            impl_->backoff.emplace(impl_->ioc);
            impl_->backoff->expires_after(std::chrono::milliseconds(200));
            impl_->backoff->async_wait([this, self, acceptor](boost::system::error_code) {
                if (!terminated_)
                    Accept(acceptor);
            });
            return;
        }
    }
    auto done = [this, self, acceptor, loop](boost::system::error_code ec, tcp::socket socket) {
        if (terminated_)
            return;
        if (ec) {
            // Out of descriptors (or another failure): the waiting connection
            // stays in the backlog, so accepting again at once would spin.
            if (!impl_->acceptFailureLogged)
                Log("Accepting a connection failed: " + ec.message());
            impl_->acceptFailureLogged = true;
            const bool exhausted = platform::AcceptExhausted(ec);
            impl_->backoff.emplace(impl_->ioc);
            impl_->backoff->expires_after(std::chrono::milliseconds(exhausted ? 200 : 20));
            impl_->backoff->async_wait([this, self, acceptor](boost::system::error_code) {
                if (!terminated_)
                    Accept(acceptor);
            });
            return;
        }
        impl_->acceptFailureLogged = false;
        Admit(std::move(socket), loop);
        Accept(acceptor);
    };
    if (loop)
        acc.async_accept(*loop, std::move(done));
    else
        acc.async_accept(std::move(done));
}

void THTTPSServerListeningThread::Admit(tcp::socket socket, const std::shared_ptr<asio::io_context>& loop)
{
    boost::system::error_code ec;
    const auto remote = socket.remote_endpoint(ec);
    if (ec)
        return;
    const auto local = socket.local_endpoint(ec);
    if (ec)
        return;
    const size_t count = ConnectionCount();
    const size_t cap = static_cast<size_t>(maxConnections_.load());
    auto refuse = [&] {
        if (!impl_->fullLogged)
            Log("Too many connections; a new connection was refused.");
        impl_->fullLogged = true;
        socket.close(ec);
    };
    if (count >= cap)
        return refuse();
    // All local processes share the loopback address: connections are
    // counted by the user who runs the connecting process, and the last
    // places are kept for the agent's own user.
    const std::string user = platform::PeerProcessUser(local, remote);
    const bool ownUser = !user.empty() && user == impl_->ownUser;
    if (!ownUser && count + static_cast<size_t>(impl_->reserved) >= cap)
        return refuse();
    impl_->fullLogged = false;
    if (!EnterPending(user)) {
        socket.close(ec);
        return;
    }
    auto protocol = local.protocol();
    tcp::socket::native_handle_type fd = tcp::socket::native_handle_type(-1);
    if (!loop) {
        fd = socket.release(ec);
        if (ec) {
            LeavePending(user);
            return;
        }
    }
    tcp::socket* accepted = loop ? &socket : nullptr;
    std::shared_ptr<THTTPSServerThread> made;
    try {
        if (UseSSL) {
            std::shared_ptr<asio::ssl::context> ssl;
            {
                std::lock_guard<std::mutex> lock(impl_->sslLock);
                ssl = impl_->ssl;
            }
            auto c = std::make_shared<Connection<true>>(shared_from_this(), protocol, fd, remote.address(), user, ssl,
                                                        HandshakeTimeoutMs, MaxQueuedBytes, CrossOrigin, loop,
                                                        accepted);
            made = c;
            Begin(c);
        } else {
            auto c = std::make_shared<Connection<false>>(shared_from_this(), protocol, fd, remote.address(), user, nullptr,
                                                         HandshakeTimeoutMs, MaxQueuedBytes, CrossOrigin, loop,
                                                         accepted);
            made = c;
            Begin(c);
        }
    } catch (const std::exception& e) {
        // No event loop or thread for it (out of descriptors or memory): the
        // connection is closed and the listener goes on.
        Log(std::string("A new connection could not be served: ") + e.what());
        if (fd != tcp::socket::native_handle_type(-1))
            platform::CloseNativeSocket(fd); // else the connection owns it and closes it as it goes
        LeavePending(user);
        if (made)
            Remove(made.get());
    }
}

namespace {

// One more under key unless it holds limit already.
bool EnterCount(std::map<std::string, int>& counts, const std::string& key, int limit)
{
    auto it = counts.try_emplace(key, 0).first;
    if (it->second >= limit) {
        if (it->second == 0)
            counts.erase(it);
        return false;
    }
    ++it->second;
    return true;
}

void LeaveCount(std::map<std::string, int>& counts, const std::string& key)
{
    auto it = counts.find(key);
    if (it != counts.end() && --it->second <= 0)
        counts.erase(it);
}

} // namespace

bool THTTPSServerListeningThread::EnterPending(const std::string& user)
{
    std::lock_guard<std::mutex> lock(impl_->pendingLock);
    return EnterCount(impl_->pending, user, impl_->maxPending);
}

void THTTPSServerListeningThread::LeavePending(const std::string& user)
{
    std::lock_guard<std::mutex> lock(impl_->pendingLock);
    LeaveCount(impl_->pending, user);
}

bool THTTPSServerListeningThread::EnterOrigin(const std::string& origin)
{
    {
        std::lock_guard<std::mutex> lock(impl_->pendingLock);
        if (EnterCount(impl_->origins, origin, impl_->maxPerOrigin)) {
            impl_->originFullLogged = false;
            return true;
        }
        if (impl_->originFullLogged)
            return false;
        impl_->originFullLogged = true;
    }
    Log("Too many connections from one origin; a new one was refused.");
    return false;
}

void THTTPSServerListeningThread::LeaveOrigin(const std::string& origin)
{
    std::lock_guard<std::mutex> lock(impl_->pendingLock);
    LeaveCount(impl_->origins, origin);
}

template <class C>
void THTTPSServerListeningThread::Begin(const std::shared_ptr<C>& connection)
{
    Register(connection);
    connection->OnConnect = OnConnect;
    connection->Begin();
}

void THTTPSServerListeningThread::Register(const std::shared_ptr<THTTPSServerThread>& connection)
{
    std::unique_lock<std::shared_mutex> lock(clientsLock_);
    clients_.push_back(connection);
    clientKeys_.push_back(connection.get());
}

void THTTPSServerListeningThread::Remove(const THTTPSServerThread* connection)
{
    bool last = false;
    {
        std::unique_lock<std::shared_mutex> lock(clientsLock_);
        for (size_t i = 0; i < clientKeys_.size(); ++i) {
            if (clientKeys_[i] == connection) {
                clientKeys_.erase(clientKeys_.begin() + static_cast<std::ptrdiff_t>(i));
                clients_.erase(clients_.begin() + static_cast<std::ptrdiff_t>(i));
                last = clients_.empty();
                break;
            }
        }
    }
    // Each connection thread leaves memory in the allocator; give it back when
    // the last one ends, or now and then during a long burst.
    const int64_t now = NowMs();
    int64_t previous = impl_->lastTrimMs.load();
    if ((last || now - previous >= 1000) && impl_->lastTrimMs.compare_exchange_strong(previous, now))
        platform::ReleaseFreedMemory();
}

size_t THTTPSServerListeningThread::ConnectionCount() const
{
    std::shared_lock<std::shared_mutex> lock(clientsLock_);
    return clients_.size();
}

void THTTPSServerListeningThread::Destroy()
{
    // No new connection from here on: the listener goes first.
    terminated_ = true;
    if (thread_.Joinable() && !thread_.IsCurrent())
        thread_.Join();
    std::vector<std::shared_ptr<THTTPSServerThread>> live;
    {
        std::unique_lock<std::shared_mutex> lock(clientsLock_);
        for (auto& w : clients_)
            if (auto c = w.lock())
                live.push_back(c);
    }
    for (auto& c : live)
        c->Terminate();
    live.clear();
    // A connection may be waiting for the main thread: keep its queue moving.
    GetMainThread().WaitFor([this] { return ConnectionCount() == 0; }, std::chrono::milliseconds(8000));
    // Then this agent leaves the machine's list. A connection that outlived
    // the wait holds the listener, and finds the list closed.
    directory_->Stopped();
}

bool THTTPSServerListeningThread::RegisterInstance(const std::string& user, int32_t port,
                                           const std::function<std::string()>& peerUser)
{
    // Entries belong to their users: a process may enter or move only the
    // user it runs as, never another user's name with its own port.
    const std::string sender = peerUser ? peerUser() : std::string();
    if (sender.empty() || sender != user)
        return false;
    return directory_->Register(user, port, [sender] { return sender; });
}

bool THTTPSServerListeningThread::ORVNInstancesAdd(const std::string& user, int32_t port)
{
    return directory_->Register(user, port, [user] { return user; });
}

TJSONObject THTTPSServerListeningThread::ORVNInstancesGet(const std::string& user) const
{
    TJSONObject mine = TJSONObject::array();
    if (!user.empty()) {
        const TJSONObject all = directory_->Get();
        auto it = all.find("instances");
        if (it != all.end() && it->is_array())
            for (const auto& entry : *it) {
                auto name = entry.is_object() ? entry.find("user") : entry.end();
                if (name != entry.end() && name->is_string() && name->get<std::string>() == user)
                    mine.push_back(entry);
            }
    }
    return TJSONObject{{"instances", mine}};
}

} // namespace orvn
