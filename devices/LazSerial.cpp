// What a serial port does the same way on every platform; opening, the
// device's own reads and writes and the modem lines are in the siblings.
#include "devices/LazSerial.h"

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
