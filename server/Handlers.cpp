#include "server/Handlers.h"

#include "printing/InfoPrintersHandler.h"
#include "printing/PrintJobHandler.h"
#include "server/MiscHandler.h"

namespace orvn {

void RegisterHandlers()
{
    RegisterInfoPrintersHandler();
    RegisterPrintJobHandlers();
    RegisterMiscHandler();
}

} // namespace orvn
