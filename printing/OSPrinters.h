// The printer back end of this platform, behind TPrinter.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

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

// ---- the spooler itself, apart from any printer object

// Spools fileName to queue with the queue's saved options and copies, title
// as the job name; answers the job id. Raises with the spooler's text when
// the job is refused.
uint32_t SpoolFile(const std::string& queue, const std::string& fileName, const std::string& title, int32_t copies);
// The id of a not yet completed job of this user whose name contains
// namePart; 0 when there is none. Raises when the spooler cannot be reached.
uint32_t FindOwnJobId(const std::string& namePart);
// A readable descriptor (at its start) of the icon the spooler serves at uri,
// fetched from the spooler's own server whatever host uri names, and only
// below its "/icons/"; -1 when there is none. The caller closes it.
int OpenSpoolerIcon(const std::string& uri);

// The process-wide printer object of the print dialogs, made on first use
// (main thread only). FreePrinter releases it; the next use makes a new one.
TPrinter& Printer();
void FreePrinter();

} // namespace orvn
