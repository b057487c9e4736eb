// BlueZ RFCOMM sockets.
#include "devices/Bluetooth.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace orvn {

namespace {

// The kernel's RFCOMM address (declared here so that the build needs no
// Bluetooth library): the device address least significant byte first.
constexpr int kBTProtoRFCOMM = 3;
// connect takes this struct by pointer and size, so the field order and widths have to match the
// kernel's: 2 bytes of family, 6 of address and 1 of channel, padded to 10.
struct TSockAddrRC {
    sa_family_t rc_family;
    uint8_t rc_bdaddr[6];
    uint8_t rc_channel;
};
constexpr int32_t kMaxBTReceiveBufferSize = 64 * 1024;

} // namespace

// ---------------------------------------------------------------- the device

namespace {

// A connected RFCOMM socket to address (as StringToBTAddress reads it) and
// channel, within timeoutMs; gives up early when cancelFd becomes readable.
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

TDeviceReader::TOptions ReaderOptions(int32_t receiveBufferSize)
{
    TDeviceReader::TOptions options;
    options.Socket = true;
    // A size of 0 or less becomes 1, and 100000 becomes 65536.
    options.ChunkSize = static_cast<size_t>(std::clamp<int32_t>(receiveBufferSize, 1, kMaxBTReceiveBufferSize));
    return options;
}

} // namespace

// When set, ConnectAsync opens its descriptor through this instead of OpenRFCOMM. It gets no
// time-out, and Connect does not use it.
std::function<int(const std::string& address, int32_t channel, int cancelFd)> TBTDevice::OpenSocket;

TBTDevice::TBTDevice() = default;

TBTDevice::~TBTDevice()
{
    try {
        Close();
    } catch (...) {
        // Closing in a destructor reports nothing.
    }
}

// The descriptor is held either by reader_ (when OnReadData was set) or directly in fd_; Attach
// fills just one of them.
bool TBTDevice::Connected() const { return reader_ ? reader_->Fd() >= 0 : fd_ >= 0; }

// Without a reader nothing watches the connection for its end, so the answer is then false.
bool TBTDevice::RemoteClosed() const { return reader_ ? reader_->Ended() : false; }

void TBTDevice::Connect()
{
    if (Connected())
        Close();
    // Blocks the caller for up to ConnectTimeout; the -1 means that nothing can cancel the wait.
    Attach(OpenRFCOMM(Address, Channel, ConnectTimeout, -1));
}

void TBTDevice::ConnectAsync(std::function<void(const std::string& error)> done)
{
    // Comes before the check, so an earlier connection is gone even when the call then throws.
    Close();
    if (!OnReadData)
        throw Exception("Bluetooth comm is not open.");
    // The opener works on copies, so later changes to the fields do not affect a connect that is
    // under way.
    const std::string address = Address;
    const int32_t channel = Channel;
    const int32_t timeout = ConnectTimeout;
    reader_ = std::make_unique<TDeviceReader>();
    auto open = OpenSocket;
    reader_->StartOpening(
        [address, channel, timeout, open](int cancelFd) {
            return open ? open(address, channel, cancelFd) : OpenRFCOMM(address, channel, timeout, cancelFd);
        },
        std::move(done), ReaderOptions(ReceiveBufferSize), OnReadData);
}

// Takes over fd. With OnReadData set, the reader gets it as it is; otherwise it is made blocking
// and kept for direct sends, and ReadData answers an empty string.
void TBTDevice::Attach(int fd)
{
    if (Connected())
        Close();
    if (OnReadData) {
        reader_ = std::make_unique<TDeviceReader>();
        reader_->Start(fd, ReaderOptions(ReceiveBufferSize), OnReadData);
        return;
    }
    // Sends block, bounded by SendTimeout.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
        (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    // 2500 ms become 2 s and 500000 us. With a SendTimeout of 0 or less the option is not set, and
    // a send may block without limit.
    timeval tv{};
    tv.tv_sec = SendTimeout / 1000;
    tv.tv_usec = (SendTimeout % 1000) * 1000;
    if (SendTimeout > 0)
        (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    fd_ = fd;
}

// Returns 0 on success, not the number of bytes; failures are thrown.
int32_t TBTDevice::SendBytes(const void* data, size_t count)
{
    if (!Connected())
        throw Exception("Bluetooth comm is not open.");
    if (reader_) {
        if (!reader_->Write(data, count))
            throw Exception("Error at Send: " + std::to_string(errno));
        return 0;
    }
    const auto* bytes = static_cast<const uint8_t*>(data);
    size_t done = 0;
    while (done < count) {
        // A stream socket may take only part of the data, so the loop goes on from done.
        // MSG_NOSIGNAL turns a send to a closed connection into EPIPE instead of a SIGPIPE that
        // could end the process.
        ssize_t n = ::send(fd_, bytes + done, count - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // EAGAIN here is the send time-out.
        throw Exception("Error at Send: " + std::to_string(n < 0 ? errno : EIO));
    }
    return 0;
}

int32_t TBTDevice::SendBytes(const ByteArray& bytes)
{
    return SendBytes(bytes.data(), bytes.size());
}

int32_t TBTDevice::SendData(const std::string& data)
{
    return SendBytes(data.data(), data.size());
}

std::string TBTDevice::ReadData()
{
    return reader_ ? reader_->Take() : std::string();
}

int TBTDevice::WriteError() const { return reader_ ? reader_->WriteError() : 0; }

// May be called again at any time: both holders are emptied, so a second call does nothing.
void TBTDevice::Close()
{
    if (reader_) {
        reader_->StopAndShutdown();
        reader_.reset();
    }
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

} // namespace orvn
