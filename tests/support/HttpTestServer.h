// A small scripted HTTP/1.1 server (plain or TLS with a throwaway
// certificate) on 127.0.0.1 for tests of outgoing requests. Each connection
// carries one request; the handler decides the raw bytes sent back.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace orvn::test {

struct THttpRequest {
    std::string Method;
    std::string Target; // as on the request line (absolute form through a proxy)
    std::string Version;
    std::vector<std::pair<std::string, std::string>> Headers;
    std::string Body;
    std::string ServerName; // TLS server-name extension, empty when none was sent

    bool HasHeader(const std::string& name) const;
    // The first header of that name (any case), empty when absent.
    std::string Header(const std::string& name) const;
};

struct THttpReply {
    std::string Raw;           // bytes to send; empty closes without answering
    size_t SendBytes = SIZE_MAX; // cut the reply after this many bytes and drop the connection
};

// A complete response with Content-Length and "Connection: close".
std::string HttpResponse(int code, const std::string& body, const std::vector<std::string>& extraHeaders = {});

class HttpTestServer {
public:
    // Called on the server thread with the request and the number of the
    // connection (0 for the first).
    using Handler = std::function<THttpReply(const THttpRequest&, int connection)>;

    explicit HttpTestServer(Handler handler, bool tls = false);
    // TLS with the given certificate and key (PEM).
    HttpTestServer(Handler handler, const std::string& certPem, const std::string& keyPem);
    ~HttpTestServer();
    HttpTestServer(const HttpTestServer&) = delete;
    HttpTestServer& operator=(const HttpTestServer&) = delete;

    uint16_t Port() const { return port_; }
    // "http://127.0.0.1:<port>" or "https://..."
    std::string BaseURL() const;
    int Connections() const { return connections_.load(); }
    std::vector<THttpRequest> Requests() const;
    // Close every further connection as soon as it is accepted (before TLS).
    void SetDropOnAccept(bool drop) { dropOnAccept_ = drop; }

private:
    void Listen();
    void Run();
    void Serve(int fd, int index);

    Handler handler_;
    bool tls_;
    void* ctx_ = nullptr; // SSL_CTX
    int listenFd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> dropOnAccept_{false};
    std::atomic<int> connections_{0};
    mutable std::mutex mutex_;
    std::vector<THttpRequest> requests_;
    std::thread thread_;
};

// A loopback port with nothing listening on it.
uint16_t DeadPort();

// An HTTP peer on 127.0.0.1 that answers each request with the head of a long
// response and then one body byte per interval, until the client closes the
// connection; each connection is served on its own thread.
class TricklePeer {
public:
    explicit TricklePeer(std::chrono::milliseconds interval = std::chrono::milliseconds(500));
    ~TricklePeer();
    TricklePeer(const TricklePeer&) = delete;
    TricklePeer& operator=(const TricklePeer&) = delete;

    uint16_t Port() const { return port_; }
    // Requests read so far, and the connections among them the client has closed.
    int Requests() const { return requests_.load(); }
    int Closed() const { return closed_.load(); }
    // Waits until pred holds; false when the time is up first.
    bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) const;

private:
    void Run();
    void Serve(int fd);

    std::chrono::milliseconds interval_;
    int listenFd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::atomic<int> closed_{0};
    std::mutex mutex_;
    std::vector<std::thread> served_;
    std::thread thread_;
};

} // namespace orvn::test
