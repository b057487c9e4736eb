// The print dialog of the Windows desktop (PrintDlgExW, print to file off):
// the printer shown first and the copies go in, the chosen printer and
// copies come out.
#pragma once

// The extended dialog is declared only with COM's interfaces in sight.
#include <objbase.h>
#include <commdlg.h>

#include "core/Desktop.h"

namespace orvn {

// PrintDlgExW or a stand-in with its contract (tests drive the logic).
using TPrintDlgExFunction = HRESULT (*)(LPPRINTDLGEXW);

// Runs the dialog owned by owner (a window: the dialog refuses none). True when the user chose to print; request
// then holds the chosen printer and copies. Raises when the dialog cannot run.
bool RunWinPrintDialog(HWND owner, TPrintDialogRequest& request, TPrintDlgExFunction dialog = ::PrintDlgExW);

} // namespace orvn
