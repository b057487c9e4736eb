// TCP over POSIX sockets.
#include "devices/TcpClient.h"

#include <algorithm>
#include <cerrno>
#include <chrono>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/BrillTypes.h"

namespace orvn {

namespace {

using Clock = std::chrono::steady_clock;

// One address of the name: a connected socket, or -1 with error set.
int TryConnect(const addrinfo& ai, int32_t receiveBuffer, Clock::time_point until, int cancelFd, int& error)
{
    int fd = ::socket(ai.ai_family, ai.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai.ai_protocol);
    if (fd < 0) {
        error = errno;
        return -1;
    }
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
    if (errno != EINPROGRESS && errno != EINTR)
        return fail(errno);
    while (true) {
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
        if (p[1].revents)
            return fail(ECANCELED);
        break;
    }
    int soError = 0;
    socklen_t length = sizeof soError;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &length) != 0)
        return fail(errno);
    if (soError != 0)
        return fail(soError);
    return fd;
}

int OpenTcp(const std::string& host, int32_t port, int32_t timeoutMs, int32_t receiveBuffer, int cancelFd)
{
    const std::string prefix = "Could not connect to `" + host + ":" + std::to_string(port) + "` - Error: ";
    const auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
    addrinfo* list = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
    if (rc != 0)
        throw Exception(prefix + std::to_string(rc == EAI_SYSTEM ? errno : rc));
    int error = ECONNREFUSED;
    int fd = -1;
    // Each address of the name in turn, all within the one time-out.
    for (addrinfo* ai = list; ai && fd < 0; ai = ai->ai_next) {
        fd = TryConnect(*ai, receiveBuffer, until, cancelFd, error);
        if (error == ECANCELED || error == ETIMEDOUT)
            break;
    }
    ::freeaddrinfo(list);
    if (fd < 0)
        throw Exception(prefix + std::to_string(error));
    return fd;
}

bool HostCharacter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

} // namespace

bool IsBareHost(const std::string& host)
{
    if (host.empty() || host.size() > 253)
        return false;
    in6_addr v6{};
    if (host.find(':') != std::string::npos)
        return ::inet_pton(AF_INET6, host.c_str(), &v6) == 1;
    // The resolver also reads "010.1", "0x7f.1" or "2130706433" as IPv4
    // addresses, other than they look: only the plain dotted form is one.
    in_addr v4{};
    if (::inet_aton(host.c_str(), &v4) != 0)
        return ::inet_pton(AF_INET, host.c_str(), &v4) == 1;
    // A name may not start with "-" (it would read as an option to tools) nor be only dots.
    if (host.front() == '-' || host.find_first_not_of('.') == std::string::npos)
        return false;
    return std::all_of(host.begin(), host.end(), HostCharacter);
}

TTcpClient::~TTcpClient() { Close(); }

void TTcpClient::Connect(std::function<void(const std::string& error)> done)
{
    Close();
    TDeviceReader::TOptions options;
    options.Socket = true;
    options.ChunkSize = static_cast<size_t>(std::max<int32_t>(ReceiveBufferSize, 1));
    options.BurstIdleMs = kBurstIdleMs;
    options.PieceSize = kPieceSize;
    options.BufferCap = std::max<size_t>(4 * kPieceSize, options.ChunkSize);
    const std::string host = Address;
    const int32_t port = Port;
    const int32_t timeout = Timeout;
    const int32_t receive = ReceiveBufferSize;
    reader_ = std::make_unique<TDeviceReader>();
    reader_->StartOpening(
        [host, port, timeout, receive](int cancelFd) { return OpenTcp(host, port, timeout, receive, cancelFd); },
        std::move(done), options, OnReadData);
}

int32_t TTcpClient::SendData(const std::string& data, size_t length)
{
    if (!reader_)
        return ENOTCONN;
    if (!reader_->Write(data.data(), std::min(length, data.size())))
        return errno != 0 ? errno : EIO;
    return 0;
}

std::string TTcpClient::ReadData() { return reader_ ? reader_->Take() : std::string(); }

bool TTcpClient::RemoteClosed() const { return reader_ && reader_->Ended(); }

int TTcpClient::WriteError() const { return reader_ ? reader_->WriteError() : 0; }

bool TTcpClient::Connected() const { return reader_ && reader_->Fd() >= 0; }

void TTcpClient::Close()
{
    if (reader_) {
        reader_->StopAndShutdown();
        reader_.reset();
    }
}

} // namespace orvn
