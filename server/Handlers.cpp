#include "server/Handlers.h"

#include "devices/BTHandler.h"
#include "devices/SerialHandler.h"
#include "devices/TcpHandler.h"
#include "printing/InfoPrintersHandler.h"
#include "printing/PrintJobHandler.h"

namespace orvn {

void RegisterHandlers()
{
    RegisterInfoPrintersHandler();
    RegisterPrintJobHandlers();
    RegisterSerialHandler();
    RegisterTcpHandler();
    RegisterBTHandler();
}

} // namespace orvn
