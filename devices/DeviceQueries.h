// The one-shot queries of the devices: the serial ports and the Bluetooth
// devices the system knows.
#pragma once

namespace orvn {

// Registers them with the one-shot query handler; the program calls it at start-up.
void RegisterDeviceQueries();

} // namespace orvn
