/*
 * Runs the registration functions of the printing, device, scanning and miscellaneous handlers one
 * after another, so a new handler module needs its call added here.
 */
#include "server/Handlers.h"

#include "devices/BTHandler.h"
#include "devices/SerialHandler.h"
#include "devices/TcpHandler.h"
#include "printing/InfoPrintersHandler.h"
#include "printing/PrintJobHandler.h"
#include "scanning/ScanJobHandler.h"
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
}

} // namespace orvn
