// The GUI layer's renderer of printer icons (any image Qt reads, to a square PNG).
#pragma once

namespace orvn {

// Installs it for GetPrinterIcon; the program calls it at start-up.
void InstallQtPrinterIconRenderer();

} // namespace orvn
