// The Win32 COMM side of the serial port (Windows), apart so that the
// settings can be checked without a device.
#pragma once

#include "devices/LazSerial.h"

namespace orvn {

// The frame and flow control in a DCB read from the port: data bits, parity,
// stop bits (one and a half only on a 5-bit frame, two on longer ones: the
// UART has no other forms), XON/XOFF or RTS/CTS; DTR and RTS raised
// otherwise; bytes pass unchanged and a line error stops no later read.
void SetCommFrame(DCB& dcb, TDataBits dataBits, TParity parity, TStopBits stopBits, TFlowControl flow);

} // namespace orvn
