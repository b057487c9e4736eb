// CUPS keeps no printer-change notifications for the agent: nothing to watch.
#include "printing/PrinterChangeSource.h"

namespace orvn {

std::unique_ptr<TPrinterChangeSource> CreatePrinterChangeSource() { return nullptr; }

} // namespace orvn
