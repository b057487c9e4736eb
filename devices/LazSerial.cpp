// What a serial port does the same way on every platform: the checks before
// opening, the life cycle and the hand-over to a reader thread. Opening the
// device, its own reads and writes and the modem lines are in the siblings.
#include "devices/LazSerial.h"

#include <cerrno>

#include "core/BrillTypes.h"

namespace orvn {

TLazSerial::TLazSerial() = default;

TLazSerial::~TLazSerial()
{
    try {
        Close();
    } catch (...) {
        // Closing in a destructor reports nothing.
    }
}

bool TLazSerial::Active() const { return Handle() >= 0; }

bool TLazSerial::HungUp() const { return reader_ ? reader_->Ended() : hungUp_; }

int TLazSerial::Handle() const { return reader_ ? reader_->Fd() : fd_; }

void TLazSerial::Open()
{
    if (Active())
        throw Exception("The port " + Device + " is already open");
    if (Device.empty())
        throw Exception("No serial port given");
    if (BaudRate <= 0)
        throw Exception("Invalid baud rate for " + Device);
    Adopt(OpenPort());
}

void TLazSerial::Close()
{
    if (reader_) {
        const int fd = reader_->Fd();
        if (fd >= 0)
            ReleasePort(fd);
        reader_->Stop();
        reader_.reset();
    }
    if (fd_ >= 0) {
        ReleasePort(fd_);
        ClosePort(fd_);
        fd_ = -1;
    }
}

void TLazSerial::WriteBuffer(const void* data, size_t count)
{
    if (reader_) {
        if (!reader_->Write(data, count))
            throw Exception("Could not write to port " + Device + ": " + ErrorText(errno));
        return;
    }
    if (fd_ < 0)
        throw Exception("The port " + Device + " is not open");
    WritePort(data, count);
}

std::string TLazSerial::ReadData()
{
    if (reader_)
        return reader_->Take();
    // Without a reader thread the port is read here, as far as it has data.
    return fd_ >= 0 ? ReadPort() : std::string();
}

void TLazSerial::WriteData(const std::string& data) { WriteBuffer(data.data(), data.size()); }

void TLazSerial::Adopt(int fd)
{
    hungUp_ = false;
    if (!OnRxData) {
        fd_ = fd;
        return;
    }
    reader_ = std::make_unique<TDeviceReader>();
    TDeviceReader::TOptions options;
    options.ChunkSize = 4096;
    // Reads start again after what is held was taken: the device waits meanwhile.
    options.BufferCap = 256 * 1024;
    reader_->Start(fd, options, OnRxData);
}

} // namespace orvn
