// The printer-information entries of the spooler build.
#include "printing/InfoPrintersHandler.h"

#include "printing/WinPrinter.h"

namespace orvn {

TJSONObject TInfoPrintersHandler::GetInstalledPrintersInfoBasic(const std::string& printerName, int32_t iconSize)
{
    return WinPrintersInfoBasic(printerName, iconSize);
}

} // namespace orvn
