// Registers every request handler class and every one-shot query of this
// build with the dispatcher: the one place that knows all the domains.
#pragma once

namespace orvn {
void RegisterHandlers();
}
