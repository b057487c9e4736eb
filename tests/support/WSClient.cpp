/*
 * Drives a WebSocket connection, over TLS or plain TCP, from the calling thread, and sends single
 * raw HTTP requests on the side. Connect creates one of two streams, and the sends, Read and Close
 * reach it through With, so Connect has to come first. Read is the one asynchronous operation,
 * because it needs a time limit: it runs the private io_context until the message or the limit
 * arrives. A refused upgrade, a failed or timed-out read and Close all set the closed flag, after
 * which Read answers nothing at once. RawHttp shares none of this state and builds its own context
 * and stream for each call.
 */
#include "tests/support/WSClient.h"

#include <utility> // Boost 1.74's asio needs it first under C++20
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace orvn::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Members are destroyed in reverse order, so the streams go before the io_context and TLS context
// they were built on; ioc and ctx have to stay declared first.
struct WSClient::Impl {
    asio::io_context ioc;
    asio::ssl::context ctx{asio::ssl::context::tls_client};
    std::unique_ptr<websocket::stream<beast::ssl_stream<beast::tcp_stream>>> tlsWs;
    std::unique_ptr<websocket::stream<beast::tcp_stream>> plainWs;
    bool closed = false;
    int closeCode = 0;
    std::string body;

    // f is instantiated for both stream types and must return the same type for each, which is why
    // callers pass generic lambdas. One of the two streams must exist by now.
    template <class F>
    auto With(F&& f)
    {
        if (tlsWs)
            return f(*tlsWs);
        return f(*plainWs);
    }
};

WSClient::WSClient() : impl_(std::make_unique<Impl>()) {}
WSClient::~WSClient() = default;

// Resolving, connecting and the TLS handshake use the throwing overloads, so an unreachable port
// or a rejected certificate comes out as an exception. Only the upgrade itself is turned into a
// status.
int WSClient::Connect(const std::string& host, uint16_t port, const std::string& target, const std::string& origin,
                      bool tls, const std::string& caPem)
{
    tcp::resolver resolver(impl_->ioc);
    auto results = resolver.resolve(host, std::to_string(port));
    if (tls) {
        if (caPem.empty()) {
            impl_->ctx.set_verify_mode(asio::ssl::verify_none);
        } else {
            impl_->ctx.add_certificate_authority(asio::buffer(caPem));
            impl_->ctx.set_verify_mode(asio::ssl::verify_peer);
        }
        // The TLS stream takes its verify mode from the context when it is created, so the context
        // has to be set up before this.
        impl_->tlsWs = std::make_unique<websocket::stream<beast::ssl_stream<beast::tcp_stream>>>(impl_->ioc, impl_->ctx);
        beast::get_lowest_layer(*impl_->tlsWs).expires_after(std::chrono::seconds(10));
        beast::get_lowest_layer(*impl_->tlsWs).connect(results);
        beast::get_lowest_layer(*impl_->tlsWs).socket().set_option(tcp::no_delay(true));
        // The server name travels in the first handshake message, so it has to be set before
        // handshake.
        SSL_set_tlsext_host_name(impl_->tlsWs->next_layer().native_handle(), host.c_str());
        if (!caPem.empty())
            impl_->tlsWs->next_layer().set_verify_callback(asio::ssl::host_name_verification(host));
        impl_->tlsWs->next_layer().handshake(asio::ssl::stream_base::client);
    } else {
        impl_->plainWs = std::make_unique<websocket::stream<beast::tcp_stream>>(impl_->ioc);
        beast::get_lowest_layer(*impl_->plainWs).expires_after(std::chrono::seconds(10));
        beast::get_lowest_layer(*impl_->plainWs).connect(results);
        beast::get_lowest_layer(*impl_->plainWs).socket().set_option(tcp::no_delay(true));
    }
    return impl_->With([&](auto& ws) -> int {
        ws.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
            if (!origin.empty())
                req.set("Origin", origin);
        }));
        websocket::response_type res;
        beast::error_code ec;
        // The error_code overload keeps a refusal from throwing, so its status and body can still
        // be read from res.
        ws.handshake(res, host + ":" + std::to_string(port), target, ec);
        impl_->body = res.body();
        // The deadline set before connecting still stands here; left in place, it would cut off a
        // later asynchronous read.
        beast::get_lowest_layer(ws).expires_never();
        if (ec) {
            impl_->closed = true;
            // Beast leaves the response unparsed on some refusals: no status then.
            const int status = res.result_int();
            // A refusal such as 403 is returned as it is. An untouched response reads 200, and a
            // 101 with an error is no usable connection, so both become 0.
            return status == 101 || status == 200 ? 0 : status;
        }
        // Zero lifts Beast's limit on the size of an incoming message.
        ws.read_message_max(0);
        ws.write_buffer_bytes(1 << 20);
        return res.result_int();
    });
}

void WSClient::SendText(const std::string& text)
{
    impl_->With([&](auto& ws) {
        // The mode stays on the stream, so each sender sets its own; otherwise text sent after
        // SendBinary would go out as binary.
        ws.text(true);
        ws.write(asio::buffer(text));
    });
}

void WSClient::SendBinary(const std::string& bytes)
{
    impl_->With([&](auto& ws) {
        ws.binary(true);
        ws.write(asio::buffer(bytes));
    });
}

std::optional<WSMessage> WSClient::Read(std::chrono::milliseconds timeout)
{
    if (impl_->closed)
        return std::nullopt;
    return impl_->With([&](auto& ws) -> std::optional<WSMessage> {
        beast::flat_buffer buffer;
        std::optional<WSMessage> out;
        bool done = false;
        ws.async_read(buffer, [&](beast::error_code ec, size_t) {
            done = true;
            if (ec) {
                impl_->closed = true;
                // Only a close frame from the peer carries a code; a dropped connection or a
                // cancelled read leaves closeCode at 0.
                if (ec == websocket::error::closed)
                    impl_->closeCode = ws.reason().code;
                return;
            }
            out = WSMessage{ws.got_text(), beast::buffers_to_string(buffer.data())};
        });
        // An io_context that ran out of work stays stopped, and without restart the next run_for
        // would return at once.
        impl_->ioc.restart();
        impl_->ioc.run_for(timeout);
        // The handler writes to buffer, out and done in this call's frame, so cancel and a second
        // run make it finish before they go away.
        if (!done) {
            // Time is up: give the read up (the stream cannot be used after).
            beast::get_lowest_layer(ws).cancel();
            impl_->ioc.restart();
            impl_->ioc.run_for(std::chrono::milliseconds(500));
            impl_->closed = true;
        }
        return out;
    });
}

// quiet limits the wait for each message, not the whole call. The loop ends when Read answers
// nothing, which also leaves the client closed.
std::vector<WSMessage> WSClient::ReadAll(std::chrono::milliseconds quiet)
{
    std::vector<WSMessage> all;
    while (auto m = Read(quiet))
        all.push_back(*m);
    return all;
}

bool WSClient::Closed() const { return impl_->closed; }

int WSClient::CloseCode() const { return impl_->closeCode; }

std::string WSClient::PeerSerial() const
{
    if (!impl_->tlsWs)
        return {};
    // This call hands over a reference of our own, released by X509_free below; the serial number
    // inside still belongs to the certificate.
    X509* cert = SSL_get1_peer_certificate(impl_->tlsWs->next_layer().native_handle());
    if (!cert)
        return {};
    std::string text;
    if (BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get_serialNumber(cert), nullptr)) {
        if (char* hex = BN_bn2hex(serial)) {
            text = hex;
            OPENSSL_free(hex);
        }
        BN_free(serial);
    }
    X509_free(cert);
    return text;
}

void WSClient::Close()
{
    if (impl_->closed)
        return;
    impl_->With([&](auto& ws) {
        beast::error_code ec;
        ws.close(websocket::close_code::normal, ec);
    });
    impl_->closed = true;
}

std::string WSClient::Body() const { return impl_->body; }

int RawHttp(const std::string& host, uint16_t port, const std::string& request, std::string* response, bool tls)
{
    asio::io_context ioc;
    tcp::resolver resolver(ioc);
    auto results = resolver.resolve(host, std::to_string(port));
    std::string text;
    beast::error_code ec;
    if (tls) {
        asio::ssl::context ctx(asio::ssl::context::tls_client);
        ctx.set_verify_mode(asio::ssl::verify_none);
        beast::ssl_stream<beast::tcp_stream> stream(ioc, ctx);
        beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(10));
        beast::get_lowest_layer(stream).connect(results);
        stream.handshake(asio::ssl::stream_base::client);
        asio::write(stream, asio::buffer(request));
        char buf[4096];
        for (;;) {
            // The last bytes can arrive before the end of the stream, which is itself reported as
            // an error, so text is appended before ec is looked at. The request should make the
            // server close, or the loop keeps waiting.
            size_t n = stream.read_some(asio::buffer(buf), ec);
            text.append(buf, n);
            if (ec)
                break;
        }
    } else {
        beast::tcp_stream stream(ioc);
        stream.expires_after(std::chrono::seconds(10));
        stream.connect(results);
        asio::write(stream, asio::buffer(request));
        char buf[4096];
        for (;;) {
            size_t n = stream.read_some(asio::buffer(buf), ec);
            text.append(buf, n);
            if (ec)
                break;
        }
    }
    if (response)
        *response = text;
    // In "HTTP/1.1 404 Not Found" the code fills positions 9 to 11, so at least 12 characters are
    // needed.
    if (text.rfind("HTTP/1.", 0) != 0 || text.size() < 12)
        return 0;
    return std::stoi(text.substr(9, 3));
}

} // namespace orvn::test
