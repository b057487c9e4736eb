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

std::shared_ptr<TPrinterShare> CreatePrinterShare()
{
    return std::make_shared<TCupsPrinterShare>();
}

std::unique_ptr<TPrinter> CreatePlatformPrinter(const std::shared_ptr<TPrinterShare>& share)
{
    auto printer = std::make_unique<TCupsPrinter>();
    printer->SetShare(std::dynamic_pointer_cast<TCupsPrinterShare>(share));
    return printer;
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
