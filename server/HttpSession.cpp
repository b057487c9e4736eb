#include "server/HttpSession.h"

#include <charconv>

#include "core/BrillUtils.h"
#include "core/EventLog.h"
#include "core/MainThread.h"

namespace orvn {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

namespace {

constexpr size_t kMaxRequestHeader = 16u * 1024u;
// Preflights a connection may ask before it upgrades or ends.
constexpr int kMaxPreflights = 32;

const std::string kRegistrationPath = "/setORVNInstance?";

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

} // namespace

template <bool TLS>
THttpSession<TLS>::THttpSession(std::weak_ptr<THTTPSServerListeningThread> listener,
                                tcp::socket::protocol_type protocol, tcp::socket::native_handle_type& fd,
                                const asio::ip::address& peer, std::string peerUser,
                                std::shared_ptr<asio::ssl::context> ctx, int handshakeMs,
                                std::function<bool(const std::string&)> crossOrigin,
                                std::shared_ptr<asio::io_context> loop, tcp::socket* accepted)
    : Base(std::move(listener), protocol, fd, peer, std::move(peerUser), std::move(ctx), handshakeMs,
           std::move(loop), accepted),
      crossOrigin_(std::move(crossOrigin))
{
}

template <bool TLS>
void THttpSession<TLS>::StartHandshake()
{
    beast::get_lowest_layer(ws_).expires_after(std::chrono::milliseconds(handshakeMs_));
    if constexpr (TLS) {
        auto self = Self();
        ws_.next_layer().async_handshake(asio::ssl::stream_base::server, [self](boost::system::error_code ec) {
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

// An alert the peer sent carries a reason from 1000 up.
template <bool TLS>
void THttpSession<TLS>::LogHandshakeFailure(const boost::system::error_code& ec)
{
    if (ec.category() != asio::error::get_ssl_category())
        return;
    const int reason = ERR_GET_REASON(static_cast<unsigned long>(ec.value()));
    const bool remote = reason >= SSL_AD_REASON_OFFSET;
    this->LogLine("SSL Error - Code: " + std::to_string(reason) + ", IsFatal: true, Remote: " +
                  (remote ? "true" : "false"));
}

template <bool TLS>
void THttpSession<TLS>::ReadRequest()
{
    parser_.emplace();
    parser_->header_limit(kMaxRequestHeader);
    parser_->body_limit(64 * 1024);
    auto self = Self();
    http::async_read(ws_.next_layer(), httpBuffer_, *parser_,
                     [self](boost::system::error_code ec, size_t) { self->OnRequest(ec); });
}

template <bool TLS>
void THttpSession<TLS>::OnRequest(boost::system::error_code ec)
{
    if (ec || terminate_)
        return this->Teardown();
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
            return this->Teardown();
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
                this->LogLine("An instance registration was refused (user \"" + LoggableName(user) + "\", port " +
                              std::to_string(port) + ").");
        }
        return Respond(http::status::forbidden, "Forbidden");
    }
    if (origin_.empty())
        return this->Teardown(); // no Origin: not served, nothing sent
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
    auto onConnect = this->OnConnect;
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

template <bool TLS>
void THttpSession<TLS>::Respond(http::status status, const std::string& body, bool keepOpen)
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
    http::async_write(ws_.next_layer(), *response, [self, response, keepOpen](boost::system::error_code ec, size_t) {
        if (ec || !keepOpen || self->terminate_)
            return self->Teardown();
        beast::get_lowest_layer(self->ws_).expires_after(std::chrono::milliseconds(self->handshakeMs_));
        self->origin_.clear();
        self->ReadRequest();
    });
}

template <bool TLS>
bool THttpSession<TLS>::OriginAllowed() const
{
    return crossOrigin_ && !origin_.empty() && crossOrigin_(origin_);
}

template <bool TLS>
template <class Fields>
void THttpSession<TLS>::AddPreflightHeaders(Fields& fields) const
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

template <bool TLS>
void THttpSession<TLS>::AfterDecision(bool allowed)
{
    if (teardownPending_ || terminate_) {
        teardownPending_ = false;
        state_ = State::Closing;
        return this->Teardown();
    }
    if (!allowed) {
        // A refused upgrade is answered in HTTP; a close frame cannot carry
        // 403. The answer gets its own time: the ask may have outlasted the
        // handshake's.
        beast::get_lowest_layer(ws_).expires_after(std::chrono::milliseconds(handshakeMs_));
        return Respond(http::status::forbidden, "Forbidden");
    }
    Upgrade();
}

template class THttpSession<true>;
template class THttpSession<false>;

} // namespace orvn
