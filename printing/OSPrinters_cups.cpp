// Linux: the CUPS back end.
#include "printing/OSPrinters.h"

#include "printing/CupsPrinter.h"

namespace orvn {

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
    // The cast gives null when share is absent or comes from another back end, and SetShare is
    // then called with null. Otherwise the printer shares ownership of the job's data.
    printer->SetShare(std::dynamic_pointer_cast<TCupsPrinterShare>(share));
    return printer;
}

} // namespace orvn
