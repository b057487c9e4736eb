#include "server/Handlers.h"

namespace orvn {

void RegisterHandlers()
{
    // Handler classes register here as they are built.
}

} // namespace orvn
