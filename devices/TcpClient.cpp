// The TCP channel's client: the connection is opened and read on a device
// reader thread of its own.
#include "devices/TcpClient.h"

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "core/BrillTypes.h"

namespace orvn {

TTcpClient::~TTcpClient() { Close(); }

void TTcpClient::Connect(std::function<void(const std::string& error)> done)
{
    // An earlier connection is shut down first, so one client holds at most one reader.
    Close();
    TDeviceReader::TOptions options;
    options.Socket = true;
    // A size of 0 or below becomes 1 before the cast; a negative one would otherwise turn into a
    // huge size_t.
    options.ChunkSize = static_cast<size_t>(std::max<int32_t>(ReceiveBufferSize, 1));
    options.BurstIdleMs = kBurstIdleMs;
    options.PieceSize = kPieceSize;
    options.BufferCap = std::max<size_t>(4 * kPieceSize, options.ChunkSize);
    // The lambda gets copies and not this, so later changes to the fields do not reach the opening
    // thread.
    const std::string host = Address;
    const int32_t port = Port;
    const int32_t timeout = Timeout;
    const int32_t receive = ReceiveBufferSize;
    const bool nameAllowed = NameAllowed;
    reader_ = std::make_unique<TDeviceReader>();
    reader_->StartOpening(
        [host, port, timeout, receive, nameAllowed](int cancelFd) {
            // Resolved once, here; only what the gate let through is connected to.
            using Clock = std::chrono::steady_clock;
            // The deadline is taken before the gate, so lookup and connect share one time-out: of
            // 1000 ms, a lookup of 300 leaves 700 to connect. A spent time-out still passes on 1
            // ms.
            const auto until = Clock::now() + std::chrono::milliseconds(std::max(timeout, 0));
            const std::string target = host + ":" + std::to_string(port);
            const TGateResult gate = PassGate(host, static_cast<uint16_t>(port), nameAllowed, timeout);
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            return OpenTcpSocket(target, gate, static_cast<int32_t>(std::max<int64_t>(left, 1)), receive,
                                 cancelFd);
        },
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
        // The shutdown comes before the reader is freed; a second Close finds no reader and does
        // nothing.
        reader_->StopAndShutdown();
        reader_.reset();
    }
}

} // namespace orvn
