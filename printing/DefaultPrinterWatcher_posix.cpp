// Nothing on Linux reports a change of the default printer to the agent.
#include "printing/DefaultPrinterWatcher.h"

namespace orvn {

struct TDefaultPrinterWatcher::TImpl {};

TDefaultPrinterWatcher::TDefaultPrinterWatcher() = default;
TDefaultPrinterWatcher::~TDefaultPrinterWatcher() = default;
void TDefaultPrinterWatcher::Start() {}
void TDefaultPrinterWatcher::Terminate() {}

} // namespace orvn
