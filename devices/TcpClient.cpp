// The TCP channel's client: the connection is opened and read on a device
// reader thread of its own.
#include "devices/TcpClient.h"

#include <algorithm>
#include <cerrno>

#ifndef _WIN32
#include <arpa/inet.h>
#endif

#include "core/BrillTypes.h"

namespace orvn {

namespace {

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
    if (ReadsAsIPv4Number(host))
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
        [host, port, timeout, receive](int cancelFd) { return OpenTcpSocket(host, port, timeout, receive, cancelFd); },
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
