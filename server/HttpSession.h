// The HTTP side of a connection: the TLS handshake, the request, the special
// paths (preflights, instance registrations), the cross-origin headers and
// the gate's decision on an upgrade, answered 403 when refused. The upgrade
// itself is the WebSocket session's. Internal to the server.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <boost/beast/http.hpp>

#include "server/Session.h"

namespace orvn {

template <bool TLS>
class THttpSession : public TSession<TLS> {
protected:
    using Base = TSession<TLS>;
    using typename Base::State;
    using tcp = boost::asio::ip::tcp;
    using Base::handshakeMs_;
    using Base::ioc_;
    using Base::listener_;
    using Base::loopbackPeer_;
    using Base::origin_;
    using Base::originKey_;
    using Base::path_;
    using Base::peerUser_;
    using Base::state_;
    using Base::teardownPending_;
    using Base::terminate_;
    using Base::ws_;

public:
    THttpSession(std::weak_ptr<THTTPSServerListeningThread> listener, tcp::socket::protocol_type protocol,
                 tcp::socket::native_handle_type& fd, const boost::asio::ip::address& peer, std::string peerUser,
                 std::shared_ptr<boost::asio::ssl::context> ctx, int handshakeMs,
                 std::function<bool(const std::string&)> crossOrigin, std::shared_ptr<boost::asio::io_context> loop,
                 tcp::socket* accepted);

protected:
    std::shared_ptr<THttpSession> Self() { return std::static_pointer_cast<THttpSession>(this->shared_from_this()); }

    void StartHandshake() override;
    // The gate allowed the page: the WebSocket handshake answers request_.
    virtual void Upgrade() = 0;

    // Pages of other origins may read the agent's answers only when their
    // origin is on the allow list: the origin is echoed (never "*"), and
    // only then is the private-network access granted.
    template <class Fields>
    void AddCORSHeaders(Fields& fields) const;

    boost::beast::http::request<boost::beast::http::string_body> request_;

private:
    // A refused TLS handshake (not a peer that merely went away or stayed silent).
    void LogHandshakeFailure(const boost::system::error_code& ec);
    void ReadRequest();
    void OnRequest(boost::system::error_code ec);
    // Closes after the answer, unless keepOpen (a preflight), which reads the
    // connection's next request.
    void Respond(boost::beast::http::status status, const std::string& body, bool keepOpen = false);
    bool OriginAllowed() const;
    template <class Fields>
    void AddPreflightHeaders(Fields& fields) const;
    void AfterDecision(bool allowed);

    // Set where cross-origin answers are given: whether an origin may read them.
    std::function<bool(const std::string&)> crossOrigin_;
    int preflights_ = 0;
    boost::beast::flat_buffer httpBuffer_;
    std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
};

template <bool TLS>
template <class Fields>
void THttpSession<TLS>::AddCORSHeaders(Fields& fields) const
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
        fields.set(boost::beast::http::field::vary, "Origin");
}

extern template class THttpSession<true>;
extern template class THttpSession<false>;

} // namespace orvn
