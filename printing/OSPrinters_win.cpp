// Windows: the spooler back end.
#include "printing/OSPrinters.h"

#include "printing/WinPrinter.h"

namespace orvn {

std::unique_ptr<TPrinter> CreatePlatformPrinter()
{
    return std::make_unique<TWinPrinter>();
}

// Each printer object reads the spooler itself: nothing is shared.
std::shared_ptr<TPrinterShare> CreatePrinterShare()
{
    return std::make_shared<TPrinterShare>();
}

std::unique_ptr<TPrinter> CreatePlatformPrinter(const std::shared_ptr<TPrinterShare>&)
{
    return std::make_unique<TWinPrinter>();
}

uint32_t SpoolFile(const std::string&, const std::string&, const std::string&, int32_t)
{
    throw EPrinter("Printing files through the spooler is not available in this build yet.");
}

uint32_t FindOwnJobId(const std::string&)
{
    return 0;
}

int OpenSpoolerIcon(const std::string&)
{
    return -1;
}

} // namespace orvn
