#include "printing/jobs/PrinterSocket.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace orvn {

using Clock = std::chrono::steady_clock;

int AddressLookupError(int rc, int savedError, std::string& text)
{
    // Lookup codes have their own numbering, except EAI_SYSTEM, which means the cause is in errno.
    // The caller passes errno in as savedError because later calls may overwrite it.
    text = rc == EAI_SYSTEM ? std::strerror(savedError) : ::gai_strerror(rc);
    return rc == EAI_SYSTEM ? savedError : rc;
}

int ConnectionRefusedError()
{
    return ECONNREFUSED;
}

TPrinterSocket::~TPrinterSocket()
{
    Close();
}

void TPrinterSocket::Close()
{
    if (socket_ >= 0)
        ::close(static_cast<int>(socket_));
    socket_ = -1;
}

void TPrinterSocket::Send(const uint8_t* data, size_t count, int timeoutMs, Clock::time_point deadline)
{
    const int fd = static_cast<int>(socket_);
    size_t done = 0;
    while (done < count) {
        // A printer that closed the connection must not end the agent by SIGPIPE.
        ssize_t n = ::send(fd, data + done, count - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            throw SocketError(errno, std::strerror(errno));
        // Reached when the socket takes no more bytes. The wait is the smaller of the stall limit
        // and the time left: with timeoutMs 5000 and 1200 ms left, poll gets 1200.
        const int left = RemainingMs(deadline);
        if (left == 0)
            throw SocketError(ETIMEDOUT, std::strerror(ETIMEDOUT));
        pollfd p{fd, POLLOUT, 0};
        int ready = ::poll(&p, 1, std::min(timeoutMs, left));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            throw SocketError(errno, std::strerror(errno));
        if (ready == 0)
            throw SocketError(ETIMEDOUT, std::strerror(ETIMEDOUT));
    }
}

// Closing with unread input can reset the connection and lose data the printer has not read yet.
// So replies are read and dropped until the printer closes, an error occurs or lingerMs runs out.
void TPrinterSocket::Finish(int lingerMs)
{
    if (socket_ < 0)
        return;
    const int fd = static_cast<int>(socket_);
    ::shutdown(fd, SHUT_WR);
    const auto until = Clock::now() + std::chrono::milliseconds(lingerMs);
    char sink[4096];
    while (true) {
        int left = RemainingMs(until);
        if (left == 0)
            break;
        pollfd p{fd, POLLIN, 0};
        int ready = ::poll(&p, 1, left);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        ssize_t got = ::recv(fd, sink, sizeof sink, 0);
        if (got > 0)
            continue;
        if (got < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        break;
    }
    Close();
}

int TPrinterSocket::TryConnect(const TGateAddress& address, int timeoutMs)
{
    const auto* sa = reinterpret_cast<const sockaddr*>(address.SockAddr.data());
    int fd = ::socket(sa->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0)
        return errno;
    int error = 0;
    if (::connect(fd, sa, static_cast<socklen_t>(address.SockAddr.size())) != 0) {
        error = errno;
        if (error == EINPROGRESS || error == EINTR) {
            const auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
            while (true) {
                pollfd p{fd, POLLOUT, 0};
                int ready = ::poll(&p, 1, RemainingMs(until));
                if (ready < 0 && errno == EINTR)
                    continue;
                if (ready < 0) {
                    error = errno;
                } else if (ready == 0) {
                    error = ETIMEDOUT;
                } else {
                    socklen_t length = sizeof error;
                    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
                        error = errno;
                }
                break;
            }
        }
    }
    if (error != 0) {
        ::close(fd);
        return error;
    }
    socket_ = fd;
    return 0;
}

} // namespace orvn
