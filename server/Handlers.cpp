#include "server/Handlers.h"

#include "printing/InfoPrintersHandler.h"

namespace orvn {

void RegisterHandlers()
{
    RegisterInfoPrintersHandler();
}

} // namespace orvn
