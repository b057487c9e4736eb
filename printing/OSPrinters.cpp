// Linux: the CUPS back end.
#include "printing/OSPrinters.h"

#include "printing/CupsPrinter.h"

namespace orvn {

namespace {

std::unique_ptr<TPrinter>& ProcessPrinter()
{
    static std::unique_ptr<TPrinter> printer;
    return printer;
}

} // namespace

std::unique_ptr<TPrinter> CreatePlatformPrinter()
{
    return std::make_unique<TCupsPrinter>();
}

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
