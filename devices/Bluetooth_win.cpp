// Bluetooth in this build: no device is listed and no channel opens yet.
#include "devices/Bluetooth.h"

#include "core/BrillTypes.h"

namespace orvn {

namespace {

const char* const kNoBluetooth = "Bluetooth is not available in this build yet.";

} // namespace

std::function<int(const std::string& address, int32_t channel, int cancelFd)> TBTDevice::OpenSocket;

TBTDevice::TBTDevice() = default;

TBTDevice::~TBTDevice() = default;

bool TBTDevice::Connected() const { return false; }

bool TBTDevice::RemoteClosed() const { return false; }

void TBTDevice::Connect()
{
    throw Exception(kNoBluetooth);
}

void TBTDevice::ConnectAsync(std::function<void(const std::string& error)> done)
{
    Close();
    if (!OnReadData)
        throw Exception("Bluetooth comm is not open.");
    reader_ = std::make_unique<TDeviceReader>();
    reader_->StartOpening([](int) -> int { throw Exception(kNoBluetooth); }, std::move(done), {}, OnReadData);
}

void TBTDevice::Attach(int)
{
    throw Exception(kNoBluetooth);
}

int32_t TBTDevice::SendBytes(const void*, size_t)
{
    throw Exception("Bluetooth comm is not open.");
}

int32_t TBTDevice::SendBytes(const ByteArray& bytes)
{
    return SendBytes(bytes.data(), bytes.size());
}

int32_t TBTDevice::SendData(const std::string& data)
{
    return SendBytes(data.data(), data.size());
}

std::string TBTDevice::ReadData() { return {}; }

int TBTDevice::WriteError() const { return 0; }

void TBTDevice::Close() { reader_.reset(); }

TJSONObject TBTDeviceManager::GetDevices()
{
    return TJSONObject::array();
}

} // namespace orvn
