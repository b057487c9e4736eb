// Bluetooth addresses, device information and the life cycle of a
// connection; the sockets themselves are the siblings'.
#include "devices/Bluetooth.h"

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "devices/BluetoothImpl.h"
#include "devices/DeviceReaderState.h"

#include "core/AsciiCase.h"

namespace orvn {

namespace {

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c = AsciiLowerChar(c);
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

constexpr int32_t kMaxBTReceiveBufferSize = 64 * 1024;

TDeviceReader::TOptions ReaderOptions(int32_t receiveBufferSize)
{
    TDeviceReader::TOptions options;
    options.Socket = true;
    options.ChunkSize = static_cast<size_t>(std::clamp<int32_t>(receiveBufferSize, 1, kMaxBTReceiveBufferSize));
    return options;
}

} // namespace

// Zero doubles as the failure answer, so the all-zero address counts as invalid too. Example:
// "00:00:00:00:01:02" gives 0x0102, which is 258.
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
        // Stops after two digits, so a third one meets the colon test of the next part, or the end
        // test below, and fails there.
        while (at < text.size() && HexDigit(text[at]) >= 0 && digits < 2) {
            value = value * 16 + HexDigit(text[at]);
            ++at;
            ++digits;
        }
        // Exactly two digits a byte: one text, one address.
        if (digits != 2)
            return 0;
        address = address << 8 | static_cast<uint64_t>(value);
    }
    return at == text.size() ? address : 0;
}

std::string BTAddressToString(const uint8_t bytes[6])
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    // Walks from the last byte down, as the first is the least significant: bytes 02 01 00 00 00
    // 00 give "00:00:00:00:01:02".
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
    // Changes separators only and checks nothing; StringToBTAddress, which refuses "-", does the
    // validation.
    std::string out = address;
    for (char& c : out) {
        if (c == '-')
            c = ':';
    }
    return out;
}

// ---------------------------------------------------------------- the device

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

bool TBTDevice::Connected() const { return reader_ ? reader_->Fd() >= 0 : fd_ >= 0; }

bool TBTDevice::RemoteClosed() const { return reader_ ? reader_->Ended() : false; }

void TBTDevice::Connect()
{
    // Also a reader left from a connect that failed goes first.
    Close();
    const auto keep = bt::KeepSockets(*this);
    Attach(bt::OpenRFCOMM(Address, Channel, ConnectTimeout, -1));
}

void TBTDevice::ConnectAsync(std::function<void(const std::string& error)> done)
{
    Close();
    if (!OnReadData)
        throw Exception("Bluetooth comm is not open.");
    keep_ = bt::KeepSockets(*this);
    const std::string address = Address;
    const int32_t channel = Channel;
    const int32_t timeout = ConnectTimeout;
    auto open = OpenSocket;
    reader_ = std::make_unique<TDeviceReader>();
    reader_->StartOpening(
        [address, channel, timeout, open](int cancel) {
            return open ? open(address, channel, cancel) : bt::OpenRFCOMM(address, channel, timeout, cancel);
        },
        std::move(done), ReaderOptions(ReceiveBufferSize), OnReadData);
}

void TBTDevice::Attach(int fd)
{
    Close();
    try {
        keep_ = bt::KeepSockets(*this);
    } catch (...) {
        device_reader::CloseSocket(fd);
        throw;
    }
    if (OnReadData) {
        reader_ = std::make_unique<TDeviceReader>();
        reader_->Start(fd, ReaderOptions(ReceiveBufferSize), OnReadData);
        return;
    }
    // Sends block, bounded by SendTimeout.
    bt::MakeBlocking(fd, SendTimeout);
    fd_ = fd;
}

int32_t TBTDevice::SendBytes(const void* data, size_t count)
{
    if (!Connected())
        throw Exception("Bluetooth comm is not open.");
    if (reader_) {
        if (!reader_->Write(data, count))
            throw Exception("Error at Send: " + std::to_string(errno));
        return 0;
    }
    // A stream socket may take part of a send: the rest follows where it stopped.
    const auto* bytes = static_cast<const uint8_t*>(data);
    size_t done = 0;
    while (done < count) {
        int error = 0;
        const size_t n = bt::SendSome(fd_, bytes + done, count - done, error);
        if (n == 0)
            throw Exception("Error at Send: " + std::to_string(error));
        done += n;
    }
    return 0;
}

int32_t TBTDevice::SendBytes(const ByteArray& bytes) { return SendBytes(bytes.data(), bytes.size()); }

int32_t TBTDevice::SendData(const std::string& data) { return SendBytes(data.data(), data.size()); }

std::string TBTDevice::ReadData() { return reader_ ? reader_->Take() : std::string(); }

int TBTDevice::WriteError() const { return reader_ ? reader_->WriteError() : 0; }

void TBTDevice::Close()
{
    if (reader_) {
        reader_->StopAndShutdown();
        reader_.reset();
    }
    if (fd_ >= 0) {
        // Sending ends and unread input goes first: a close with input
        // pending resets the connection, and the peer could lose what it
        // had not read yet.
        device_reader::ShutdownSending(fd_);
        device_reader::CloseSocket(fd_);
        fd_ = -1;
    }
    keep_.reset();
}

TJSONObject TBTDeviceInfo::ToJSON() const
{
    TJSONObject object = TJSONObject::object();
    TNullableJSON::Add(object, "name", Name);
    TNullableJSON::Add(object, "address", Address);
    TNullableJSON::Add(object, "class", ClassOfDevice);
    TNullableJSON::Add(object, "connected", Connected);
    TNullableJSON::Add(object, "remembered", Remembered);
    TNullableJSON::Add(object, "authenticated", Authenticated);
    return object;
}

} // namespace orvn
