// A loopback TCP peer for the tests and benchmarks (POSIX sockets or Winsock;
// a socket is held in an int on both).
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

namespace orvn::test {

// A listening socket on 127.0.0.1; Accept answers the peer's descriptor.
class TcpPeer {
public:
#ifdef _WIN32
    // The codes a failed connect reports.
    static constexpr int kRefused = WSAECONNREFUSED;
    static constexpr int kTimedOut = WSAETIMEDOUT;
#else
    static constexpr int kRefused = ECONNREFUSED;
    static constexpr int kTimedOut = ETIMEDOUT;
#endif

    // Port 0 lets the system pick a free port, which getsockname reads back once bind has set it,
    // so tests running side by side do not collide. The chain stops at the first call that fails,
    // and LastError then speaks of that one.
    explicit TcpPeer(int backlog = 8)
    {
        StartSockets();
        listen_ = OpenSocket();
        sockaddr_in sa = Loopback(0);
        socklen_t length = sizeof sa;
        if (listen_ < 0 || ::bind(Sock(listen_), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
            ::listen(Sock(listen_), backlog) != 0 ||
            ::getsockname(Sock(listen_), reinterpret_cast<sockaddr*>(&sa), &length) != 0)
            ADD_FAILURE() << "no loopback listener: " << LastError();
        port_ = ntohs(sa.sin_port);
    }
    // Closes the accepted connections still listed; those ended through CloseAccepted have left
    // the list and are not closed twice.
    ~TcpPeer()
    {
        for (int fd : accepted_)
            Close(fd);
        if (listen_ >= 0)
            Close(listen_);
    }
    uint16_t Port() const { return port_; }
    int Listener() const { return listen_; }
    // The next connection within timeoutMs, or -1.
    int Accept(int timeoutMs = 5000)
    {
        // accept itself would block without limit, so the wait happens here; a timeout of 0 takes
        // only a connection that is already waiting.
        if (!Ready(listen_, timeoutMs))
            return -1;
        const auto s = ::accept(Sock(listen_), nullptr, nullptr);
        const int fd = Valid(s) ? static_cast<int>(s) : -1;
        // The peer owns what it accepts. End such a connection early with CloseAccepted, not
        // Close: the destructor would otherwise close the number again, and by then it may belong
        // to another socket.
        if (fd >= 0)
            accepted_.push_back(fd);
        return fd;
    }
    // Closes an accepted connection before the peer ends.
    void CloseAccepted(int fd)
    {
        const auto at = std::find(accepted_.begin(), accepted_.end(), fd);
        if (at != accepted_.end()) {
            accepted_.erase(at);
            Close(fd);
        }
    }
    static void Write(int fd, const std::string& bytes)
    {
        size_t done = 0;
        while (done < bytes.size()) {
            // send may take only part of the bytes, hence the loop. When the connection breaks the
            // rest is dropped and the caller is not told.
            const auto n = ::send(Sock(fd), bytes.data() + done, static_cast<int>(bytes.size() - done), kNoSignal);
            if (n <= 0)
                break;
            done += static_cast<size_t>(n);
        }
    }
    // Reads until count bytes, end of file, or nothing for quietMs; eof tells
    // whether the connection ended.
    static std::string Read(int fd, size_t count, int quietMs, bool* eof = nullptr)
    {
        std::string out;
        if (eof)
            *eof = false;
        while (out.size() < count) {
            bool ended = false;
            // The quiet time starts anew with each chunk, and count is the least to wait for, not
            // a limit: asked for 10 with 30 bytes waiting, the call returns all 30.
            const std::string got = ReadSome(fd, 65536, quietMs, &ended);
            if (ended && eof)
                *eof = true;
            if (got.empty())
                break;
            out += got;
        }
        return out;
    }
    // One receive of at most max bytes within timeoutMs: empty when nothing
    // came or the connection ended (eof then true).
    static std::string ReadSome(int fd, size_t max, int timeoutMs, bool* eof = nullptr)
    {
        if (eof)
            *eof = false;
        if (!Ready(fd, timeoutMs))
            return {};
        std::string chunk(max, '\0');
        const auto n = ::recv(Sock(fd), chunk.data(), static_cast<int>(chunk.size()), 0);
        // A receive error, such as a reset, counts as the end just like an orderly close; a
        // timeout has returned above with eof still false. max must be above 0, as an empty
        // receive would look like the end.
        if (n <= 0) {
            if (eof)
                *eof = true;
            return {};
        }
        chunk.resize(static_cast<size_t>(n));
        return chunk;
    }
    static void Close(int fd)
    {
#ifdef _WIN32
        ::closesocket(Sock(fd));
#else
        ::close(fd);
#endif
    }
    // Two connected loopback sockets, owned by the caller; false when none.
    static bool Pair(int out[2])
    {
        TcpPeer listener;
        const int client = OpenSocket();
        sockaddr_in sa = Loopback(listener.Port());
        if (client < 0 || ::connect(Sock(client), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
            return false;
        // Calls accept directly, not Accept, so that the socket does not enter the listener's list
        // and outlives it. One thread can do both ends because the backlog completes the connect
        // before anything is accepted.
        const auto accepted = ::accept(Sock(listener.listen_), nullptr, nullptr);
        if (!Valid(accepted)) {
            Close(client);
            return false;
        }
        out[0] = client;
        out[1] = static_cast<int>(accepted);
        return true;
    }
    // A connect to port on 127.0.0.1 that does not wait for its answer.
    static int ConnectNoWait(uint16_t port)
    {
        // The socket is made non-blocking before the connect, which then returns at once, usually
        // still in progress; that is why its result is ignored. The caller closes the descriptor.
        const int fd = OpenSocket();
        if (fd < 0)
            return -1;
#ifdef _WIN32
        u_long on = 1;
        ::ioctlsocket(Sock(fd), FIONBIO, &on);
#else
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
#endif
        sockaddr_in sa = Loopback(port);
        (void)::connect(Sock(fd), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        return fd;
    }

private:
#ifdef _WIN32
    using TSocket = SOCKET;
    static constexpr int kNoSignal = 0;
    static void StartSockets()
    {
        // The static runs WSAStartup once however often this is called, and Winsock then stays up
        // until the program ends.
        static const bool started = [] {
            WSADATA data{};
            return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
        }();
        (void)started;
    }
    static bool Valid(TSocket s) { return s != INVALID_SOCKET; }
    static std::string LastError() { return "Winsock error " + std::to_string(::WSAGetLastError()); }
    static bool Ready(int fd, int timeoutMs)
    {
        WSAPOLLFD p{Sock(fd), POLLRDNORM, 0};
        return ::WSAPoll(&p, 1, timeoutMs) > 0;
    }
#else
    using TSocket = int;
    // Makes a send on a broken connection return an error where SIGPIPE would end the whole test
    // program.
    static constexpr int kNoSignal = MSG_NOSIGNAL;
    static void StartSockets() {}
    static bool Valid(TSocket s) { return s >= 0; }
    static std::string LastError() { return std::strerror(errno); }
    static bool Ready(int fd, int timeoutMs)
    {
        pollfd p{fd, POLLIN, 0};
        // Errors and hang-ups count as ready too, so the accept or receive that follows meets them
        // at once. A failed poll reads as a timeout.
        return ::poll(&p, 1, timeoutMs) > 0;
    }
#endif
    // On Windows -1 widens to INVALID_SOCKET, so a failed descriptor stays invalid through the
    // cast.
    static TSocket Sock(int fd) { return static_cast<TSocket>(fd); }
    static int OpenSocket()
    {
        StartSockets();
        const auto s = ::socket(AF_INET, SOCK_STREAM, 0);
        if (!Valid(s))
            return -1;
#ifndef _WIN32
        ::fcntl(s, F_SETFD, FD_CLOEXEC);
#endif
        return static_cast<int>(s);
    }
    static sockaddr_in Loopback(uint16_t port)
    {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons(port);
        return sa;
    }

    int listen_ = -1;
    uint16_t port_ = 0;
    std::vector<int> accepted_;
};

} // namespace orvn::test
