// TCP over POSIX sockets.
#include "devices/TcpClient.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "core/BrillTypes.h"

namespace orvn {

namespace {

using Clock = std::chrono::steady_clock;

// One address: a connected socket, or -1 with error set.
int TryConnect(const TGateAddress& a, int32_t receiveBuffer, Clock::time_point until, int cancelFd, int& error)
{
    const auto* address = reinterpret_cast<const sockaddr*>(a.SockAddr.data());
    // Non-blocking, so that connect returns at once and the wait below can also watch cancelFd.
    int fd = ::socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
    if (fd < 0) {
        error = errno;
        return -1;
    }
    // The code arrives by value, so an errno passed in is saved before close can overwrite it.
    auto fail = [&](int code) {
        error = code;
        ::close(fd);
        return -1;
    };
    // Set before the connect: the window scale is agreed in the handshake.
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    int one = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd, address, static_cast<socklen_t>(a.SockAddr.size())) == 0)
        return fd;
    // After EINTR the connect goes on in the background just as after EINPROGRESS, so both go to
    // the wait and connect is not called again.
    if (errno != EINPROGRESS && errno != EINTR)
        return fail(errno);
    while (true) {
        // Worked out anew each round, so repeated signals cannot stretch the wait past the
        // deadline.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0)
            return fail(ETIMEDOUT);
        pollfd p[2] = {{fd, POLLOUT, 0}, {cancelFd, POLLIN, 0}};
        const int ready = ::poll(p, 2, static_cast<int>(left));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return fail(errno);
        if (ready == 0)
            return fail(ETIMEDOUT);
        // Checked before the socket's result: when both are ready, the cancel wins and the socket
        // is closed.
        if (p[1].revents)
            return fail(ECANCELED);
        break;
    }
    // A ready socket only says that the connect has finished; SO_ERROR says whether it succeeded.
    int soError = 0;
    socklen_t length = sizeof soError;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &length) != 0)
        return fail(errno);
    if (soError != 0)
        return fail(soError);
    return fd;
}

} // namespace

int OpenTcpSocket(const std::string& target, const TGateResult& gate, int32_t timeoutMs, int32_t receiveBuffer,
                  int cancelFd)
{
    const std::string prefix = "Could not connect to `" + target + "` - Error: ";
    if (gate.TimedOut)
        throw Exception(prefix + std::to_string(ETIMEDOUT));
    // EAI_SYSTEM only says that the reason is in errno, so the saved errno is reported in its
    // place.
    if (gate.Result != 0)
        throw Exception(prefix + std::to_string(gate.Result == EAI_SYSTEM ? gate.SavedError : gate.Result));
    const auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // Refused, as a closed port is: the page is not told which it was.
    int error = ECONNREFUSED;
    // With no allowed address the loop does not run, and fd stays -1 with the refused code.
    int fd = -1;
    // Each address in turn, all within the one time-out.
    for (const TGateAddress& a : gate.Allowed) {
        fd = TryConnect(a, receiveBuffer, until, cancelFd, error);
        // A refused or unreachable address moves on to the next one. A cancel or a time-out ends
        // the loop, as the deadline is shared. If all fail, the last error is the one raised.
        if (fd >= 0 || error == ECANCELED || error == ETIMEDOUT)
            break;
    }
    if (fd < 0)
        throw Exception(prefix + std::to_string(error));
    return fd;
}

} // namespace orvn
