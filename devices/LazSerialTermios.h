// The termios side of the serial port (POSIX), apart so that the settings
// can be checked without a device.
#pragma once

#include <cstdint>
#include <string>
#include <vector>
#include <termios.h>

#include "devices/LazSerial.h"

namespace orvn {

// Raw mode with the frame and flow control on top: data bits, parity (mark
// and space through CMSPAR), stop bits, XON/XOFF or RTS/CTS; the modem lines
// are not watched (CLOCAL) and the receiver is on.
void SetTermiosFrame(termios& t, TDataBits dataBits, TParity parity, TStopBits stopBits, TFlowControl flow);
// The speed constant of a standard rate; false for any other rate, which is
// then set through SetCustomBaudRate.
bool StandardBaudRate(int32_t baud, speed_t& speed);
// The serial devices under classDir (normally /sys/class/tty) as /dev paths,
// sorted: the entries that have a device behind them.
std::vector<std::string> ListTtyPorts(const std::string& classDir);

} // namespace orvn
