// What the two sources of the Windows back end share: WinPrinter_win.cpp
// (printer list, selection, settings, capabilities) and
// WinPrinterOutput_win.cpp (the device context and the documents). Only
// those include it.
#pragma once

#include "printing/WinPrinter.h"

#include <cstdint>
#include <vector>

#include <winspool.h>
// winspool.h brings back the A/W macros the compatibility header removed.
#undef SetPrinter
#undef GetPrinter
#undef OpenPrinter
#undef EnumPrinters
#undef DocumentProperties
#undef DeviceCapabilities
#undef AddJob
#undef GetJob
#undef SetJob

namespace orvn::winprinter {

// The DEVMODE a printer record holds; nullptr when it holds none.
inline DEVMODEW* AsDevMode(std::vector<uint8_t>& buffer)
{
    return buffer.size() >= sizeof(DEVMODEW) ? reinterpret_cast<DEVMODEW*>(buffer.data()) : nullptr;
}

} // namespace orvn::winprinter
