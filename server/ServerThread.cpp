// The listener's thread and life: the TLS identity, binding the loopback
// ports, the accept loop's run and the end of every connection. Accepting
// and admitting connections is in Listener.cpp, a connection's HTTP and
// WebSocket sides in HttpSession.cpp and WebSocketSession.cpp.
#include "server/ServerThread.h"

#include <algorithm>
#include <chrono>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include "core/BrillUtils.h"
#include "core/MainThread.h"
#include "server/Listener.h"
#include "server/SSLUtils.h"
#include "server/ServerThreadPlatform.h"

namespace orvn {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

THTTPSServerThread::~THTTPSServerThread() = default;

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

} // namespace orvn
