// The print dialog of the Windows desktop: what goes into PrintDlgExW and
// what is taken from it, over a stand-in with the dialog's contract, and the
// real dialog under Wine (a display and the private cupsd's printers needed),
// accepted by a click the test sends it.
#include "ui/win/WinPrintDialog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cwchar>
#include <thread>

#include "core/WinText.h"

namespace orvn {
namespace {

// What StandInDialog was handed, copied out so a test can check it after RunWinPrintDialog has
// returned. Printer stays empty when no device names came in.
struct TSeen {
    std::wstring Printer;
    DWORD Copies = 0;
    DWORD Flags = 0;
    HWND Owner = nullptr;
};

// The dialog callback has no parameter for test data, so its input and answers pass through these
// globals. Each test sets the answers it relies on before the call.
TSeen g_seen;
std::wstring g_choosePrinter;
WORD g_chooseCopies = 0;
DWORD g_action = PD_RESULT_PRINT;

HGLOBAL Names(const std::wstring& device)
{
    // DEVNAMES offsets count characters from the start of the structure, not bytes: its four WORDs
    // take 8 bytes, so the text starts at character 4.
    const size_t offset = (sizeof(DEVNAMES) + 1) / 2;
    HGLOBAL memory = ::GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, (offset + device.size() + 3) * 2);
    auto* names = static_cast<DEVNAMES*>(::GlobalLock(memory));
    names->wDeviceOffset = static_cast<WORD>(offset);
    // Driver and output share one empty string, the zeroed character after the device's
    // terminator. For an 11-character device the name fills 4 to 14, its terminator is 15 and both
    // offsets are 16, inside the 18 characters allocated.
    names->wDriverOffset = names->wOutputOffset = static_cast<WORD>(offset + device.size() + 1);
    std::wmemcpy(reinterpret_cast<wchar_t*>(names) + offset, device.c_str(), device.size() + 1);
    ::GlobalUnlock(memory);
    return memory;
}

// Records what it was given and answers with the choice the test set.
HRESULT WINAPI StandInDialog(LPPRINTDLGEXW pd)
{
    // Clears the previous call's record, or an old printer name would pass for one handed in now.
    g_seen = TSeen{};
    g_seen.Owner = pd->hwndOwner;
    g_seen.Copies = pd->nCopies;
    g_seen.Flags = pd->Flags;
    if (pd->hDevNames) {
        const auto* names = static_cast<const DEVNAMES*>(::GlobalLock(pd->hDevNames));
        g_seen.Printer = reinterpret_cast<const wchar_t*>(names) + names->wDeviceOffset;
        ::GlobalUnlock(pd->hDevNames);
        ::GlobalFree(pd->hDevNames);
        pd->hDevNames = nullptr;
    }
    // Cancel and Apply also return S_OK; only dwResultAction tells them from Print.
    pd->dwResultAction = g_action;
    if (g_action == PD_RESULT_PRINT) {
        // Both new handles are left to the caller; nothing here frees them.
        pd->hDevNames = Names(g_choosePrinter);
        pd->hDevMode = ::GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, sizeof(DEVMODEW));
        auto* mode = static_cast<DEVMODEW*>(::GlobalLock(pd->hDevMode));
        mode->dmSize = sizeof(DEVMODEW);
        // dmCopies counts only when DM_COPIES is set, so a choice of 0 stands for a driver that
        // reports no copies.
        mode->dmFields = g_chooseCopies ? DM_COPIES : 0;
        mode->dmCopies = static_cast<short>(g_chooseCopies);
        ::GlobalUnlock(pd->hDevMode);
        // Differs from the 2 requested and the 5 in the driver's settings, so the result shows
        // which count was used.
        pd->nCopies = 3;
    }
    return S_OK;
}

HRESULT WINAPI FailingDialog(LPPRINTDLGEXW)
{
    return E_INVALIDARG;
}

TEST(WinPrintDialog, ThePrinterAndCopiesGoInAndTheChoiceComesOut)
{
    // Only compared, never used as a window.
    const HWND owner = reinterpret_cast<HWND>(0x1234);
    TPrintDialogRequest request;
    request.PrinterName = "orvn-deskjet";
    request.Copies = 2;
    // A printer named outside every ANSI code page, copies from the driver's settings.
    g_choosePrinter = L"Drucker \u2713 \u6587";
    g_chooseCopies = 5;
    g_action = PD_RESULT_PRINT;
    ASSERT_TRUE(RunWinPrintDialog(owner, request, StandInDialog));
    EXPECT_EQ(g_seen.Printer, L"orvn-deskjet");
    EXPECT_EQ(g_seen.Copies, 2u);
    EXPECT_EQ(g_seen.Owner, owner);
    // Masked, so other flags may be set without failing the test.
    EXPECT_EQ(g_seen.Flags & (PD_DISABLEPRINTTOFILE | PD_HIDEPRINTTOFILE), DWORD{PD_DISABLEPRINTTOFILE | PD_HIDEPRINTTOFILE});
    EXPECT_EQ(request.PrinterName, "Drucker \xE2\x9C\x93 \xE6\x96\x87");
    EXPECT_EQ(request.Copies, 5);

    // Without copies in the driver's settings, the dialog's own count.
    g_chooseCopies = 0;
    // The first run wrote the chosen printer into the request, so it must be emptied to test the
    // case without a name.
    request.PrinterName.clear();
    ASSERT_TRUE(RunWinPrintDialog(owner, request, StandInDialog));
    EXPECT_EQ(g_seen.Printer, L"") << "no printer named: the system default is shown";
    EXPECT_EQ(request.Copies, 3);
}

TEST(WinPrintDialog, CancelChangesNothingAndAFailureRaises)
{
    TPrintDialogRequest request;
    request.PrinterName = "orvn-laser";
    request.Copies = 4;
    for (DWORD action : {DWORD{PD_RESULT_CANCEL}, DWORD{PD_RESULT_APPLY}}) {
        g_action = action;
        EXPECT_FALSE(RunWinPrintDialog(nullptr, request, StandInDialog));
        EXPECT_EQ(request.PrinterName, "orvn-laser");
        EXPECT_EQ(request.Copies, 4);
    }
    // A failed HRESULT throws instead of returning false, which keeps it apart from a cancel.
    EXPECT_THROW(RunWinPrintDialog(nullptr, request, FailingDialog), std::runtime_error);
}

// Presses the default button of the first dialog this process shows.
void AcceptDialog(std::atomic<bool>& done, std::atomic<bool>& pressed)
{
    // Runs on its own thread because the dialog call blocks the test's thread. It presses again
    // every 100 ms until told to stop, in case one press has no effect.
    while (!done) {
        HWND found = nullptr;
        ::EnumWindows(
            [](HWND hwnd, LPARAM param) -> BOOL {
                DWORD pid = 0;
                ::GetWindowThreadProcessId(hwnd, &pid);
                wchar_t cls[16] = {};
                ::GetClassNameW(hwnd, cls, 16);
                // #32770 is the system's window class for dialog boxes; the process check keeps
                // the click away from other programs' dialogs.
                if (pid == ::GetCurrentProcessId() && ::IsWindowVisible(hwnd) && std::wcscmp(cls, L"#32770") == 0) {
                    *reinterpret_cast<HWND*>(param) = hwnd;
                    return FALSE;
                }
                return TRUE;
            },
            reinterpret_cast<LPARAM>(&found));
        if (found) {
            ::PostMessageW(found, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
            // Says only that a press was posted, not that the dialog took it.
            pressed = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

TEST(WinPrintDialog, TheRealDialogAcceptedPrintsOnTheShownPrinter)
{
    const char* cups = std::getenv("ORVN_TEST_CUPS");
    if (!cups || std::string(cups) != "1")
        FAIL() << "needs the private cupsd of scripts/test-services.sh, started before Wine, and a display";
    const HWND owner = ::CreateWindowExW(0, L"STATIC", L"owner", WS_OVERLAPPED, 0, 0, 10, 10, nullptr, nullptr,
                                         nullptr, nullptr);
    ASSERT_NE(owner, nullptr);
    std::atomic<bool> done{false};
    std::atomic<bool> pressed{false};
    std::thread clicker(AcceptDialog, std::ref(done), std::ref(pressed));
    TPrintDialogRequest request;
    request.PrinterName = "orvn-deskjet";
    request.Copies = 2;
    bool accepted = false;
    // Destroying a thread that is still joinable ends the process, so the clicker is joined on the
    // exception path too, and done is set first because its loop has no other end.
    try {
        accepted = RunWinPrintDialog(owner, request);
    } catch (...) {
        done = true;
        clicker.join();
        ::DestroyWindow(owner);
        throw;
    }
    done = true;
    clicker.join();
    ::DestroyWindow(owner);
    EXPECT_TRUE(pressed);
    ASSERT_TRUE(accepted);
    EXPECT_EQ(request.PrinterName, "orvn-deskjet");
    EXPECT_EQ(request.Copies, 2);
}

} // namespace
} // namespace orvn
