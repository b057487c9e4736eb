// Serial ports in this build: none opens yet.
#include "devices/LazSerial.h"

#include "core/BrillTypes.h"

namespace orvn {

namespace {

const char* const kNoSerialPorts = "Serial ports are not available in this build yet.";

} // namespace

TLazSerial::TLazSerial() = default;

TLazSerial::~TLazSerial() = default;

bool TLazSerial::Active() const { return false; }

bool TLazSerial::HungUp() const { return hungUp_; }

int TLazSerial::Handle() const { return fd_; }

void TLazSerial::Open()
{
    throw Exception(kNoSerialPorts);
}

void TLazSerial::Close() { reader_.reset(); }

void TLazSerial::WriteBuffer(const void*, size_t)
{
    throw Exception(kNoSerialPorts);
}

void TLazSerial::WriteData(const std::string& data)
{
    WriteBuffer(data.data(), data.size());
}

std::string TLazSerial::ReadData() { return {}; }

bool TLazSerial::SetRTS(bool) { return false; }

bool TLazSerial::SetDTR(bool) { return false; }

bool TLazSerial::GetCTS() { return false; }

bool TLazSerial::GetDSR() { return false; }

} // namespace orvn
