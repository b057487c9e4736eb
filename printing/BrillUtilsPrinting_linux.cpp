// The CUPS bodies of the printer utilities whose Windows bodies differ.
#include "printing/BrillUtilsPrinting.h"

#include "printing/BrillPrinters.h"

namespace orvn {

namespace detail {

void CancelPrinterJobs(TPrinter& printer) { printer.DeleteJobs(); }

} // namespace detail

int32_t PrinterSupportsCustomPaper(TPrinter& printer)
{
    try {
        // The limits that bound a custom paper; a fixed paper whose name
        // starts with "Custom" is no such support.
        double minWidth = 0, minHeight = 0, maxWidth = 0, maxHeight = 0;
        return printer.GetCustomPaperLimits(minWidth, minHeight, maxWidth, maxHeight) ? 1 : 0;
    } catch (const std::exception&) {
        // No answer from the spooler: no custom paper.
    }
    return 0;
}

} // namespace orvn
