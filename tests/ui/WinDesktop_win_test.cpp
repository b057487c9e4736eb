// The Win32 desktop under Wine (xvfb-run): the tray icon and its menu, message
// boxes, the About window, the ask dialog, the settings dialog and the log
// viewer, each driven as the user would through its controls' messages.
#include "ui/win/WinDesktop.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <commctrl.h>
#include <shellapi.h>

#include "core/BrillResources.h"
#include "core/BrillUtils.h"
#include "core/ConfigManager.h"
#include "core/EventLog.h"
#include "core/SecretStore.h"
#include "core/UIUtils.h"
#include "core/WinText.h"
#include "tests/support/TestEnv.h"
#include "ui/UnhandledFailure.h"
#include "ui/WhiteListForm.h"
#include "ui/siteManager.h"
#include "ui/viewlogs.h"
#include "ui/win/WinAskSiteDialog.h"
#include "ui/win/WinLogViewer.h"
#include "ui/win/WinMainThread.h"
#include "ui/win/WinSettingsDialog.h"

using namespace orvn;
using namespace std::chrono;

namespace {

// Reads an item's caption by its position, not its command id, so separators count as positions
// too. Captions past 255 characters are cut to the buffer.
std::string MenuString(HMENU menu, UINT position)
{
    // Starts out empty, so a position without text, such as a separator, gives "".
    wchar_t text[256] = L"";
    GetMenuStringW(menu, position, text, 256, MF_BYPOSITION);
    return WideToUtf8(text);
}

// With ORVN_SHOT_DIR set, a window is held open until the shell that watches
// that folder has taken its picture (<name>.ready, then <name>.done).
void HoldForScreenshot(const std::string& name)
{
    // Unset and empty both mean that no pictures are wanted, so ordinary runs return here without
    // any delay.
    const char* dir = std::getenv("ORVN_SHOT_DIR");
    if (!dir || !*dir)
        return;
    const std::filesystem::path ready = std::filesystem::path(dir) / (name + ".ready");
    const std::filesystem::path done = std::filesystem::path(dir) / (name + ".done");
    // The condition never holds, so this simply serves the message loop for 300 ms, in which the
    // window gets to draw itself.
    GetMainThread().WaitFor([] { return false; }, milliseconds(300)); // painted
    // The temporary stream is closed at the end of the statement, so the marker is complete on
    // disk before the wait for the answer begins.
    std::ofstream(ready).put('\n');
    // After 20 seconds the test goes on even if no answer came; a stalled watcher slows the run
    // but does not fail it.
    GetMainThread().WaitFor([&] { return std::filesystem::exists(done); }, seconds(20));
}

// Every window inside parent with its rectangle in its own parent's client
// coordinates, by handle.
std::map<HWND, RECT> ChildRects(HWND parent)
{
    std::map<HWND, RECT> rects;
    // The callback is a plain function pointer and can capture nothing, so the map travels through
    // the LPARAM. EnumChildWindows also visits children of children, which is why the callback
    // asks for the direct parent of each window.
    EnumChildWindows(
        parent,
        [](HWND child, LPARAM p) -> BOOL {
            RECT r{};
            GetWindowRect(child, &r);
            // GetWindowRect reports screen coordinates. Mapping from nullptr, the screen, treats
            // the rectangle as two points and converts both corners.
            MapWindowPoints(nullptr, GetParent(child), reinterpret_cast<POINT*>(&r), 2);
            (*reinterpret_cast<std::map<HWND, RECT>*>(p))[child] = r;
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&rects));
    return rects;
}

// Returns lfHeight as the control's font has it: a negative value is the character height in
// pixels. A control that reports no font gives 0, because the zeroed structure is then left as it
// was.
LONG FontHeightOf(HWND control)
{
    LOGFONTW font{};
    GetObjectW(reinterpret_cast<HFONT>(SendMessageW(control, WM_GETFONT, 0, 0)), sizeof(font), &font);
    return font.lfHeight;
}

// What Windows sends when a window moves to a screen of another DPI: the DPI
// and the window rectangle it suggests.
void SendDpiChanged(HWND window, int dpi, const RECT& suggested)
{
    // Sent, not posted: the window has handled the change when this returns, so callers can
    // measure at once, and the suggested rectangle only has to live for the call. Both halves of
    // the WPARAM carry the same value, one per axis.
    SendMessageW(window, WM_DPICHANGED, MAKEWPARAM(dpi, dpi), reinterpret_cast<LPARAM>(&suggested));
}

// One message box as it would have reached Win32, together with whether the call arrived on the
// main thread.
struct BoxCall {
    std::wstring Text, Caption;
    UINT Style = 0;
    bool OnMain = false;
};

// Gives a test a real WinDesktop on a real message loop, with its own agent folder. WithDialog
// handles modal dialogs, and FakeBoxes replaces message boxes that would otherwise wait for a
// user.
class WinDesktopTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ResetUICaptions();
        SetSecretStore(secrets_.get());
        // The main thread is registered before the desktop is built and is cleared only after the
        // desktop is gone, so the desktop does not exist here without one.
        SetMainThread(&main_);
        desktop_ = std::make_unique<WinDesktop>();
        SetDesktop(desktop_.get());
    }
    void TearDown() override
    {
        // Undoes SetUp in reverse: the desktop leaves the global pointer first and is destroyed
        // next, while its main thread is still registered.
        SetDesktop(nullptr);
        desktop_.reset();
        SetMainThread(nullptr);
        SetSecretStore(nullptr);
        // A handler set by a test may refer to that test's local variables, so it must not stay in
        // place for the next one.
        SetUnhandledFailureHandler(nullptr);
    }

    // Boxes are answered by answer and recorded instead of shown.
    void FakeBoxes(int answer = IDOK)
    {
        // The answer is copied into the function, while boxes_ is reached through this. That works
        // because TearDown destroys the desktop, and the function with it, before the fixture's
        // members go.
        desktop_->SetMessageBoxFunction([this, answer](HWND, const std::wstring& text, const std::wstring& caption,
                                                       UINT style) {
            boxes_.push_back({text, caption, style, main_.IsMainThread()});
            return answer;
        });
    }

    // Runs drive on the main thread once a code dialog is open (inside its
    // modal loop), then lets open run to its end.
    template <class Dialog>
    void WithDialog(const std::function<void()>& open, const std::function<void(Dialog&)>& drive)
    {
        // open blocks until the dialog ends, so the driving code has to be queued beforehand and
        // run from inside the dialog's own loop. drive must therefore bring about the closing of
        // the dialog, or open does not return.
        bool driven = false;
        std::function<void()> poll = [&] {
            // With no dialog open the cast yields null, and a dialog of another class does too; in
            // both cases polling goes on.
            if (auto* d = dynamic_cast<Dialog*>(TCodeDialog::Current())) {
                // A dialog can be the current one before it is on screen, and visibility checks
                // made that early would give wrong results.
                if (IsWindowVisible(d->Handle())) {
                    driven = true;
                    drive(*d);
                    return;
                }
            }
            // Each attempt queues the next one 20 ms later. Once drive has run, the early return
            // above ends the chain.
            main_.PostDelayed(20, poll);
        };
        main_.PostDelayed(20, poll);
        open();
        // Catches the case where open returned without the dialog having appeared; the checks
        // inside drive would then have been skipped unnoticed.
        EXPECT_TRUE(driven);
    }

    test::TempHome home_; // each test gets its own agent folder
    // The fixture keeps ownership; SetUp registers only the raw pointer, and TearDown takes it
    // back before this is destroyed.
    std::unique_ptr<SecretStore> secrets_ = CreateSecretStore();
    WinMainThread main_;
    std::unique_ptr<WinDesktop> desktop_;
    std::vector<BoxCall> boxes_;
};

// Follows the icon through its life: absent, added, changed, used through its menu and removed.
// The order matters, because later steps rely on the icon and image left by earlier ones.
TEST_F(WinDesktopTest, TheTrayIconIsAddedAndFollowsTheServerState)
{
    EXPECT_FALSE(desktop_->TrayShown());
    EXPECT_EQ(2, desktop_->TrayImage()); // offline until the server listens
    ASSERT_TRUE(desktop_->ShowTray(ORVNPRODUCTNAME + " 1")) << "no tray under xvfb-run?";
    EXPECT_TRUE(desktop_->TrayShown());
    EXPECT_EQ(ORVNPRODUCTNAME + " 1", desktop_->TrayHint());
    desktop_->SetTrayImage(0);
    EXPECT_EQ(0, desktop_->TrayImage());
    desktop_->SetTrayImage(3); // no such picture
    // Neither 3 nor -1 changes anything: the image stays at 0, the last valid choice, instead of
    // being clamped to an end of the range.
    desktop_->SetTrayImage(-1);
    EXPECT_EQ(0, desktop_->TrayImage());
    // A second call modifies the icon that is there.
    EXPECT_TRUE(desktop_->ShowTray("Another hint"));

    // From another thread the call is handed to the main thread.
    std::atomic<bool> done{false};
    // The flag is set after SetTrayImage returns, so once it is seen the worker has finished its
    // call.
    std::thread worker([&] {
        desktop_->SetTrayImage(1);
        done = true;
    });
    // The main thread has to keep serving its queue here. Joining the worker first would block the
    // very thread that is to carry out the call.
    EXPECT_TRUE(main_.WaitFor([&] { return done.load(); }, seconds(10)));
    worker.join();
    EXPECT_EQ(1, desktop_->TrayImage());

    // A click on the icon opens the menu (its own modal loop, which keeps
    // serving posted calls); a choice made there reaches the handler.
    std::vector<TTrayItem> clicked;
    desktop_->OnTrayItemClicked([&](TTrayItem item) { clicked.push_back(item); });
    bool menuOpen = false;
    // Queued before the menu is opened, since the SendMessage below does not return until the menu
    // has closed.
    main_.PostDelayed(100, [&] {
        // #32768 is the window class Windows uses for popup menus, so finding it proves that a
        // menu is really open.
        menuOpen = FindWindowW(L"#32768", nullptr) != nullptr;
        HoldForScreenshot("traymenu");
        // Down past the two greyed lines to "About", and Enter.
        HWND menu = FindWindowW(L"#32768", nullptr);
        // The first key selects the version line, the second the status line, and the third skips
        // the separator and lands on "About".
        for (int i = 0; i < 3; ++i)
            PostMessageW(menu, WM_KEYDOWN, VK_DOWN, 0);
        PostMessageW(menu, WM_KEYDOWN, VK_RETURN, 0);
    });
    // Plays the part of the shell, which reports mouse events on the icon through this message:
    // the icon's id, 1, in the WPARAM and the mouse message in the LPARAM.
    SendMessageW(desktop_->TrayWindow(), WinDesktop::TrayCallbackMessage(), 1, WM_RBUTTONUP);
    EXPECT_TRUE(menuOpen);
    EXPECT_EQ(std::vector<TTrayItem>{TTrayItem::About}, clicked);

    // Taken out before the program ends: the tray no longer knows the icon.
    desktop_->RemoveTray();
    EXPECT_FALSE(desktop_->TrayShown());
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof(data);
    data.hWnd = desktop_->TrayWindow();
    data.uID = 1;
    // Deleting an icon that the tray does not know fails, so FALSE shows that RemoveTray took it
    // out. TrayShown alone would only prove the desktop's own bookkeeping.
    EXPECT_FALSE(Shell_NotifyIconW(NIM_DELETE, &data));
}

TEST_F(WinDesktopTest, TheMenuShowsTheItemsInOrderWithTheirStates)
{
    {
        // The design state: every item, two separators, only the autostart mark.
        HMENU menu = desktop_->BuildTrayMenu();
        // Eight items and two separators. The checks below address fixed positions, so a wrong
        // count ends the test here.
        ASSERT_EQ(10, GetMenuItemCount(menu));
        EXPECT_EQ("Version:", MenuString(menu, 0));
        EXPECT_TRUE(GetMenuState(menu, 0, MF_BYPOSITION) & MF_GRAYED);
        EXPECT_TRUE(GetMenuState(menu, 2, MF_BYPOSITION) & MF_SEPARATOR);
        EXPECT_TRUE(GetMenuState(menu, 7, MF_BYPOSITION) & MF_SEPARATOR);
        EXPECT_EQ("Autostart", MenuString(menu, 8));
        EXPECT_TRUE(GetMenuState(menu, 8, MF_BYPOSITION) & MF_CHECKED);
        EXPECT_EQ("Quit", MenuString(menu, 9));
        // BuildTrayMenu hands over a new menu and its caller destroys it, here and after the
        // second build.
        DestroyMenu(menu);
    }
    // As the main form sets it: the certificates and autostart items hidden,
    // the status checked and greyed, a computer name with "&" shown as it is.
    desktop_->SetTrayItem(TTrayItem::ReconfigCertsItem, {"Reconfigure SSL Certificates...", false, true, false});
    // The fields are caption, visible, enabled and checked, in that order: this line is shown,
    // greyed and ticked, while the certificates item above is hidden though enabled.
    desktop_->SetTrayItem(TTrayItem::srvStatusMenu, {"Port 28443 - R&D-PC", true, false, true});
    desktop_->SetTrayItem(TTrayItem::AutoRestartItem, {"Autostart", false, true, false});
    desktop_->SetTrayItem(TTrayItem::About, {"About Orvane", true, true, false});
    HMENU menu = desktop_->BuildTrayMenu();
    struct Row {
        const char* Caption; // nullptr: a separator
        bool Enabled, Checked;
    };
    // A single "&" in a menu caption marks the access key and is not drawn, so the menu has to
    // hold "R&&D-PC" for the user to read "R&D-PC". With two of the ten lines hidden, eight remain
    // and the second separator moves from position 7 to 6.
    const Row expected[] = {
        {"Version:", false, false},      {"Port 28443 - R&&D-PC", false, true}, {nullptr, false, false},
        {"About Orvane", true, false},   {"Settings...", true, false},         {"Logs...", true, false},
        {nullptr, false, false},         {"Quit", true, false},
    };
    // Must hold before the loop, which pairs rows and menu lines by position alone.
    ASSERT_EQ(static_cast<int>(std::size(expected)), GetMenuItemCount(menu));
    for (UINT i = 0; i < std::size(expected); ++i) {
        const UINT state = GetMenuState(menu, i, MF_BYPOSITION);
        if (!expected[i].Caption) {
            EXPECT_TRUE(state & MF_SEPARATOR) << i;
            // A separator has no caption or item state worth comparing, and a null Caption must
            // not reach the string comparison below.
            continue;
        }
        EXPECT_EQ(expected[i].Caption, MenuString(menu, i)) << i;
        EXPECT_EQ(!expected[i].Enabled, (state & MF_GRAYED) != 0) << i;
        EXPECT_EQ(expected[i].Checked, (state & MF_CHECKED) != 0) << i;
    }
    DestroyMenu(menu);
}

// Sends menu commands straight to the tray window, as if chosen, to show that the window itself
// checks an item's state and does not rely on the menu having left it out.
TEST_F(WinDesktopTest, AMenuCommandReachesTheHandlerOnlyForItemsTheMenuOffers)
{
    std::vector<TTrayItem> clicked;
    desktop_->OnTrayItemClicked([&](TTrayItem item) {
        // Recorded before the throw, so ExitItem appears in the list even though its handler
        // fails.
        clicked.push_back(item);
        if (item == TTrayItem::ExitItem)
            throw std::runtime_error("exit failed");
    });
    std::string failure;
    // The exception arrives as a pointer and has to be thrown again to read its text. Reaching
    // this handler means it was caught on the way and did not travel out through the window
    // procedure.
    SetUnhandledFailureHandler([&](std::exception_ptr e) {
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& x) {
            failure = x.what();
        }
    });
    desktop_->SetTrayItem(TTrayItem::ReconfigCertsItem, {"Reconfigure", false, true, false});
    auto command = [&](TTrayItem item) {
        // SendMessage returns after the command has been handled, so the recorded order is the
        // order of the calls below.
        SendMessageW(desktop_->TrayWindow(), WM_COMMAND, MAKEWPARAM(WinDesktop::TrayItemId(item), 0), 0);
    };
    command(TTrayItem::About);
    command(TTrayItem::VersionMenu);       // greyed
    command(TTrayItem::ReconfigCertsItem); // hidden
    command(TTrayItem::sitesMgrMenuItm);
    command(TTrayItem::ExitItem); // its failure goes to the handler of unexpected failures
    // 999 is the id of no item here; the command must be ignored without calling the handler.
    SendMessageW(desktop_->TrayWindow(), WM_COMMAND, MAKEWPARAM(999, 0), 0);
    EXPECT_EQ((std::vector<TTrayItem>{TTrayItem::About, TTrayItem::sitesMgrMenuItm, TTrayItem::ExitItem}), clicked);
    EXPECT_EQ("exit failed", failure);
}

// Covers the two pure translations first, types and buttons to a Win32 style and a Win32 answer
// back to a modal result, then sends whole calls through the desktop with the box itself replaced.
TEST_F(WinDesktopTest, BoxTypesAndButtonSetsMapOntoWin32)
{
    struct Case {
        TMsgDlgType Type;
        TMsgDlgButtons Buttons;
        UINT Style;
    };
    // Win32 offers only fixed button sets, so a request for a single button may show more than was
    // asked. mbIgnore alone gives abort, retry and ignore, the set that contains it; mbYes gives
    // yes and no, not the larger set with cancel. mtCustom adds no icon.
    const Case cases[] = {
        {TMsgDlgType::mtError, mbOK, MB_OK | MB_ICONERROR},
        {TMsgDlgType::mtWarning, mbOK, MB_OK | MB_ICONWARNING},
        {TMsgDlgType::mtInformation, mbOK, MB_OK | MB_ICONINFORMATION},
        {TMsgDlgType::mtConfirmation, mbYes | mbNo, MB_YESNO | MB_ICONQUESTION},
        {TMsgDlgType::mtCustom, mbYes | mbNo | mbCancel, MB_YESNOCANCEL},
        {TMsgDlgType::mtCustom, mbOK | mbCancel, MB_OKCANCEL},
        {TMsgDlgType::mtCustom, mbRetry | mbCancel, MB_RETRYCANCEL},
        {TMsgDlgType::mtCustom, mbAbort | mbRetry | mbIgnore, MB_ABORTRETRYIGNORE},
        {TMsgDlgType::mtCustom, 0, MB_OK},                 // nothing asked: one OK
        {TMsgDlgType::mtCustom, mbYes, MB_YESNO},          // the smallest set that holds it
        {TMsgDlgType::mtCustom, mbIgnore, MB_ABORTRETRYIGNORE},
        {TMsgDlgType::mtCustom, mbCancel, MB_OKCANCEL},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.Style, MessageBoxStyle(c.Type, c.Buttons)) << c.Buttons;
    // MessageBoxW returns 0 on failure, which no button does. Turning it into mrCancel means a box
    // nobody saw does not count as consent.
    const std::pair<int, TModalResult> results[] = {
        {IDOK, mrOk},       {IDCANCEL, mrCancel}, {IDYES, mrYes}, {IDNO, mrNo},
        {IDABORT, mrAbort}, {IDRETRY, mrRetry},   {IDIGNORE, mrIgnore},
        {0, mrCancel}, // the box could not be shown
    };
    for (const auto& [id, result] : results)
        EXPECT_EQ(result, ModalResultOfButton(id)) << id;

    // Through the desktop: UTF-8 in, UTF-16 to Win32, on the main thread, on top.
    FakeBoxes(IDNO);
    EXPECT_EQ(mrNo, desktop_->MessageBox("Grüße", "Straße – ✓", TMsgDlgType::mtConfirmation, mbYes | mbNo));
    // Holds a value that is none of the expected results, so the wait below can tell when the
    // worker has its answer.
    std::atomic<int> fromWorker{-1};
    std::thread worker([&] {
        fromWorker = desktop_->MessageBox("c", "t", TMsgDlgType::mtError, mbOK);
    });
    // Serves the queue while the worker is inside MessageBox; its box is run on this thread, as
    // the last check confirms.
    EXPECT_TRUE(main_.WaitFor([&] { return fromWorker.load() != -1; }, seconds(10)));
    worker.join();
    // The answer is No although only OK was offered, since the replacement returns the same button
    // for whatever it is asked.
    EXPECT_EQ(mrNo, fromWorker.load());
    ASSERT_EQ(2u, boxes_.size());
    // Written with escapes, so the expected UTF-16 text does not depend on how the compiler reads
    // the source's character set.
    EXPECT_EQ(L"Stra\u00dfe \u2013 \u2713", boxes_[0].Text);
    EXPECT_EQ(L"Gr\u00fc\u00dfe", boxes_[0].Caption);
    // Only the button and icon bits are compared, because the desktop adds further flags such as
    // the topmost one checked next.
    EXPECT_EQ(static_cast<UINT>(MB_YESNO | MB_ICONQUESTION), boxes_[0].Style & (MB_TYPEMASK | MB_ICONMASK));
    EXPECT_TRUE(boxes_[0].Style & MB_TOPMOST);
    EXPECT_TRUE(boxes_[0].OnMain);
    EXPECT_TRUE(boxes_[1].OnMain);
}

// Leaves the message box function alone, so a real Win32 box opens. It is found by its caption,
// which therefore has to be one that no other window carries.
TEST_F(WinDesktopTest, ARealBoxShowsItsButtonsAndAnswersThePressedOne)
{
    const std::wstring caption = L"Orvane box test";
    bool checked = false;
    main_.PostDelayed(50, [&] {
        std::function<void()> find = [&] {
            HWND box = FindWindowW(nullptr, caption.c_str());
            if (!box) {
                main_.PostDelayed(20, find);
                return;
            }
            // The box must hold exactly the requested choice: Yes and No are there, and an OK
            // button would mean the style was not passed on.
            checked = GetDlgItem(box, IDYES) && GetDlgItem(box, IDNO) && !GetDlgItem(box, IDOK);
            HoldForScreenshot("messagebox");
            // The command a press of No produces. Being posted, it is handled after this function
            // has returned to the box's own loop.
            PostMessageW(box, WM_COMMAND, IDNO, 0);
        };
        find();
    });
    EXPECT_EQ(mrNo, desktop_->MessageBox(WideToUtf8(caption), "Print the second side now?",
                                         TMsgDlgType::mtConfirmation, mbYes | mbNo));
    EXPECT_TRUE(checked);
}

// Shows that closing hides the window and keeps it, so a second ShowAbout reuses the same handle
// with new text.
TEST_F(WinDesktopTest, TheAboutWindowShowsAndOnlyHidesOnAClick)
{
    desktop_->ShowAbout("About Orvane", "Orvane\nVersion: 1.0.0.1");
    HWND about = desktop_->About();
    ASSERT_NE(nullptr, about);
    EXPECT_TRUE(IsWindowVisible(about));
    EXPECT_EQ("About Orvane", WindowTextOf(about));
    RECT client{};
    // A client rectangle starts at 0,0, so right and bottom are the width and height.
    GetClientRect(about, &client);
    EXPECT_EQ(500, client.right);
    EXPECT_EQ(300, client.bottom);
    HoldForScreenshot("about");
    SendMessageW(about, WM_LBUTTONDOWN, 0, 0);
    EXPECT_FALSE(IsWindowVisible(about));
    desktop_->ShowAbout("About again", "text");
    EXPECT_EQ(about, desktop_->About());
    EXPECT_TRUE(IsWindowVisible(about));
    SendMessageW(about, WM_CLOSE, 0, 0);
    EXPECT_FALSE(IsWindowVisible(about));
    // The default handling of WM_CLOSE destroys a window. This one has to survive it, or the kept
    // handle would be stale at the next ShowAbout.
    EXPECT_TRUE(IsWindow(about));
}

TEST_F(WinDesktopTest, TheAboutWindowClosesByItsButtonsAndKeys)
{
    desktop_->ShowAbout("About Orvane", "Orvane");
    HWND about = desktop_->About();
    ASSERT_NE(nullptr, about);
    EXPECT_TRUE(GetWindowLongPtrW(about, GWL_STYLE) & WS_SYSMENU); // the close box
    // The button carries IDCANCEL, the same id that dialog handling sends for Escape, so both
    // arrive as one command.
    HWND close = GetDlgItem(about, IDCANCEL);
    ASSERT_NE(nullptr, close);
    EXPECT_EQ("Close", WindowTextOf(close));
    // Inside the window, clear of the text.
    RECT button{};
    GetWindowRect(close, &button);
    // Brings the button from screen to client coordinates, where it can be held against the
    // window's 500 by 300.
    MapWindowPoints(nullptr, about, reinterpret_cast<POINT*>(&button), 2);
    EXPECT_GT(button.left, 0);
    EXPECT_LE(button.right, 500);
    EXPECT_LE(button.bottom, 300);

    struct Case {
        const char* Name;
        std::function<void()> Act;
    };
    // The key cases send to whichever window has the focus, so they only test the About window
    // because the loop checks the focus first.
    const Case cases[] = {
        {"Escape, the window having the keys", [&] { SendMessageW(GetFocus(), WM_KEYDOWN, VK_ESCAPE, 0); }},
        {"Enter", [&] { SendMessageW(GetFocus(), WM_KEYDOWN, VK_RETURN, 0); }},
        {"Escape as a dialog sends it", [&] { SendMessageW(about, WM_COMMAND, IDCANCEL, 0); }},
        {"the Close button", [&] { ClickButton(close); }},
    };
    for (const Case& c : cases) {
        // The previous case hid the window, so it is shown again for each way of closing it.
        desktop_->ShowAbout("About Orvane", "Orvane");
        ASSERT_TRUE(IsWindowVisible(about)) << c.Name;
        EXPECT_EQ(about, GetFocus()) << c.Name;
        c.Act();
        EXPECT_FALSE(IsWindowVisible(about)) << c.Name;
    }
    // Other keys leave it open.
    desktop_->ShowAbout("About Orvane", "Orvane");
    // Goes straight to the window and not through the focus, so it reaches the same key handling
    // whatever has the focus.
    SendMessageW(about, WM_KEYDOWN, 'A', 0);
    EXPECT_TRUE(IsWindowVisible(about));
}

// Runs the real dialog once per way of answering, then twice more for its layout and for an empty
// site.
TEST_F(WinDesktopTest, TheAskDialogAnswersByItsButtonsKeysAndCloseBox)
{
    struct Case {
        const char* Name;
        bool SiteKnown;
        bool Check;
        std::function<void(WinAskSiteDialog&)> Act;
        TModalResult Result;
        bool Remember;
    };
    auto command = [](int id) {
        // Posted so that the driving function returns to the dialog's loop before the dialog ends.
        return [id](WinAskSiteDialog& d) { PostMessageW(d.Handle(), WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), 0); };
    };
    // The close box row reports the tick together with mrClose: the dialog passes on what it saw,
    // and leaving such an answer out of the lists is up to its caller. In the last row the box is
    // ticked by message although it is disabled, and the answer still says not to remember.
    const Case cases[] = {
        {"allow, remembered", true, true, [](WinAskSiteDialog& d) { ClickButton(d.Control(WinAskSiteDialog::btnAllow)); },
         mrYes, true},
        {"block", true, false, [](WinAskSiteDialog& d) { ClickButton(d.Control(WinAskSiteDialog::btnBlock)); }, mrNo,
         false},
        {"enter is allow", true, false, command(IDOK), mrYes, false},
        {"escape is block", true, true, command(IDCANCEL), mrNo, true},
        {"close box", true, true, [](WinAskSiteDialog& d) { PostMessageW(d.Handle(), WM_CLOSE, 0, 0); }, mrClose, true},
        {"unknown site never remembers", false, true,
         [](WinAskSiteDialog& d) { ClickButton(d.Control(WinAskSiteDialog::btnAllow)); }, mrYes, false},
    };
    for (const Case& c : cases) {
        TAskSiteAnswer answer;
        WithDialog<WinAskSiteDialog>([&] { answer = desktop_->AskSite("shop.example.com:8443", c.SiteKnown); },
                                     [&](WinAskSiteDialog& d) {
                                         HWND check = d.Control(WinAskSiteDialog::chkRemember);
                                         // IsWindowEnabled returns a BOOL that may be any nonzero
                                         // value, so it is reduced to a bool before the
                                         // comparison.
                                         EXPECT_EQ(c.SiteKnown, IsWindowEnabled(check) != FALSE) << c.Name;
                                         SetChecked(check, c.Check);
                                         c.Act(d);
                                     });
        // Valid only now: AskSite fills the answer when the dialog has closed, which is after the
        // driving function has run.
        EXPECT_EQ(c.Result, answer.Result) << c.Name;
        EXPECT_EQ(c.Remember, answer.Remember) << c.Name;
    }

    // The layout: the designed client area, captions and the site as given.
    WithDialog<WinAskSiteDialog>([&] { desktop_->AskSite("a-very-long-host-name.with.many.parts.example.com:8443", true); },
                                 [&](WinAskSiteDialog& d) {
                                     RECT client{};
                                     GetClientRect(d.Handle(), &client);
                                     // 442 by 228 are pixels at 96 DPI, so this relies on the test
                                     // screen having that setting.
                                     EXPECT_EQ(442, client.right);
                                     EXPECT_EQ(228, client.bottom);
                                     EXPECT_EQ(ORVNPRODUCTNAME, WindowTextOf(d.Handle()));
                                     EXPECT_EQ(lblWebsiteConnect + " " + ORVNPRODUCTNAME,
                                               WindowTextOf(d.Control(WinAskSiteDialog::Label1)));
                                     EXPECT_EQ("a-very-long-host-name.with.many.parts.example.com:8443",
                                               WindowTextOf(d.Control(WinAskSiteDialog::lblSite)));
                                     EXPECT_EQ(btnWebsiteAllow, WindowTextOf(d.Control(WinAskSiteDialog::btnAllow)));
                                     EXPECT_TRUE(GetWindowLongPtrW(d.Handle(), GWL_EXSTYLE) & WS_EX_TOPMOST);
                                     HoldForScreenshot("askdialog");
                                     PostMessageW(d.Handle(), WM_CLOSE, 0, 0);
                                 });
    // The site is passed as known but without a name. The dialog goes by the empty name, shows the
    // caption for an unknown website and keeps the box disabled.
    WithDialog<WinAskSiteDialog>([&] { desktop_->AskSite("", true); }, [&](WinAskSiteDialog& d) {
        EXPECT_EQ(lblWebsiteUnkown, WindowTextOf(d.Control(WinAskSiteDialog::lblSite)));
        EXPECT_FALSE(IsWindowEnabled(d.Control(WinAskSiteDialog::chkRemember)));
        PostMessageW(d.Handle(), WM_CLOSE, 0, 0);
    });
}

// Joins the parts: the form asks through the real dialog, the refusal is written to the block
// list, and CheckSiteTrust then finds it for the same origin in lower case.
TEST_F(WinDesktopTest, TheAskFormRemembersThroughTheDialog)
{
    TConfigManager::Init();
    bool allowed = false;
    WithDialog<WinAskSiteDialog>([&] { allowed = TWhiteListAskForm().Execute("https://Shop.Example.com:8443"); },
                                 [&](WinAskSiteDialog& d) {
                                     EXPECT_EQ("shop.example.com:8443",
                                               WindowTextOf(d.Control(WinAskSiteDialog::lblSite)));
                                     SetChecked(d.Control(WinAskSiteDialog::chkRemember), true);
                                     ClickButton(d.Control(WinAskSiteDialog::btnBlock));
                                 });
    EXPECT_FALSE(allowed);
    // Shows the refusal took effect beyond this one answer: a later check of the origin finds it
    // blocked without asking.
    EXPECT_EQ(stBlocked, CheckSiteTrust("https://shop.example.com:8443"));
}

// Walks through the four tabs in one session of the dialog, comparing controls, list files and
// stored settings after each step. Later steps build on earlier ones, such as the block list entry
// that is added and then deleted.
TEST_F(WinDesktopTest, TheSettingsDialogDrivesItsForm)
{
    TConfigManager::Init();
    // The dialog reports warnings and confirmations in message boxes; real ones would wait for a
    // user in the middle of the run.
    FakeBoxes();
    TSettingsForm form;
    WithDialog<WinSettingsDialog>([&] { desktop_->ShowSettingsDialog(form); }, [&](WinSettingsDialog& d) {
        RECT client{};
        GetClientRect(d.Handle(), &client);
        EXPECT_EQ(615, client.right);
        EXPECT_EQ(447, client.bottom);
        EXPECT_EQ(form.Title(), WindowTextOf(d.Handle()));
        EXPECT_EQ(4, SendMessageW(d.Control(WinSettingsDialog::tabSettings), TCM_GETITEMCOUNT, 0, 0));
        HoldForScreenshot("settings-sites");

        // Sites: an origin goes in as host:port, into the active list and its file.
        SetWindowTextOf(d.Control(WinSettingsDialog::txtURL), "https://Shop.Example:8443/path");
        ClickButton(d.Control(WinSettingsDialog::btnAdd));
        HWND allowed = d.Control(WinSettingsDialog::allowedLst);
        EXPECT_EQ(1, SendMessageW(allowed, LB_GETCOUNT, 0, 0));
        EXPECT_EQ("", WindowTextOf(d.Control(WinSettingsDialog::txtURL)));
        // Scheme and path are dropped but the case is kept, unlike in the ask form, which lowers
        // it. The file is already written at Add, without any Apply.
        EXPECT_EQ("Shop.Example:8443\r\n", test::ReadFile(form.AllowListPath));
        // The two inner lists share one input field and one Add button, so this choice decides
        // which file the next entry goes to.
        d.SelectInnerTab(1);
        EXPECT_EQ(lblSitesManagerBlockedTitle, WindowTextOf(d.Control(WinSettingsDialog::Label1)));
        EXPECT_TRUE(IsWindowVisible(d.Control(WinSettingsDialog::blockedLst)));
        EXPECT_FALSE(IsWindowVisible(allowed));
        SetWindowTextOf(d.Control(WinSettingsDialog::txtURL), "blocked.example");
        ClickButton(d.Control(WinSettingsDialog::btnAdd));
        EXPECT_EQ("blocked.example\r\n", test::ReadFile(form.BlockListPath));
        // A port that is no number: a warning, nothing added.
        SetWindowTextOf(d.Control(WinSettingsDialog::txtURL), "bad.example:http");
        ClickButton(d.Control(WinSettingsDialog::btnAdd));
        // Must hold before back() is called, which is undefined on an empty vector.
        ASSERT_FALSE(boxes_.empty());
        EXPECT_TRUE(boxes_.back().Style & MB_ICONWARNING);
        EXPECT_EQ("blocked.example\r\n", test::ReadFile(form.BlockListPath));
        // Delete works on the selected line, so the only entry, at index 0, is selected first.
        SendMessageW(d.Control(WinSettingsDialog::blockedLst), LB_SETCURSEL, 0, 0);
        ClickButton(d.Control(WinSettingsDialog::deleteBtn));
        EXPECT_EQ("", test::ReadFile(form.BlockListPath));
        // The allow list must be untouched by a deletion made while the blocked list is showing.
        EXPECT_EQ("Shop.Example:8443\r\n", test::ReadFile(form.AllowListPath));

        // Proxy: written at Apply and confirmed.
        d.SelectTab(1);
        EXPECT_TRUE(IsWindowVisible(d.Control(WinSettingsDialog::txtProxyHost)));
        // The input field of the first tab has to vanish with its page, although it was not hidden
        // by itself.
        EXPECT_FALSE(IsWindowVisible(d.Control(WinSettingsDialog::txtURL)));
        SetWindowTextOf(d.Control(WinSettingsDialog::txtProxyHost), "proxy.example");
        SetWindowTextOf(d.Control(WinSettingsDialog::txtProxyPort), "3128");
        // The choice is made by index but stored by name: entry 3 of the box is read back below as
        // "BASIC".
        SendMessageW(d.Control(WinSettingsDialog::cboProxyAuth), CB_SETCURSEL, 3, 0);
        HoldForScreenshot("settings-proxy");
        // The warning about the bad port is still recorded; without clearing, the count after
        // Apply would be 2.
        boxes_.clear();
        ClickButton(d.Control(WinSettingsDialog::btnProxyApply2));
        ASSERT_EQ(1u, boxes_.size());
        EXPECT_EQ(Utf8ToWide(msgProxySettingsSaved), boxes_[0].Text);
        EXPECT_EQ("proxy.example", TConfigManager::Get("ProxyHost", ""));
        EXPECT_EQ("3128", TConfigManager::Get("ProxyPort", ""));
        EXPECT_EQ("BASIC", TConfigManager::Get("ProxyAuth", ""));

        // Certificates: the vault group is this build's to keep closed.
        d.SelectTab(2);
        EXPECT_FALSE(IsWindowEnabled(d.Control(WinSettingsDialog::btnPFXApply)));
        EXPECT_FALSE(IsWindowVisible(d.Control(WinSettingsDialog::txtPFXPassword)));
        EXPECT_TRUE(IsWindowVisible(d.Control(WinSettingsDialog::txtPFXFilePath)));
        // The blanks around the name are there to be trimmed: the file must hold "printer.local"
        // and a line end, nothing more.
        SetWindowTextOf(d.Control(WinSettingsDialog::txtSAN), " printer.local ");
        ClickButton(d.Control(WinSettingsDialog::btnAddSAN));
        EXPECT_EQ("printer.local\r\n", test::ReadFile(form.SanPath));
        HoldForScreenshot("settings-certificates");

        // Advanced: the server Apply writes, flags the restart and closes.
        d.SelectTab(3);
        HoldForScreenshot("settings-advanced");
        SetChecked(d.Control(WinSettingsDialog::chkUseSSL), false);
        // This Apply closes the dialog itself, so no WM_CLOSE is posted; if it stopped doing so,
        // the modal loop would not end.
        ClickButton(d.Control(WinSettingsDialog::btnServerApply));
    });
    // The form outlives the dialog and carries its result: the caller learns from these two flags
    // what has to be restarted. Saving the proxy and lists has set neither of the wrong ones.
    EXPECT_TRUE(form.ServerSettingsChanged);
    EXPECT_FALSE(form.PrintJobsWatcherChanged);
    EXPECT_EQ("false", TConfigManager::Get("UseSSL", ""));
    // WithDialog finds its dialog through Current, so an entry left behind here would mislead the
    // next one.
    EXPECT_EQ(nullptr, TCodeDialog::Current());
}

// Checks first how controls are grouped, then that switching tabs shows one group and hides the
// other three.
TEST_F(WinDesktopTest, EachTabShowsOnlyItsOwnPage)
{
    TConfigManager::Init();
    TSettingsForm form;
    // A control of each page, the group boxes among them.
    const int probes[4][2] = {
        {WinSettingsDialog::txtURL, WinSettingsDialog::clearBtn},
        {WinSettingsDialog::txtProxyHost, WinSettingsDialog::chkProxyAutoDetection},
        {WinSettingsDialog::gbCA, WinSettingsDialog::GroupBox2},
        {WinSettingsDialog::gbServer, WinSettingsDialog::chkUseSSL},
    };
    WithDialog<WinSettingsDialog>([&] { desktop_->ShowSettingsDialog(form); }, [&](WinSettingsDialog& d) {
        HWND tabs = d.Control(WinSettingsDialog::tabSettings);
        RECT area{};
        GetClientRect(tabs, &area);
        // Turns the tab control's full area into the part left for a page, without the row of tabs
        // and the borders.
        SendMessageW(tabs, TCM_ADJUSTRECT, FALSE, reinterpret_cast<LPARAM>(&area));
        // The pages are measured against the dialog below, so the area has to be in the dialog's
        // coordinates as well.
        MapWindowPoints(tabs, d.Handle(), reinterpret_cast<POINT*>(&area), 2);
        // Every control of a tab lies on one page, which covers the tab's area.
        for (const auto& page : probes) {
            HWND parent = GetParent(d.Control(page[0]));
            // The parent has to be a page window, since hiding that one window is enough to hide
            // everything on it.
            EXPECT_NE(d.Handle(), parent);
            EXPECT_EQ(parent, GetParent(d.Control(page[1])));
            RECT r{};
            GetWindowRect(parent, &r);
            MapWindowPoints(nullptr, d.Handle(), reinterpret_cast<POINT*>(&r), 2);
            EXPECT_EQ(area.left, r.left);
            EXPECT_EQ(area.top, r.top);
            EXPECT_EQ(area.right, r.right);
            EXPECT_EQ(area.bottom, r.bottom);
        }
        // Clicks on the tabs, as the tab control reports them, in an order
        // that leaves every page once for every other.
        int step = 0;
        for (int shown : {3, 1, 2, 0, 2, 3, 0, 1}) {
            // Selecting by message sends no notification, so the dialog would not notice it; the
            // TCN_SELCHANGE that a click causes is built by hand and sent next.
            SendMessageW(tabs, TCM_SETCURSEL, static_cast<WPARAM>(shown), 0);
            NMHDR click{tabs, static_cast<UINT_PTR>(WinSettingsDialog::tabSettings), static_cast<UINT>(TCN_SELCHANGE)};
            SendMessageW(d.Handle(), WM_NOTIFY, click.idFrom, reinterpret_cast<LPARAM>(&click));
            HoldForScreenshot("tabs-" + std::to_string(step++) + "-tab" + std::to_string(shown));
            // IsWindowVisible is false for a child whose parent is hidden, so a control needs no
            // state of its own. Four tabs with two probes give eight checks per step.
            for (int t = 0; t < 4; ++t)
                for (int id : probes[t])
                    EXPECT_EQ(t == shown, IsWindowVisible(d.Control(id)) != FALSE)
                        << "tab " << shown << " shown, control " << id << " of tab " << t;
        }
        PostMessageW(d.Handle(), WM_CLOSE, 0, 0);
    });
}

// Lets the dialog and SitesManagerAdd write to the same allow list in turn. Each opens a file last
// written by the other, so differing line ends would show up as mixed, joined or blank lines.
TEST_F(WinDesktopTest, AListWrittenByTheDialogAndByARequestHasOneLineEnd)
{
    TConfigManager::Init();
    FakeBoxes();
    // A new form and dialog for each entry, so the list is loaded from the file again and includes
    // what the request added in between.
    auto addInDialog = [&](const std::string& site) {
        TSettingsForm form;
        WithDialog<WinSettingsDialog>([&] { desktop_->ShowSettingsDialog(form); }, [&](WinSettingsDialog& d) {
            SetWindowTextOf(d.Control(WinSettingsDialog::txtURL), site);
            ClickButton(d.Control(WinSettingsDialog::btnAdd));
            PostMessageW(d.Handle(), WM_CLOSE, 0, 0);
        });
        return form.AllowListPath;
    };
    addInDialog("first.example");
    // The second argument selects the allow list, as the final comparison of that file shows.
    SitesManagerAdd("second.example:8443", true); // as a page's request adds
    addInDialog("third.example");
    SitesManagerAdd("fourth.example", true);
    const std::string path = addInDialog("fifth.example");
    EXPECT_EQ("first.example\r\nsecond.example:8443\r\nthird.example\r\nfourth.example\r\nfifth.example\r\n",
              test::ReadFile(path));
}

TEST_F(WinDesktopTest, TheWatcherCountStartsAtTheProcessorCountAndIsKept)
{
    TConfigManager::Init();
    FakeBoxes();
    // hardware_concurrency may return 0 when the count is unknown, so it is raised to 1, and the
    // upper end is 100: 8 processors give 8, 0 gives 1 and 128 give 100.
    const int processors = std::min(100, static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
    TSettingsForm first;
    WithDialog<WinSettingsDialog>([&] { desktop_->ShowSettingsDialog(first); }, [&](WinSettingsDialog& d) {
        HWND threads = d.Control(WinSettingsDialog::sePrintJobsWatcherThreads);
        EXPECT_EQ(std::to_string(processors), WindowTextOf(threads));
        SetWindowTextOf(threads, "250"); // past the range: its end
        // Apply closes the dialog here too, so there is no WM_CLOSE to post.
        ClickButton(d.Control(WinSettingsDialog::btnPrintJobsThreadsApply));
    });
    EXPECT_TRUE(first.PrintJobsWatcherChanged);
    EXPECT_FALSE(first.ServerSettingsChanged);
    // The typed 250 is brought down to the top of the range before it is stored; the user gets the
    // usual confirmation.
    EXPECT_EQ("100", TConfigManager::Get("PrintJobsWatcherMaxThreads", ""));
    ASSERT_EQ(1u, boxes_.size());
    EXPECT_EQ(Utf8ToWide(msgPJWSettingsSaved), boxes_[0].Text);

    // From here on a stored value exists, and the second dialog must show it in place of the
    // processor count.
    TConfigManager::InsertOrUpdate("PrintJobsWatcherMaxThreads", "7");
    TSettingsForm second;
    WithDialog<WinSettingsDialog>([&] { desktop_->ShowSettingsDialog(second); }, [&](WinSettingsDialog& d) {
        EXPECT_EQ("7", WindowTextOf(d.Control(WinSettingsDialog::sePrintJobsWatcherThreads)));
        PostMessageW(d.Handle(), WM_CLOSE, 0, 0);
    });
    // Closed by its close box: nothing flagged.
    EXPECT_FALSE(second.PrintJobsWatcherChanged);
    EXPECT_FALSE(second.ServerSettingsChanged);
}

TEST_F(WinDesktopTest, TheLogViewerShowsTheFormsLinesReadOnly)
{
    TViewLogsForm form;
    form.Lines = {"2026-12-27 01:00:00 orvn1: started", "2026-12-27 01:00:01 orvn1: listening on 28443"};
    WithDialog<WinLogViewer>([&] { desktop_->ShowLogViewer(form); }, [&](WinLogViewer& v) {
        HWND memo = v.Control(WinLogViewer::Memo1);
        // Every line gets its own CR LF, the last one included, so the text ends with a line
        // break.
        EXPECT_EQ(form.Lines[0] + "\r\n" + form.Lines[1] + "\r\n", WindowTextOf(memo));
        EXPECT_TRUE(GetWindowLongPtrW(memo, GWL_STYLE) & ES_READONLY);
        EXPECT_EQ(form.Title(), WindowTextOf(v.Handle()));
        HoldForScreenshot("logviewer");
        // The text area grows with the window.
        RECT before{}, after{};
        GetWindowRect(memo, &before);
        // The flags keep position and stacking, so only the outer size changes, to 900 by 600.
        SetWindowPos(v.Handle(), nullptr, 0, 0, 900, 600, SWP_NOMOVE | SWP_NOZORDER);
        GetWindowRect(memo, &after);
        EXPECT_GT(after.right - after.left, before.right - before.left);
        PostMessageW(v.Handle(), WM_CLOSE, 0, 0);
    });
}

TEST_F(WinDesktopTest, AnEmptyLogViewerSaysWhyAndWhereTheLogIs)
{
    TViewLogsForm form;
    form.Lines.clear();
    WithDialog<WinLogViewer>([&] { desktop_->ShowLogViewer(form); }, [&](WinLogViewer& v) {
        const std::string text = WindowTextOf(v.Control(WinLogViewer::Memo1));
        // The edit breaks lines only at CR LF.
        std::string expected;
        // Builds the expected text one character at a time: "a\nb" becomes "a\r\nb", and other
        // characters are copied as they are.
        for (char c : TViewLogsForm::EmptyText())
            expected += c == '\n' ? std::string("\r\n") : std::string(1, c);
        // The whole text counts as one line of the viewer and so gets the closing CR LF as well.
        EXPECT_EQ(expected + "\r\n", text);
        EXPECT_NE(std::string::npos, text.find(TEventLog::LogFilePath()));
        HoldForScreenshot("logviewer-empty");
        PostMessageW(v.Handle(), WM_CLOSE, 0, 0);
    });
}

// Measures every child window at 96 DPI, changes to 144 and compares each with its scaled place,
// then changes back and demands the first layout exactly. The return trip would expose sizes
// computed from already rounded ones.
TEST_F(WinDesktopTest, TheSettingsDialogIsLaidOutAgainForTheDpiOfItsScreen)
{
    TConfigManager::Init();
    TSettingsForm form;
    WithDialog<WinSettingsDialog>([&] { desktop_->ShowSettingsDialog(form); }, [&](WinSettingsDialog& d) {
        // The comparisons below take the first measurement as the 96 DPI design, so they mean
        // nothing if the dialog started at another setting.
        ASSERT_EQ(96, d.Dpi());
        const std::map<HWND, RECT> at96 = ChildRects(d.Handle());
        // A lower bound, so that an enumeration that found nothing cannot let the loops below pass
        // without a check.
        ASSERT_GT(at96.size(), 40u);
        HWND tabs = d.Control(WinSettingsDialog::tabSettings);
        HWND spin = d.Control(WinSettingsDialog::sePrintJobsWatcherThreadsSpin);
        HWND threads = d.Control(WinSettingsDialog::sePrintJobsWatcherThreads);
        EXPECT_EQ(FontHeightForDpi(8, 96), FontHeightOf(d.Control(WinSettingsDialog::txtURL)));

        // To a screen at 150 %.
        RECT window{};
        GetWindowRect(d.Handle(), &window);
        // Keeps the top left corner and makes width and height one and a half times as large: 600
        // pixels would become 900.
        const RECT suggested{window.left, window.top, window.left + (window.right - window.left) * 3 / 2,
                             window.top + (window.bottom - window.top) * 3 / 2};
        SendDpiChanged(d.Handle(), 144, suggested);
        EXPECT_EQ(144, d.Dpi());
        RECT now{};
        GetWindowRect(d.Handle(), &now);
        EXPECT_EQ(suggested.right - suggested.left, now.right - now.left);
        EXPECT_EQ(suggested.bottom - suggested.top, now.bottom - now.top);
        const std::map<HWND, RECT> at144 = ChildRects(d.Handle());
        // Controls are moved and not created again, so the handles stay valid as keys for
        // comparing both measurements.
        ASSERT_EQ(at96.size(), at144.size());
        RECT area{};
        GetClientRect(tabs, &area);
        MapWindowPoints(tabs, d.Handle(), reinterpret_cast<POINT*>(&area), 2);
        // The result is the page area in the dialog's coordinates, the same ones in which the
        // pages were measured, as the dialog is their parent.
        SendMessageW(tabs, TCM_ADJUSTRECT, FALSE, reinterpret_cast<LPARAM>(&area));
        // Each edge at one and a half times its place, give or take what text
        // widths and tab margins do not scale exactly (a control left as it
        // was is a third off).
        const auto nearly = [](const RECT& was, const RECT& is) {
            const auto edge = [](LONG a, LONG b) {
                // An edge at 100 should move to 150 and may be off by 12, one twelfth; left at 100
                // it fails. Near the origin the floor of 2 pixels applies, since a twelfth of 12
                // would allow only 1.
                const LONG want = ScaleForDpi(a, 144);
                return std::abs(b - want) <= std::max<LONG>(2, want / 12);
            };
            return edge(was.left, is.left) && edge(was.top, is.top) && edge(was.right, is.right) &&
                   edge(was.bottom, is.bottom);
        };
        int checked = 0;
        for (const auto& [control, before] : at96) {
            const RECT after = at144.at(control);
            wchar_t windowClass[32] = L"";
            GetClassNameW(control, windowClass, 32);
            // Names class, id and both rectangles up front, so a failing check tells which of the
            // many controls is meant.
            const std::string what = WideToUtf8(windowClass) + " " + std::to_string(GetDlgCtrlID(control)) + ": " +
                                     std::to_string(before.left) + "," + std::to_string(before.top) + "," +
                                     std::to_string(before.right) + "," + std::to_string(before.bottom) +
                                     " became " + std::to_string(after.left) + "," + std::to_string(after.top) +
                                     "," + std::to_string(after.right) + "," + std::to_string(after.bottom);
            HWND parent = GetParent(control);
            wchar_t parentClass[32] = L"";
            GetClassNameW(parent, parentClass, 32);
            // #32770 is the window class of dialogs, which the pages use. Only windows directly on
            // the dialog or on a page are laid out by it, so deeper ones are left out.
            if (parent != d.Handle() && std::wstring(parentClass) != L"#32770")
                continue; // what a control makes inside itself (a tab control's arrows)
            ++checked;
            if (std::wstring(windowClass) == L"#32770") {
                // A page: over its tab's display area.
                EXPECT_TRUE(EqualRect(&area, &after)) << what;
                continue;
            }
            // The spin arrows follow their edit and not the scaled design, so their distance from
            // the edit's right end must be the same at both settings. Both share one parent, which
            // makes their coordinates comparable.
            if (control == spin) {
                // The arrows sit on the right end of their edit.
                EXPECT_EQ(before.left - at96.at(threads).right, after.left - at144.at(threads).right) << what;
                EXPECT_EQ(at144.at(threads).top, after.top) << what;
                continue;
            }
            EXPECT_EQ(FontHeightForDpi(8, 144), FontHeightOf(control)) << what;
            RECT was = before, is = after;
            // The edit gives up some width to the arrows, and that share does not scale exactly,
            // so both rectangles are extended to the right end of the arrows before comparing.
            if (control == threads) // the edit with the arrows it makes room for
                was.right = at96.at(spin).right, is.right = at144.at(spin).right;
            EXPECT_TRUE(nearly(was, is)) << what;
        }
        // Counts only windows that got past the filter, so it proves that the loop really compared
        // the layout.
        EXPECT_GT(checked, 40);
        // The designed tab control is 584 by 416, which gives 876 by 624 at 144 DPI; unlike the
        // edges above, it has to match exactly.
        EXPECT_EQ(ScaleForDpi(584, 144), at144.at(tabs).right - at144.at(tabs).left);
        EXPECT_EQ(ScaleForDpi(416, 144), at144.at(tabs).bottom - at144.at(tabs).top);
        HoldForScreenshot("settings-144dpi");

        // And back: the layout is the designed one again, to the pixel.
        SendDpiChanged(d.Handle(), 96, window);
        const std::map<HWND, RECT> again = ChildRects(d.Handle());
        for (const auto& [control, before] : at96) {
            const RECT after = again.at(control);
            EXPECT_TRUE(EqualRect(&before, &after)) << GetDlgCtrlID(control);
        }
        // The font has to return with the layout, since rectangles alone would not reveal one left
        // at the larger size.
        EXPECT_EQ(FontHeightForDpi(8, 96), FontHeightOf(d.Control(WinSettingsDialog::txtURL)));
        PostMessageW(d.Handle(), WM_CLOSE, 0, 0);
    });
}

TEST_F(WinDesktopTest, TheAboutWindowFollowsTheDpiOfItsScreen)
{
    desktop_->ShowAbout("About Orvane", "Orvane");
    HWND about = desktop_->About();
    ASSERT_NE(nullptr, about);
    HWND close = GetDlgItem(about, IDCANCEL);
    const LONG font96 = FontHeightOf(close);
    // Negative means a character height, the kind that scales directly with the DPI; the factor of
    // 1.5 at the end depends on it.
    ASSERT_LT(font96, 0);
    // The client area wanted at 144 DPI: 500 by 300, one and a half times as large.
    RECT frame{0, 0, 750, 450};
    // The message carries the outer window size, so the frame and title bar are added around the
    // client area. FALSE says that the window has no menu bar.
    AdjustWindowRectEx(&frame, static_cast<DWORD>(GetWindowLongPtrW(about, GWL_STYLE)), FALSE,
                       static_cast<DWORD>(GetWindowLongPtrW(about, GWL_EXSTYLE)));
    // Adding the frame moved the left and top edges below zero; shifting the whole rectangle puts
    // its corner at 40,30 and leaves its size alone.
    OffsetRect(&frame, 40 - frame.left, 30 - frame.top);
    SendDpiChanged(about, 144, frame);
    RECT client{};
    GetClientRect(about, &client);
    EXPECT_EQ(750, client.right);
    EXPECT_EQ(450, client.bottom);
    RECT button{};
    GetWindowRect(close, &button);
    MapWindowPoints(nullptr, about, reinterpret_cast<POINT*>(&button), 2);
    // 16 pixels from the corner and 88 x 25 at 96 DPI.
    EXPECT_EQ(ScaleForDpi(500 - 16 - 88, 144), button.left);
    // The distances are taken at 96 DPI and the result is scaled: the left edge is 500 - 16 - 88 =
    // 396, which becomes 594, and the width of 88 becomes 132.
    EXPECT_EQ(ScaleForDpi(300 - 16 - 25, 144), button.top);
    EXPECT_EQ(ScaleForDpi(88, 144), button.right - button.left);
    EXPECT_EQ(ScaleForDpi(25, 144), button.bottom - button.top);
    // Font heights are whole numbers, so the product may differ from the real height by up to one
    // pixel of rounding.
    EXPECT_NEAR(font96 * 1.5, FontHeightOf(close), 1.0);
    HoldForScreenshot("about-144dpi");
}

// Covers what each window sizes for itself: the ask dialog's larger font for the site name, and
// the viewer's text area, which is fitted to the client area.
TEST_F(WinDesktopTest, TheAskDialogAndTheLogViewerFollowTheDpiWithWhatTheySizeThemselves)
{
    // To 150 %, the window as Windows suggests it: one and a half times as large.
    const auto to144 = [](HWND window) {
        RECT r{};
        GetWindowRect(window, &r);
        // The rectangle is a temporary that lives until the end of this statement, long enough
        // because the message is sent and not posted.
        SendDpiChanged(window, 144,
                       RECT{r.left, r.top, r.left + (r.right - r.left) * 3 / 2, r.top + (r.bottom - r.top) * 3 / 2});
    };
    const auto placeOf = [](HWND control) {
        RECT r{};
        GetWindowRect(control, &r);
        MapWindowPoints(nullptr, GetParent(control), reinterpret_cast<POINT*>(&r), 2);
        return r;
    };
    // The site in its own larger type (16 pixels at 96 DPI), the buttons as laid out.
    WithDialog<WinAskSiteDialog>([&] { desktop_->AskSite("shop.example.com", true); }, [&](WinAskSiteDialog& d) {
        to144(d.Handle());
        // 16 pixels become 24, so the font height is -24. The button next to it keeps the common 8
        // point font, which shows that the larger font was scaled separately and not replaced by
        // the common one.
        EXPECT_EQ(-ScaleForDpi(16, 144), FontHeightOf(d.Control(WinAskSiteDialog::lblSite)));
        EXPECT_EQ(FontHeightForDpi(8, 144), FontHeightOf(d.Control(WinAskSiteDialog::btnBlock)));
        const RECT block = placeOf(d.Control(WinAskSiteDialog::btnBlock));
        // The designed left edge of 320 becomes 480 and the width of 104 becomes 156.
        EXPECT_EQ(ScaleForDpi(320, 144), block.left);
        EXPECT_EQ(ScaleForDpi(104, 144), block.right - block.left);
        PostMessageW(d.Handle(), WM_CLOSE, 0, 0);
    });
    // The text area keeps its margins (8 and 9 pixels at 96 DPI) in the larger window.
    TViewLogsForm form;
    form.Lines = {"a line"};
    WithDialog<WinLogViewer>([&] { desktop_->ShowLogViewer(form); }, [&](WinLogViewer& v) {
        to144(v.Handle());
        RECT client{};
        GetClientRect(v.Handle(), &client);
        const RECT memo = placeOf(v.Control(WinLogViewer::Memo1));
        EXPECT_EQ(ScaleForDpi(8, 144), memo.left);
        EXPECT_EQ(ScaleForDpi(9, 144), memo.top);
        // The right and bottom margins come from subtracting from the client size, so one pixel of
        // rounding is allowed there; the left and top edges above must match exactly.
        EXPECT_NEAR(ScaleForDpi(9, 144), client.right - memo.right, 1);
        EXPECT_NEAR(ScaleForDpi(9, 144), client.bottom - memo.bottom, 1);
        EXPECT_EQ(FontHeightForDpi(8, 144), FontHeightOf(v.Control(WinLogViewer::Memo1)));
        PostMessageW(v.Handle(), WM_CLOSE, 0, 0);
    });
}

} // namespace
