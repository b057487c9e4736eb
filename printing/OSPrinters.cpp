// The process-wide printer object, of whichever back end this build has.
#include "printing/OSPrinters.h"

namespace orvn {

namespace {

std::unique_ptr<TPrinter>& ProcessPrinter()
{
    static std::unique_ptr<TPrinter> printer;
    return printer;
}

} // namespace

TPrinter& Printer()
{
    std::unique_ptr<TPrinter>& printer = ProcessPrinter();
    if (!printer) {
        printer = CreatePlatformPrinter();
    }
    return *printer;
}

void FreePrinter()
{
    ProcessPrinter().reset();
}

} // namespace orvn
