// Registers every request handler class of this build with the dispatcher.
#pragma once

namespace orvn {
void RegisterHandlers();
}
