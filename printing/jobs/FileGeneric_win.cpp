// Windows: the file is handed to the application the shell prints its kind
// with, through the "printto" verb and the selected printer's name.
#include "printing/jobs/FileGeneric.h"
#include "printing/jobs/FileGeneric_win.h"

#include <shellapi.h>

#include <algorithm>

#include "core/WinText.h"

namespace orvn {

void ShellPrintTo(const std::string& fileName, TPrinter& printer)
{
    std::wstring file = Utf8ToWide(fileName);
    std::replace(file.begin(), file.end(), L'/', L'\\');
    const std::wstring parameters = Utf8ToWide(QuoteCommandLineArgument(printer.PrinterName()));
    const int32_t copies = printer.GetCopies();
    for (int32_t copy = 0; copy < copies; ++copy) {
        SHELLEXECUTEINFOW info{};
        info.cbSize = sizeof info;
        // Back only once the verb has run; no message box of the shell's own.
        info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
        info.lpVerb = L"printto";
        info.lpFile = file.c_str();
        info.lpParameters = parameters.c_str();
        info.lpDirectory = nullptr;
        info.nShow = SW_SHOWMINNOACTIVE;
        // A file kind without a print command must not pass for printed.
        if (!::ShellExecuteExW(&info))
            throw Exception("Could not print the file through the application of its kind: " +
                            Win32ErrorText(::GetLastError()));
    }
}

uint32_t TFileGeneric::DoPrint()
{
    ShellPrintTo(FileName, *Printer);
    return 0;
}

} // namespace orvn
