// The one-shot queries of scanning: the scanners, a scanner's options and
// the video inputs.
#pragma once

namespace orvn {

// Registers them with the one-shot query handler; the program calls it at start-up.
void RegisterScanQueries();

} // namespace orvn
