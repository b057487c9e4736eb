// The one-shot queries of printing: a printer's default paper and tray, a
// paper's geometry, the papers, trays and media types, and deleting a
// printer's jobs.
#pragma once

namespace orvn {

// Registers them with the one-shot query handler; the program calls it at start-up.
void RegisterPrinterQueries();

} // namespace orvn
