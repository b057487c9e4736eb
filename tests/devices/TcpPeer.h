// A loopback TCP peer for the channel tests and benchmarks.
#pragma once

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace orvn::test {

// A listening socket on 127.0.0.1; Accept answers the peer's descriptor.
class TcpPeer {
public:
    // The backlog bounds how many finished connects may wait for Accept; a small one lets a test
    // fill the queue with connects it never accepts.
    explicit TcpPeer(int backlog = 8)
    {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The port stays 0, so bind picks a free one and getsockname then writes it back into sa.
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof sa;
        if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
            ::listen(listen_, backlog) != 0 || ::getsockname(listen_, reinterpret_cast<sockaddr*>(&sa), &length) != 0)
            ADD_FAILURE() << "no loopback listener: " << std::strerror(errno);
        // The port is in network byte order: 9100 (0x238C) would read as 35875 (0x8C23) on a
        // little-endian machine.
        port_ = ntohs(sa.sin_port);
    }
    ~TcpPeer()
    {
        // Descriptors from Accept stay owned here; a caller that closes one itself would have its
        // number closed a second time.
        for (int fd : accepted_)
            ::close(fd);
        if (listen_ >= 0)
            ::close(listen_);
    }
    uint16_t Port() const { return port_; }
    int Listener() const { return listen_; }
    // The next connection within timeoutMs, or -1.
    int Accept(int timeoutMs = 5000)
    {
        pollfd p{listen_, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0)
            return -1;
        int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0)
            accepted_.push_back(fd);
        return fd;
    }
    static void Write(int fd, const std::string& bytes)
    {
        size_t done = 0;
        while (done < bytes.size()) {
            // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to
            // a closed connection into an error instead of a SIGPIPE that ends the process.
            ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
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
        char chunk[65536];
        if (eof)
            *eof = false;
        while (out.size() < count) {
            pollfd p{fd, POLLIN, 0};
            // The wait starts afresh for each chunk, so quietMs limits the gap between arrivals,
            // not the whole read. Running out of it leaves eof false.
            if (::poll(&p, 1, quietMs) <= 0)
                break;
            ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) {
                if (eof)
                    *eof = true;
                break;
            }
            // The whole chunk is kept, so the result can exceed count: asked for 5 with 8 waiting,
            // it returns 8.
            out.append(chunk, static_cast<size_t>(n));
        }
        return out;
    }

private:
    int listen_ = -1;
    uint16_t port_ = 0;
    std::vector<int> accepted_;
};

} // namespace orvn::test
