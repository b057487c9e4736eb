// BlueZ RFCOMM sockets.
#include "devices/Bluetooth.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/MainThread.h"
#include "core/StackThread.h"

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

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

} // namespace

uint64_t StringToBTAddress(const std::string& text)
{
    uint64_t address = 0;
    size_t at = 0;
    for (int part = 0; part < 6; ++part) {
        if (part > 0) {
            if (at >= text.size() || text[at] != ':')
                return 0;
            ++at;
        }
        int value = 0;
        size_t digits = 0;
        while (at < text.size() && HexDigit(text[at]) >= 0 && digits < 2) {
            value = value * 16 + HexDigit(text[at]);
            ++at;
            ++digits;
        }
        if (digits == 0)
            return 0;
        address = address << 8 | static_cast<uint64_t>(value);
    }
    return at == text.size() ? address : 0;
}

std::string BTAddressToString(const uint8_t bytes[6])
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (int i = 5; i >= 0; --i) {
        out += hex[bytes[i] >> 4];
        out += hex[bytes[i] & 0x0F];
        if (i > 0)
            out += ':';
    }
    return out;
}

std::string BtAddressFormatToColons(const std::string& address)
{
    std::string out = address;
    for (char& c : out) {
        if (c == '-')
            c = ':';
    }
    return out;
}

// ---------------------------------------------------------------- the device

struct TBTDevice::TState {
    int Fd = -1;
    int WakeFd = -1;
    std::mutex Lock; // guards Buffer
    std::string Buffer;
    std::atomic<bool> Alive{false};
    std::atomic<bool> Posted{false};
    std::atomic<bool> RemoteClosed{false};
    std::function<void()> Callback;
    StackThread Reader;
};

TBTDevice::TBTDevice() : state_(std::make_shared<TState>()) {}

TBTDevice::~TBTDevice()
{
    try {
        Close();
    } catch (...) {
        // Closing in a destructor reports nothing.
    }
}

bool TBTDevice::Connected() const { return state_->Fd >= 0; }

bool TBTDevice::RemoteClosed() const { return state_->RemoteClosed.load(); }

void TBTDevice::Connect()
{
    const std::string prefix = "Could not connect to `" + Address + "` Channel `" + std::to_string(Channel) + "`";
    if (Connected())
        Close();

    const uint64_t address = StringToBTAddress(Address);
    // RFCOMM channels are 1..30; the address 0 is "any device".
    if (address == 0 || Channel < 1 || Channel > 30)
        throw Exception(prefix + " - Error at Connect: " + std::to_string(EINVAL));

    int fd = ::socket(AF_BLUETOOTH, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, kBTProtoRFCOMM);
    if (fd < 0)
        throw Exception(prefix + " - Error at Socket: " + std::to_string(errno));
    auto fail = [&](int error) {
        ::close(fd);
        throw Exception(prefix + " - Error at Connect: " + std::to_string(error));
    };

    TSockAddrRC sa{};
    sa.rc_family = AF_BLUETOOTH;
    for (int i = 0; i < 6; ++i)
        sa.rc_bdaddr[i] = static_cast<uint8_t>(address >> (8 * i));
    sa.rc_channel = static_cast<uint8_t>(Channel);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
        if (errno != EINPROGRESS && errno != EINTR)
            fail(errno);
        // The connect completes here, within the time-out: the caller gets a
        // standing channel or an error, never a half-open one.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ConnectTimeout);
        while (true) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                fail(ETIMEDOUT);
            pollfd p{fd, POLLOUT, 0};
            int ready = ::poll(&p, 1, static_cast<int>(left.count()));
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready < 0)
                fail(errno);
            if (ready == 0)
                fail(ETIMEDOUT);
            break;
        }
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
            fail(errno);
        if (error != 0)
            fail(error);
    }
    Attach(fd);
}

void TBTDevice::Attach(int fd)
{
    if (Connected())
        Close();
    TState& s = *state_;
    // Sends block, bounded by SendTimeout.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
        (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    timeval tv{};
    tv.tv_sec = SendTimeout / 1000;
    tv.tv_usec = (SendTimeout % 1000) * 1000;
    if (SendTimeout > 0)
        (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    s.Fd = fd;
    s.RemoteClosed = false;
    {
        std::lock_guard<std::mutex> guard(s.Lock);
        s.Buffer.clear();
    }
    if (OnReadData) {
        try {
            StartReader();
        } catch (...) {
            Close();
            throw;
        }
    }
}

void TBTDevice::StartReader()
{
    std::shared_ptr<TState> s = state_;
    s->WakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (s->WakeFd < 0)
        throw Exception("Could not read from `" + Address + "`: " + std::to_string(errno));
    s->Callback = OnReadData;
    s->Alive = true;
    s->Posted = false;
    const size_t size = ReceiveBufferSize > 0 ? static_cast<size_t>(std::min<int32_t>(ReceiveBufferSize, 1 << 20)) : 1024;
    const int wait = Timeout < 0 ? -1 : Timeout;
    std::weak_ptr<TState> weak = s;
    s->Reader = StackThread([s, weak, size, wait] {
        std::vector<char> chunk(size);
        while (true) {
            pollfd fds[2] = {{s->Fd, POLLIN, 0}, {s->WakeFd, POLLIN, 0}};
            int n = ::poll(fds, 2, wait);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 || fds[1].revents)
                break;
            if (n == 0 || !(fds[0].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            ssize_t got = ::recv(s->Fd, chunk.data(), chunk.size(), MSG_DONTWAIT);
            if (got < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
            if (got <= 0) {
                // The remote side closed: stop reading rather than spin on the socket.
                s->RemoteClosed = true;
                break;
            }
            {
                std::lock_guard<std::mutex> guard(s->Lock);
                s->Buffer.append(chunk.data(), static_cast<size_t>(got));
            }
            if (!s->Posted.exchange(true)) {
                try {
                    GetMainThread().Post([weak] {
                        std::shared_ptr<TState> state = weak.lock();
                        if (!state)
                            return;
                        state->Posted = false;
                        if (state->Alive && state->Callback)
                            state->Callback();
                    });
                } catch (...) {
                    s->Posted = false;
                }
            }
        }
    });
}

int32_t TBTDevice::SendBytes(const void* data, size_t count)
{
    const int fd = state_->Fd;
    if (fd < 0)
        throw Exception("Bluetooth comm is not open.");
    const auto* bytes = static_cast<const uint8_t*>(data);
    size_t done = 0;
    while (done < count) {
        ssize_t n = ::send(fd, bytes + done, count - done, MSG_NOSIGNAL);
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
    std::string out;
    std::lock_guard<std::mutex> guard(state_->Lock);
    out.swap(state_->Buffer);
    return out;
}

void TBTDevice::Close()
{
    TState& s = *state_;
    s.Alive = false;
    if (s.WakeFd >= 0) {
        uint64_t one = 1;
        (void)!::write(s.WakeFd, &one, sizeof one);
    }
    if (s.Reader.Joinable() && !s.Reader.IsCurrent())
        s.Reader.Join();
    if (s.WakeFd >= 0) {
        ::close(s.WakeFd);
        s.WakeFd = -1;
    }
    if (s.Fd >= 0) {
        ::close(s.Fd);
        s.Fd = -1;
    }
}

} // namespace orvn
