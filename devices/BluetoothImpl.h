// The platform's part of a Bluetooth connection (the siblings' bodies),
// for the shared life cycle in Bluetooth.cpp; not for use elsewhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "devices/Bluetooth.h"

namespace orvn::bt {

// A connected RFCOMM socket to address (as StringToBTAddress reads it) and
// channel within timeoutMs, left non-blocking; gives up once cancel (the
// device reader's cancelFd, -1 for none) is signalled. Raises Connect's
// error texts.
int OpenRFCOMM(const std::string& address, int32_t channel, int32_t timeoutMs, int cancel);
// What the platform keeps while a socket of device is open (nullptr when
// nothing); raises when the system's sockets cannot be started.
std::shared_ptr<void> KeepSockets(const TBTDevice& device);
// Makes sends on fd block, each for at most sendTimeoutMs (0: no limit).
void MakeBlocking(int fd, int32_t sendTimeoutMs);
// One blocking send: the count taken (> 0), else 0 with the error code.
size_t SendSome(int fd, const uint8_t* data, size_t count, int& error);

} // namespace orvn::bt
