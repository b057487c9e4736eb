// The print dialog of the windowed agent (the dialog printer target's choice
// of printer and copies).
#pragma once

#include "core/Desktop.h"

namespace orvn {

// Shows the system's print dialog, modal, without printing to a file, with the
// request's printer and copies; on accept writes the chosen printer (its
// queue name) and copies back and answers true. Runs on the GUI thread; from
// another thread it is handed over through GetMainThread().Invoke.
bool RunQtPrintDialog(TPrintDialogRequest& request);

} // namespace orvn
