// The GUI layer's canvas of page documents: pages drawn with QPainter into a
// PDF (in a temporary file of its own), which the CUPS back end spools.
#pragma once

namespace orvn {

// Registers the canvas factory the CUPS back end draws with; the program
// calls it at start-up (after the Qt application exists).
void InstallQtPrinterCanvas();

} // namespace orvn
