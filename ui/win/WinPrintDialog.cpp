/*
 * Shows the Windows print dialog for a request and writes the user's choice back into it. The
 * printer goes in as a DEVNAMES block made by DevNamesOf, the copies as a plain number, and after
 * a Print both are read from what the dialog left in its structure. The request changes only then.
 */
#include "ui/win/WinPrintDialog.h"

#include <cwchar>
#include <stdexcept>

#include "core/WinText.h"

namespace orvn {

namespace {

// DEVNAMES naming the printer to show first (the system default when empty).
HGLOBAL DevNamesOf(const std::string& printer)
{
    if (printer.empty())
        return nullptr;
    const std::wstring name = Utf8ToWide(printer);
    const size_t chars = name.size() + 1;
    // The header, then the driver, device and port texts: the driver and port empty.
    const size_t offset = (sizeof(DEVNAMES) + sizeof(wchar_t) - 1) / sizeof(wchar_t);
    HGLOBAL memory = ::GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, (offset + chars + 2) * sizeof(wchar_t));
    if (!memory)
        return nullptr;
    auto* names = static_cast<DEVNAMES*>(::GlobalLock(memory));
    auto* text = reinterpret_cast<wchar_t*>(names);
    // Offsets count wide characters from the start of the block. DEVNAMES takes 8 bytes, so offset
    // is 4; a printer name of 5 letters makes chars 6, the device starts at 4, the empty driver at
    // 10 and the empty port at 11, in a block of 12.
    names->wDriverOffset = static_cast<WORD>(offset + chars);
    names->wDeviceOffset = static_cast<WORD>(offset);
    names->wOutputOffset = static_cast<WORD>(offset + chars + 1);
    names->wDefault = 0;
    std::wmemcpy(text + offset, name.c_str(), chars);
    ::GlobalUnlock(memory);
    return memory;
}

// Frees what the dialog handed back, whatever happens.
struct TDialogMemory {
    PRINTDLGEXW& Dialog;
    ~TDialogMemory()
    {
        if (Dialog.hDevMode)
            ::GlobalFree(Dialog.hDevMode);
        if (Dialog.hDevNames)
            ::GlobalFree(Dialog.hDevNames);
        if (Dialog.hDC)
            ::DeleteDC(Dialog.hDC);
    }
};

} // namespace

bool RunWinPrintDialog(HWND owner, TPrintDialogRequest& request, TPrintDlgExFunction dialog)
{
    PRINTDLGEXW pd{};
    pd.lStructSize = sizeof(pd);
    pd.hwndOwner = owner;
    pd.hDevNames = DevNamesOf(request.PrinterName);
    pd.Flags = PD_NOPAGENUMS | PD_NOSELECTION | PD_NOCURRENTPAGE | PD_DISABLEPRINTTOFILE | PD_HIDEPRINTTOFILE |
               PD_USEDEVMODECOPIESANDCOLLATE;
    pd.nCopies = static_cast<DWORD>(request.Copies > 0 ? request.Copies : 1);
    pd.nStartPage = START_PAGE_GENERAL;
    // Must stand before the call: hDevNames already holds our own block, which the dialog may
    // replace, and whichever handles are in pd at the end are freed on return and on a throw
    // alike.
    TDialogMemory memory{pd};
    const HRESULT result = dialog(&pd);
    if (FAILED(result))
        throw std::runtime_error("The print dialog could not be shown: " + Win32ErrorText(static_cast<DWORD>(result)));
    // Closing the dialog without Print leaves request as it came.
    if (pd.dwResultAction != PD_RESULT_PRINT)
        return false;

    if (pd.hDevNames) {
        if (const auto* names = static_cast<const DEVNAMES*>(::GlobalLock(pd.hDevNames))) {
            const auto* text = reinterpret_cast<const wchar_t*>(names);
            request.PrinterName = WideToUtf8(text + names->wDeviceOffset);
            ::GlobalUnlock(pd.hDevNames);
        }
    }
    int32_t copies = static_cast<int32_t>(pd.nCopies);
    if (pd.hDevMode) {
        if (const auto* mode = static_cast<const DEVMODEW*>(::GlobalLock(pd.hDevMode))) {
            // The driver keeps the copies it prints itself in its settings.
            if ((mode->dmFields & DM_COPIES) && mode->dmCopies > 0)
                copies = mode->dmCopies;
            ::GlobalUnlock(pd.hDevMode);
        }
    }
    request.Copies = copies > 0 ? copies : 1;
    return true;
}

} // namespace orvn
