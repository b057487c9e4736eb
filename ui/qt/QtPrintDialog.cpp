/*
 * Runs the print dialog on the GUI thread and carries the choice back in the request, which
 * changes only when the user accepts a printer.
 */
#include "ui/qt/QtPrintDialog.h"

#include <algorithm>

#include <QPrintDialog>
#include <QPrinter>

#include "core/MainThread.h"

namespace orvn {

bool RunQtPrintDialog(TPrintDialogRequest& request)
{
    MainThread& main = GetMainThread();
    if (!main.IsMainThread()) {
        bool accepted = false;
        // The captured references stay valid because Invoke waits for the call to end.
        main.Invoke([&] { accepted = RunQtPrintDialog(request); });
        return accepted;
    }

    QPrinter printer(QPrinter::HighResolution);
    if (!request.PrinterName.empty())
        printer.setPrinterName(QString::fromStdString(request.PrinterName));
    // A count of 0 or less opens the dialog with 1.
    printer.setCopyCount(std::max(request.Copies, 1));

    QPrintDialog dialog(&printer);
    // Printing to a file names no printer, and the job must go to one.
    dialog.setOption(QAbstractPrintDialog::PrintToFile, false);
    dialog.setOption(QAbstractPrintDialog::PrintSelection, false);
    dialog.setOption(QAbstractPrintDialog::PrintCurrentPage, false);
    if (dialog.exec() != QDialog::Accepted)
        return false;

    const std::string chosen = printer.printerName().toStdString();
    // An accepted dialog without a named printer, or with file output, counts as a cancel.
    if (chosen.empty() || printer.outputFormat() != QPrinter::NativeFormat)
        return false;
    request.PrinterName = chosen;
    request.Copies = printer.copyCount();
    return true;
}

} // namespace orvn
