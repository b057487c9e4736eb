// The printer back end of this platform, behind TPrinter.
#pragma once

#include <memory>

#include "printing/BrillPrinters.h"

namespace orvn {

// A new printer object of the platform back end (CUPS on Linux). Every
// printer query and print job makes its own and frees it when done.
std::unique_ptr<TPrinter> CreatePlatformPrinter();

// The process-wide printer object of the print dialogs, made on first use
// (main thread only). FreePrinter releases it; the next use makes a new one.
TPrinter& Printer();
void FreePrinter();

} // namespace orvn
