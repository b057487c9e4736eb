// BlueZ RFCOMM sockets.
#include "devices/BluetoothImpl.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace orvn {

namespace {

// The kernel's RFCOMM address (declared here so that the build needs no
// Bluetooth library): the device address least significant byte first.
constexpr int kBTProtoRFCOMM = 3;
struct TSockAddrRC {
    sa_family_t rc_family;
    uint8_t rc_bdaddr[6];
    uint8_t rc_channel;
};

} // namespace

namespace bt {

// cancel is a descriptor that becomes readable.
int OpenRFCOMM(const std::string& addressText, int32_t channel, int32_t timeoutMs, int cancelFd)
{
    const std::string prefix = "Could not connect to `" + addressText + "` Channel `" + std::to_string(channel) + "`";
    const uint64_t address = StringToBTAddress(addressText);
    // RFCOMM channels are 1..30; the address 0 is "any device".
    if (address == 0 || channel < 1 || channel > 30)
        throw Exception(prefix + " - Error at Connect: " + std::to_string(EINVAL));

    // Non-blocking from the start, so that connect returns at once and the poll below can apply
    // the time-out and the cancel.
    int fd = ::socket(AF_BLUETOOTH, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, kBTProtoRFCOMM);
    if (fd < 0)
        throw Exception(prefix + " - Error at Socket: " + std::to_string(errno));
    // The error comes in by value: close may overwrite errno before the text is built.
    auto fail = [&](int error) {
        ::close(fd);
        throw Exception(prefix + " - Error at Connect: " + std::to_string(error));
    };

    TSockAddrRC sa{};
    sa.rc_family = AF_BLUETOOTH;
    // Byte 0 takes the lowest 8 bits: the address 0x001122334455 is stored as 55 44 33 22 11 00.
    for (int i = 0; i < 6; ++i)
        sa.rc_bdaddr[i] = static_cast<uint8_t>(address >> (8 * i));
    sa.rc_channel = static_cast<uint8_t>(channel);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
        // An interrupted connect carries on in the kernel, so EINTR is waited for just like
        // EINPROGRESS; calling connect again would be wrong.
        if (errno != EINPROGRESS && errno != EINTR)
            fail(errno);
        // The connect completes here, within the time-out: the caller gets a
        // standing channel or an error, never a half-open one.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (true) {
            // Worked out anew on each pass, so interrupted polls do not stretch the time-out. With
            // a timeoutMs of 0 or less, a connect that is not done at once fails with ETIMEDOUT.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                fail(ETIMEDOUT);
            // poll skips a negative descriptor and leaves its revents 0, so a cancelFd of -1 means
            // that there is no cancel.
            pollfd p[2] = {{fd, POLLOUT, 0}, {cancelFd, POLLIN, 0}};
            int ready = ::poll(p, 2, static_cast<int>(left.count()));
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready < 0)
                fail(errno);
            if (ready == 0)
                fail(ETIMEDOUT);
            // Looked at before the socket's own result: when both are ready, the cancel wins and
            // the socket is closed.
            if (p[1].revents)
                fail(ECANCELED);
            break;
        }
        // A failed connect wakes the poll too. Only SO_ERROR tells success (0) from failure, for
        // example ECONNREFUSED.
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
            fail(errno);
        if (error != 0)
            fail(error);
    }
    return fd;
}

std::shared_ptr<void> KeepSockets(const TBTDevice&) { return nullptr; }

void MakeBlocking(int fd, int32_t sendTimeoutMs)
{
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
        (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    timeval tv{};
    tv.tv_sec = sendTimeoutMs / 1000;
    tv.tv_usec = (sendTimeoutMs % 1000) * 1000;
    if (sendTimeoutMs > 0)
        (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

size_t SendSome(int fd, const uint8_t* data, size_t count, int& error)
{
    while (true) {
        const ssize_t n = ::send(fd, data, count, MSG_NOSIGNAL);
        if (n > 0)
            return static_cast<size_t>(n);
        if (n < 0 && errno == EINTR)
            continue;
        // EAGAIN here is the send time-out.
        error = n < 0 ? errno : EIO;
        return 0;
    }
}

} // namespace bt

} // namespace orvn
