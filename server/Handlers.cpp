#include "server/Handlers.h"

#include "printing/InfoPrintersHandler.h"
#include "printing/PrintJobHandler.h"

namespace orvn {

void RegisterHandlers()
{
    RegisterInfoPrintersHandler();
    RegisterPrintJobHandlers();
}

} // namespace orvn
