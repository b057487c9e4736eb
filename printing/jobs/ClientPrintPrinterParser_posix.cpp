// The printer targets' steps that differ on Linux: custom papers in points
// through CUPS, no spooler data types, no direct port output.
#include "printing/jobs/ClientPrintPrinterParser.h"

#include "printing/BrillUtilsPrinting.h"
#include "printing/CustomPaperSize.h"

namespace orvn {

void TInstalledPrinter::SelectCustomPaper(const std::string& paperName, TJobFileInfo& info, TPrinter& printer)
{
    if (PrinterSupportsCustomPaper(printer) <= 0)
        return;
    TCustomPaperSize size(paperName);
    size.ConvertTo(cpuInches);
    printer.SetCustomPaper("Custom", size.Width * 72, size.Height * 72);
    info.CustomPaper = size;
}

void TInstalledPrinter::SelectRawModeDataType(TPrinter&)
{
    // CUPS takes raw data as it is.
}

TTargetPrintResult TParallelPrinter::Print(TJobFileInfo&, TPrinter*)
{
    Name = Port;
    throw Exception("Direct printing to LPT port is not supported. Use CUPS to install the LPT printer and then "
                    "specify the assigned printer name instead of the LPT port number.");
}

} // namespace orvn
