/*
 * Serves scripted HTTP over loopback sockets, with one accept thread per server object. That
 * thread polls in 50 ms slices so that it notices the stop flag, which the destructor sets before
 * joining. HttpTestServer handles its connections one after another on that thread: read the
 * request, record it, send what the handler returns. TricklePeer gives each connection a thread of
 * its own. Both go through Conn for requests and replies, so the parsing code need not know
 * whether TLS is in use.
 */
#include "tests/support/HttpTestServer.h"

#ifdef _WIN32
// winsock2.h comes first through the build's compatibility header.
#define strcasecmp _stricmp
#define poll WSAPoll
// Windows raises no SIGPIPE, so the flag can be nothing there.
#define MSG_NOSIGNAL 0
#define SOCK_CLOEXEC 0
using socklen_t = int;
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace orvn::test {

// Tells a header sent with an empty value from an absent one, which Header answers alike.
bool THttpRequest::HasHeader(const std::string& name) const
{
    for (const auto& [k, v] : Headers)
        if (strcasecmp(k.c_str(), name.c_str()) == 0)
            return true;
    return false;
}

std::string THttpRequest::Header(const std::string& name) const
{
    for (const auto& [k, v] : Headers)
        if (strcasecmp(k.c_str(), name.c_str()) == 0)
            return v;
    return {};
}

std::string HttpResponse(int code, const std::string& body, const std::vector<std::string>& extraHeaders)
{
    std::string out = "HTTP/1.1 " + std::to_string(code) + " Status\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n";
    // Extra headers come without their line ends; the blank line after the last one closes the
    // head.
    for (const auto& h : extraHeaders)
        out += h + "\r\n";
    out += "\r\n" + body;
    return out;
}

namespace {

#ifdef _WIN32
void CloseSocket(int fd) { ::closesocket(static_cast<SOCKET>(fd)); }
int Accept(int fd) { return static_cast<int>(::accept(static_cast<SOCKET>(fd), nullptr, nullptr)); }
void SetTimeouts(int fd)
{
    // Windows takes these time-outs as a DWORD of milliseconds, not as a timeval.
    DWORD ms = 5000;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
}
int NewSocket()
{
    // Winsock must be started before the first socket; a static initialiser does it once, even
    // when threads race here.
    static const bool started = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    (void)started;
    return static_cast<int>(::socket(AF_INET, SOCK_STREAM, 0));
}
#else
void CloseSocket(int fd) { ::close(fd); }
// An accepted socket does not inherit close-on-exec from the listener, so it is asked for again;
// otherwise a child process could hold the connection open.
int Accept(int fd) { return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC); }
void SetTimeouts(int fd)
{
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}
int NewSocket() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }
#endif

// The context takes its own references to cert and key, so the callers free theirs afterwards.
SSL_CTX* ContextFor(X509* cert, EVP_PKEY* key)
{
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr || SSL_CTX_use_certificate(ctx, cert) != 1 || SSL_CTX_use_PrivateKey(ctx, key) != 1)
        throw std::runtime_error("cannot make a test TLS context");
    return ctx;
}

SSL_CTX* ContextFromPEM(const std::string& certPem, const std::string& keyPem)
{
    // These buffers read the strings in place, without a copy, so they must not outlive the
    // arguments.
    BIO* cb = BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size()));
    BIO* kb = BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size()));
    X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    BIO_free(cb);
    BIO_free(kb);
    if (cert == nullptr || key == nullptr)
        throw std::runtime_error("cannot read the test certificate");
    SSL_CTX* ctx = ContextFor(cert, key);
    X509_free(cert);
    EVP_PKEY_free(key);
    return ctx;
}

SSL_CTX* MakeContext()
{
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    if (key == nullptr || cert == nullptr)
        throw std::runtime_error("cannot make a test key");
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Valid from an hour ago, which tolerates a clock slightly behind, until an hour from now.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    // Issuer and subject are the same and the key signs its own certificate. Signing comes last
    // because the signature covers every field set above.
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
    SSL_CTX* ctx = ContextFor(cert, key);
    X509_free(cert);
    EVP_PKEY_free(key);
    return ctx;
}

// Reads or writes over a plain socket or a TLS session.
struct Conn {
    int fd;
    SSL* ssl = nullptr;

    // Folds end of stream, time-out and error into -1; it never answers 0.
    long Recv(char* buf, size_t n)
    {
        if (ssl != nullptr) {
            int r = SSL_read(ssl, buf, static_cast<int>(n));
            return r > 0 ? r : -1;
        }
        const long r = ::recv(fd, buf, static_cast<int>(n), 0);
        return r > 0 ? r : -1;
    }
    // One write may take only part of the data, so this loops until n reaches 0. On a plain socket
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a signal that ends the
    // process.
    bool SendAll(const char* data, size_t n)
    {
        while (n > 0) {
            long w;
            if (ssl != nullptr)
                w = SSL_write(ssl, data, static_cast<int>(n));
            else
                w = ::send(fd, data, static_cast<int>(n), MSG_NOSIGNAL);
            if (w <= 0)
                return false;
            data += w;
            n -= static_cast<size_t>(w);
        }
        return true;
    }
};

int ListenOnLoopback(uint16_t& port, int backlog)
{
    const int fd = NewSocket();
    // The port stays 0, so the kernel picks a free one, and getsockname reads it back.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, backlog) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("cannot listen on 127.0.0.1");
    port = ntohs(addr.sin_port);
    return fd;
}

// A connection accepted within 50 ms, its time-outs set; -1 when none came.
int AcceptReady(int listenFd)
{
    pollfd p{};
    p.fd = static_cast<decltype(p.fd)>(listenFd);
    p.events = POLLIN;
    // A time-out and a failed poll both count as no connection, which lets the caller look at its
    // stop flag again.
    if (::poll(&p, 1, 50) <= 0)
        return -1;
    const int fd = Accept(listenFd);
    if (fd >= 0)
        SetTimeouts(fd);
    return fd;
}

// False when the peer closes or stalls before the request is complete, or when the request line
// has fewer than two spaces.
bool ReadRequest(Conn& c, THttpRequest& req)
{
    std::string data;
    char buf[16384];
    size_t headerEnd;
    while ((headerEnd = data.find("\r\n\r\n")) == std::string::npos) {
        long n = c.Recv(buf, sizeof buf);
        if (n <= 0)
            return false;
        data.append(buf, static_cast<size_t>(n));
    }
    std::string head = data.substr(0, headerEnd);
    size_t lineEnd = head.find("\r\n");
    std::string first = head.substr(0, lineEnd);
    // For "GET /a HTTP/1.1" s1 is 3 and s2 is 6, so the target is the 2 characters from 4 and the
    // version starts at 7.
    size_t s1 = first.find(' '), s2 = first.rfind(' ');
    if (s1 == std::string::npos || s2 == s1)
        return false;
    req.Method = first.substr(0, s1);
    req.Target = first.substr(s1 + 1, s2 - s1 - 1);
    req.Version = first.substr(s2 + 1);
    size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
        // The last header has no line end left in head, so it runs to head.size(), and e + 2 then
        // ends the loop.
        size_t e = head.find("\r\n", pos);
        if (e == std::string::npos)
            e = head.size();
        std::string line = head.substr(pos, e - pos);
        size_t colon = line.find(':');
        if (colon != std::string::npos) {
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ')
                value.erase(0, 1);
            req.Headers.emplace_back(line.substr(0, colon), value);
        }
        pos = e + 2;
    }
    size_t length = 0;
    if (req.HasHeader("Content-Length"))
        length = std::stoul(req.Header("Content-Length"));
    // Bytes read past the blank line already belong to the body. With a length of 10 and 4 of them
    // here, the loop below waits for 6 more; without a Content-Length the body is just what came
    // along with the head.
    req.Body = data.substr(headerEnd + 4);
    while (req.Body.size() < length) {
        long n = c.Recv(buf, sizeof buf);
        if (n <= 0)
            return false;
        req.Body.append(buf, static_cast<size_t>(n));
    }
    return true;
}

} // namespace

HttpTestServer::HttpTestServer(Handler handler, bool tls) : handler_(std::move(handler)), tls_(tls)
{
    // The context must exist before Listen starts the thread, since Serve reads ctx_ without a
    // lock.
    if (tls_)
        ctx_ = MakeContext();
    Listen();
}

HttpTestServer::HttpTestServer(Handler handler, const std::string& certPem, const std::string& keyPem)
    : handler_(std::move(handler)), tls_(true)
{
    ctx_ = ContextFromPEM(certPem, keyPem);
    Listen();
}

void HttpTestServer::Listen()
{
    listenFd_ = ListenOnLoopback(port_, 16);
    thread_ = std::thread([this] { Run(); });
}

HttpTestServer::~HttpTestServer()
{
    // The join comes before the socket and context are released, because the thread may still be
    // using both. It waits for a connection in progress, its handler included.
    stop_ = true;
    thread_.join();
    CloseSocket(listenFd_);
    if (ctx_ != nullptr)
        SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

std::string HttpTestServer::BaseURL() const
{
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::vector<THttpRequest> HttpTestServer::Requests() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

void HttpTestServer::Run()
{
    while (!stop_) {
        const int fd = AcceptReady(listenFd_);
        if (fd < 0)
            continue;
        // Dropped connections take a number too, so the index the handler sees can start above 0.
        const int index = connections_++;
        if (!dropOnAccept_)
            Serve(fd, index);
        CloseSocket(fd);
    }
}

void HttpTestServer::Serve(int fd, int index)
{
    Conn c{fd};
    THttpRequest req;
    if (tls_) {
        c.ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
        SSL_set_fd(c.ssl, fd);
        // A failed handshake, such as a client refusing the certificate, counts as a connection
        // but leaves no request.
        if (SSL_accept(c.ssl) != 1) {
            SSL_free(c.ssl);
            // OpenSSL's error queue belongs to the thread and outlives the session, so leftovers
            // could be taken for errors of the next connection.
            ERR_clear_error();
            return;
        }
        if (const char* sni = SSL_get_servername(c.ssl, TLSEXT_NAMETYPE_host_name))
            req.ServerName = sni;
    }
    if (ReadRequest(c, req)) {
        {
            // The lock ends before the handler runs, so a handler may call Requests() without
            // deadlock. A client that has its reply finds its request already recorded.
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.push_back(req);
        }
        THttpReply reply = handler_(req, index);
        // SendBytes of 40 with a Raw of 100 bytes sends 40; the default sends everything.
        size_t n = std::min(reply.SendBytes, reply.Raw.size());
        if (n > 0)
            c.SendAll(reply.Raw.data(), n);
        // Only a reply sent to its full length gets the TLS closing alert. A cut one ends without
        // it, so the client can tell that it was truncated.
        if (c.ssl != nullptr && n == reply.Raw.size())
            SSL_shutdown(c.ssl);
    }
    if (c.ssl != nullptr)
        SSL_free(c.ssl);
    ERR_clear_error();
}

// The socket is bound to get a port number but never listens.
uint16_t DeadPort()
{
    int fd = NewSocket();
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    CloseSocket(fd);
    return ntohs(addr.sin_port);
}

TricklePeer::TricklePeer(std::chrono::milliseconds interval) : interval_(interval)
{
    listenFd_ = ListenOnLoopback(port_, 64);
    thread_ = std::thread([this] { Run(); });
}

TricklePeer::~TricklePeer()
{
    stop_ = true;
    thread_.join();
    // With the accept thread gone served_ no longer grows, so it is walked without the lock. Each
    // thread sees stop_ once its current wait ends.
    for (std::thread& t : served_)
        t.join();
    CloseSocket(listenFd_);
}

bool TricklePeer::WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) const
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    // The condition is tested before the clock, so it is checked at least once even with a zero
    // time-out, and once more after the last sleep.
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

void TricklePeer::Run()
{
    while (!stop_) {
        const int fd = AcceptReady(listenFd_);
        if (fd < 0)
            continue;
        std::lock_guard<std::mutex> lock(mutex_);
        // The thread owns fd and closes it. Finished threads stay in served_ until the destructor
        // joins them.
        served_.emplace_back([this, fd] {
            Serve(fd);
            CloseSocket(fd);
        });
    }
}

void TricklePeer::Serve(int fd)
{
    Conn c{fd};
    THttpRequest req;
    if (!ReadRequest(c, req))
        return;
    ++requests_;
    // At one byte per 500 ms the promised million bytes would take more than five days, so the
    // client has to give up first.
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/ipp\r\nContent-Length: 1000000\r\n\r\n";
    bool open = c.SendAll(head.data(), head.size());
    while (open && !stop_) {
        // A readable socket here means the client closed it (or sent what no one asked for).
        pollfd p{};
        p.fd = static_cast<decltype(p.fd)>(fd);
        p.events = POLLIN;
        // The poll is also the interval timer: 0 means the interval passed quietly and a byte is
        // due. Otherwise one byte is read and dropped, and end of stream or an error ends the
        // loop.
        if (::poll(&p, 1, static_cast<int>(interval_.count())) != 0) {
            char b;
            open = ::recv(fd, &b, 1, 0) > 0;
        } else {
            open = c.SendAll("\x01", 1);
        }
    }
    // A connection ended by stop_ alone is not counted as closed by the client.
    if (!open)
        ++closed_;
}

} // namespace orvn::test
