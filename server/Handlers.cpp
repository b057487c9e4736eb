#include "server/Handlers.h"

#include "printing/InfoPrintersHandler.h"
#include "printing/PrintJobHandler.h"
#include "scanning/ScanJobHandler.h"

namespace orvn {

void RegisterHandlers()
{
    RegisterInfoPrintersHandler();
    RegisterPrintJobHandlers();
    RegisterScanJobHandler();
}

} // namespace orvn
