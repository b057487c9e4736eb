// The spooler's notification data in the watcher's portable form (Windows build).
#pragma once

#include <winspool.h>

#include "printing/PrinterChangeSource.h"

namespace orvn {

// Reads the printer items of info (strings from UTF-16, the DEVMODE's print
// quality and Y resolution when its buffer holds them); job items are left out.
TPrinterNotification DecodePrinterNotifyInfo(const PRINTER_NOTIFY_INFO& info, uint32_t changes);

} // namespace orvn
