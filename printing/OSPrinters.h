// The printer back end of this platform, behind TPrinter.
#pragma once

#include <memory>

#include "printing/BrillPrinters.h"

namespace orvn {

// What the printer objects of one print job share: the back end's printer
// list and each printer's driver description, read once for the whole job
// and only read from then on.
class TPrinterShare {
public:
    virtual ~TPrinterShare() = default;
};
std::shared_ptr<TPrinterShare> CreatePrinterShare();

// A new printer object of the platform back end (CUPS on Linux). Every
// printer query and print job makes its own and frees it when done; the
// printer objects of one job's files may share what they read (share may be
// absent).
std::unique_ptr<TPrinter> CreatePlatformPrinter();
std::unique_ptr<TPrinter> CreatePlatformPrinter(const std::shared_ptr<TPrinterShare>& share);

// The process-wide printer object of the print dialogs, made on first use
// (main thread only). FreePrinter releases it; the next use makes a new one.
TPrinter& Printer();
void FreePrinter();

} // namespace orvn
