#include "ui/Handlers.h"

#include "devices/BTHandler.h"
#include "devices/DeviceQueries.h"
#include "devices/SerialHandler.h"
#include "devices/TcpHandler.h"
#include "printing/InfoPrintersHandler.h"
#include "printing/PrinterQueries.h"
#include "printing/jobs/PrintJobHandler.h"
#include "scanning/ScanJobHandler.h"
#include "scanning/ScanQueries.h"
#include "server/MiscHandler.h"

namespace orvn {

void RegisterHandlers()
{
    RegisterInfoPrintersHandler();
    RegisterPrintJobHandlers();
    RegisterMiscHandler();
    RegisterSerialHandler();
    RegisterTcpHandler();
    RegisterBTHandler();
    RegisterScanJobHandler();

    RegisterPrinterQueries();
    RegisterDeviceQueries();
    RegisterScanQueries();
}

} // namespace orvn
