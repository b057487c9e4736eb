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

// One address of the name: a connected socket, or -1 with error set.
int TryConnect(const addrinfo& ai, int32_t receiveBuffer, Clock::time_point until, int cancelFd, int& error)
{
    // Non-blocking, so connect returns at once and the wait below can also watch cancelFd; the
    // socket is still non-blocking when handed back.
    int fd = ::socket(ai.ai_family, ai.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai.ai_protocol);
    if (fd < 0) {
        error = errno;
        return -1;
    }
    // The code is passed by value, so an errno read by the caller is saved before close can
    // overwrite it.
    auto fail = [&](int code) {
        error = code;
        ::close(fd);
        return -1;
    };
    // Set before the connect: the window scale is agreed in the handshake.
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    int one = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd, ai.ai_addr, ai.ai_addrlen) == 0)
        return fd;
    // An interrupted connect carries on in the background, so EINTR is waited out just like
    // EINPROGRESS.
    if (errno != EINPROGRESS && errno != EINTR)
        return fail(errno);
    while (true) {
        // Worked out again on each pass, so signals that interrupt poll can't stretch the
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
        // Looked at before the socket's own result: a cancel wins even when the connect finished
        // in the same poll.
        if (p[1].revents)
            return fail(ECANCELED);
        break;
    }
    // A socket also turns writable when its connect failed; only SO_ERROR tells the two apart.
    int soError = 0;
    socklen_t length = sizeof soError;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &length) != 0)
        return fail(errno);
    if (soError != 0)
        return fail(soError);
    return fd;
}

} // namespace

int OpenTcpSocket(const std::string& host, int32_t port, int32_t timeoutMs, int32_t receiveBuffer, int cancelFd)
{
    const std::string prefix = "Could not connect to `" + host + ":" + std::to_string(port) + "` - Error: ";
    // Fixed before the name lookup, so the lookup uses up part of it: with 1000 ms and a lookup of
    // 300 ms, about 700 ms remain for all addresses together.
    const auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
    addrinfo* list = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
    // EAI_SYSTEM only says that the cause is in errno; other lookup codes are reported as they
    // are.
    if (rc != 0)
        throw Exception(prefix + std::to_string(rc == EAI_SYSTEM ? errno : rc));
    int error = ECONNREFUSED;
    int fd = -1;
    // Each address of the name in turn, all within the one time-out.
    for (addrinfo* ai = list; ai && fd < 0; ai = ai->ai_next) {
        fd = TryConnect(*ai, receiveBuffer, until, cancelFd, error);
        // A cancel or a spent deadline would stop the remaining addresses too, while an error such
        // as ECONNREFUSED moves on to the next one.
        if (error == ECANCELED || error == ETIMEDOUT)
            break;
    }
    ::freeaddrinfo(list);
    if (fd < 0)
        throw Exception(prefix + std::to_string(error));
    return fd;
}

// inet_aton takes short and non-decimal forms: "127.1" gives true here, and IsBareHost then
// refuses it because inet_pton accepts only the full dotted form.
bool ReadsAsIPv4Number(const std::string& host)
{
    in_addr v4{};
    return ::inet_aton(host.c_str(), &v4) != 0;
}

} // namespace orvn
