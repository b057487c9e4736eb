/*
 * Gives the program its Windows desktop: the tray icon with its menu, message boxes, the About
 * window and the other dialogs. The constructor records its thread as the owner of the windows,
 * and the public calls that touch them go through OnMain, which runs the work on that thread. Tray
 * events reach TrayProc, which opens a menu built afresh from items_, and a choice goes through
 * ItemClicked to the registered handler. The About window is created on first use and afterwards
 * only hidden, with its font, picture and icons renewed when the DPI changes.
 */
#include "ui/win/WinDesktop.h"

#include <shellapi.h>

#include <algorithm>
#include <stdexcept>
#include <thread>

#include "core/MainThread.h"
#include "core/UIUtils.h"
#include "core/WinText.h"
#include "ui/UnhandledFailure.h"
#include "ui/win/WinAskSiteDialog.h"
#include "ui/win/WinLogViewer.h"
#include "ui/win/WinPrintDialog.h"
#include "ui/win/WinSettingsDialog.h"
#include "ui/win/WinUi.h"

namespace orvn {

namespace {

constexpr UINT kTrayMessage = WM_APP + 10;
constexpr UINT kTrayIconId = 1;
// Menu ids start above 0 because TrackPopupMenu returns 0 when nothing was chosen.
constexpr int kFirstItemId = 100;
constexpr wchar_t kTrayClass[] = L"OrvnTrayWindow";
constexpr wchar_t kAboutClass[] = L"OrvnAboutWindow";
constexpr int kAboutWidth = 500;
constexpr int kAboutHeight = 300;
constexpr int kAboutButtonWidth = 88;
constexpr int kAboutButtonHeight = 25;

// The order is both that of the menu and that of the ids. TrayItemId adds the enum value to
// kFirstItemId and ItemClicked uses the difference as an index here, so an item must stand at the
// position of its enum value, or a click would reach another item.
constexpr TTrayItem kItems[] = {
    TTrayItem::VersionMenu,     TTrayItem::srvStatusMenu,   TTrayItem::About,
    TTrayItem::sitesMgrMenuItm, TTrayItem::viewLogsMenu,    TTrayItem::ReconfigCertsItem,
    TTrayItem::AutoRestartItem, TTrayItem::ExitItem,
};

struct ButtonSet {
    UINT Style;
    TMsgDlgButtons Buttons;
};

// The order matters for ties: MessageBoxStyle keeps the earlier of two sets that fit equally well.
constexpr ButtonSet kButtonSets[] = {
    {MB_OK, mbOK},
    {MB_OKCANCEL, mbOK | mbCancel},
    {MB_YESNO, mbYes | mbNo},
    {MB_YESNOCANCEL, mbYes | mbNo | mbCancel},
    {MB_RETRYCANCEL, mbRetry | mbCancel},
    {MB_ABORTRETRYIGNORE, mbAbort | mbRetry | mbIgnore},
};

int Bits(TMsgDlgButtons b) { return __builtin_popcount(b); }

// Menu captions are plain text: a "&" (in a computer name, say) is no shortcut marker.
std::wstring MenuText(const std::string& caption)
{
    std::wstring out;
    for (wchar_t c : Utf8ToWide(caption)) {
        // The menu draws a doubled "&" as a single one, so "A&B" goes in as "A&&B".
        out += c;
        if (c == L'&')
            out += L'&';
    }
    return out;
}

void RegisterClassOnce(const wchar_t* name, WNDPROC proc, HICON icon)
{
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = name;
    wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    wc.hbrBackground = reinterpret_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
    wc.hIcon = icon;
    // A class left registered by an earlier WinDesktop in the same process is accepted and used
    // again.
    if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
        throw std::runtime_error("Could not register a window class: " + Win32ErrorText(GetLastError()));
}

// The thread that constructed WinDesktop. OnMain compares against it, so it must be set before
// other threads make calls.
std::thread::id g_owner;

} // namespace

// MessageBoxW knows only fixed sets of buttons, so the closest one is taken: the most requested
// buttons first, then the fewest that were not requested. Yes and Cancel share two buttons with
// MB_YESNOCANCEL but only one with MB_OKCANCEL or MB_YESNO, so the box shows an additional No. If
// no set shares a button with the request, MB_OK remains.
UINT MessageBoxStyle(TMsgDlgType type, TMsgDlgButtons buttons)
{
    UINT icon = 0;
    switch (type) {
    case TMsgDlgType::mtWarning: icon = MB_ICONWARNING; break;
    case TMsgDlgType::mtError: icon = MB_ICONERROR; break;
    case TMsgDlgType::mtInformation: icon = MB_ICONINFORMATION; break;
    case TMsgDlgType::mtConfirmation: icon = MB_ICONQUESTION; break;
    case TMsgDlgType::mtCustom: break;
    }
    UINT style = MB_OK;
    int bestShared = 0, bestExtra = 0;
    for (const ButtonSet& set : kButtonSets) {
        const int shared = Bits(set.Buttons & buttons);
        const int extra = Bits(set.Buttons & ~buttons);
        // Cancel alone first meets MB_OKCANCEL with one shared and one extra button.
        // MB_YESNOCANCEL has two extra and MB_RETRYCANCEL only equals it, so MB_OKCANCEL stays.
        if (shared > bestShared || (shared == bestShared && shared > 0 && extra < bestExtra)) {
            style = set.Style;
            bestShared = shared;
            bestExtra = extra;
        }
    }
    return style | icon;
}

TModalResult ModalResultOfButton(int id)
{
    switch (id) {
    case IDOK: return mrOk;
    case IDYES: return mrYes;
    case IDNO: return mrNo;
    case IDABORT: return mrAbort;
    case IDRETRY: return mrRetry;
    case IDIGNORE: return mrIgnore;
    default: return mrCancel; // IDCANCEL, and a box that could not be shown
    }
}

// An item whose enum value is 2 gets the id 102; ItemClicked reverses this.
int WinDesktop::TrayItemId(TTrayItem item) { return kFirstItemId + static_cast<int>(item); }

UINT WinDesktop::TrayCallbackMessage() { return kTrayMessage; }

WinDesktop::WinDesktop()
{
    g_owner = std::this_thread::get_id();
    messageBox_ = [](HWND owner, const std::wstring& text, const std::wstring& caption, UINT style) {
        return MessageBoxW(owner, text.c_str(), caption.c_str(), style);
    };
    struct Design {
        TTrayItem Item;
        const char* Caption;
        bool Enabled;
        bool Checked;
    };
    // Design-time captions; the main form sets the shown ones.
    static const Design kDesign[] = {
        {TTrayItem::VersionMenu, "Version:", false, false},
        {TTrayItem::srvStatusMenu, "Waiting port to be ready...", false, false},
        {TTrayItem::About, "About", true, false},
        {TTrayItem::sitesMgrMenuItm, "Settings...", true, false},
        {TTrayItem::viewLogsMenu, "Logs...", true, false},
        {TTrayItem::ReconfigCertsItem, "Reconfigure SSL Certificates...", true, false},
        {TTrayItem::AutoRestartItem, "Autostart", true, true},
        {TTrayItem::ExitItem, "Quit", true, false},
    };
    // All the items of kItems need an entry here, because BuildTrayMenu and ItemClicked read them
    // with at(), which throws for a missing one.
    for (const Design& d : kDesign)
        items_[d.Item] = {d.Caption, true, d.Enabled, d.Checked};

    RegisterClassOnce(kTrayClass, &WinDesktop::TrayProc, nullptr);
    RegisterClassOnce(kAboutClass, &WinDesktop::AboutProc, nullptr);
    // Windows assigns this number at run time, so TrayProc compares it with a member and cannot
    // use a constant. It is fetched before the window exists, so that the window knows the message
    // from its start.
    taskbarCreated_ = RegisterWindowMessageW(L"TaskbarCreated");
    // A hidden top-level window: the tray's messages and the menu need one
    // (a message-only window would miss the taskbar's restart broadcast).
    window_ = CreateWindowExW(WS_EX_TOOLWINDOW, kTrayClass, L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                              GetModuleHandleW(nullptr), this);
    if (!window_)
        throw std::runtime_error("Could not create the tray window: " + Win32ErrorText(GetLastError()));
    // The tray's small icons at the DPI of the screen the taskbar is on.
    const int dpi = DpiOf(window_);
    const int sx = SystemMetricForDpi(SM_CXSMICON, dpi), sy = SystemMetricForDpi(SM_CYSMICON, dpi);
    // The order fixes the meaning of the index passed to SetTrayImage: 0 online, 1 download, 2
    // offline.
    trayIcons_ = {ResourceIconHandle("TRAYICON_ONLINE", sx, sy), ResourceIconHandle("TRAYICON_DOWNLOAD", sx, sy),
                  ResourceIconHandle("TRAYICON_OFFLINE", sx, sy)};
}

WinDesktop::~WinDesktop()
{
    // The icon is removed while window_ still exists, since the shell identifies it by that window
    // and kTrayIconId.
    if (trayShown_)
        NotifyTray(NIM_DELETE);
    if (about_) {
        // Setting a null icon returns the previous handle. A window does not free icons set this
        // way, so they are destroyed here.
        for (WPARAM kind : {ICON_BIG, ICON_SMALL})
            if (auto icon = reinterpret_cast<HICON>(SendMessageW(about_, WM_SETICON, kind, 0)))
                DestroyIcon(icon);
        DestroyWindow(about_);
    }
    // With the pointer cleared, the messages sent during DestroyWindow go to DefWindowProcW and
    // not to an object that is being torn down.
    SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
    DestroyWindow(window_);
    for (HICON icon : trayIcons_)
        if (icon)
            DestroyIcon(icon);
    if (aboutPicture_)
        DeleteObject(aboutPicture_);
    if (aboutFont_)
        DeleteObject(aboutFont_);
}

// Callers pass lambdas that capture their locals by reference and read the results right
// afterwards, so the work must be finished when this returns. On the owner thread it runs
// directly, without the detour through Invoke.
void WinDesktop::OnMain(const std::function<void()>& fn)
{
    if (std::this_thread::get_id() == g_owner)
        fn();
    else
        GetMainThread().Invoke(fn);
}

LRESULT CALLBACK WinDesktop::TrayProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    // The this pointer given to CreateWindowExW arrives with this message and is kept in the
    // window. Messages that come earlier find no pointer and take the default path below.
    if (message == WM_NCCREATE)
        SetWindowLongPtrW(hwnd, GWLP_USERDATA,
                          reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams));
    auto* self = reinterpret_cast<WinDesktop*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (!self)
        return DefWindowProcW(hwnd, message, wParam, lParam);
    // A C++ exception must not pass through the Windows code that called this procedure, so it is
    // reported here and the message counts as handled.
    try {
        if (message == kTrayMessage) {
            // The low word of lParam holds the mouse event that happened over the icon.
            const UINT event = LOWORD(lParam);
            if (event == WM_LBUTTONUP || event == WM_RBUTTONUP || event == WM_CONTEXTMENU)
                self->OpenMenu();
            return 0;
        }
        // A command sent to the window takes the same path as a choice in the menu. OpenMenu
        // receives its own choice as a return value, so that choice does not arrive here a second
        // time.
        if (message == WM_COMMAND && HIWORD(wParam) == 0) {
            self->ItemClicked(LOWORD(wParam));
            return 0;
        }
        if (message == self->taskbarCreated_ && self->trayShown_) {
            // The taskbar came back (Explorer restarted): the icon is added again.
            self->NotifyTray(NIM_ADD);
            return 0;
        }
    } catch (...) {
        ReportUnhandledFailure(std::current_exception());
        return 0;
    }
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

// Builds a new menu from the current item states; the caller must destroy it. With all items shown
// there are three groups, split after srvStatusMenu and after ReconfigCertsItem.
HMENU WinDesktop::BuildTrayMenu() const
{
    HMENU menu = CreatePopupMenu();
    bool separatorDue = false;
    bool any = false;
    for (TTrayItem item : kItems) {
        const TTrayItemState& state = items_.at(item);
        if (state.Visible) {
            // A separator only between shown items, never two in a row.
            if (separatorDue && any)
                AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
            separatorDue = false;
            UINT flags = MF_STRING | (state.Enabled ? MF_ENABLED : MF_GRAYED) | (state.Checked ? MF_CHECKED : 0);
            AppendMenuW(menu, flags, static_cast<UINT_PTR>(TrayItemId(item)), MenuText(state.Caption).c_str());
            any = true;
        }
        // Outside the visibility test, so that a group still ends when its last item is hidden.
        if (item == TTrayItem::srvStatusMenu || item == TTrayItem::ReconfigCertsItem)
            separatorDue = true;
    }
    return menu;
}

void WinDesktop::OpenMenu()
{
    HMENU menu = BuildTrayMenu();
    POINT at{};
    GetCursorPos(&at);
    // Without the foreground the menu would not close on a click elsewhere.
    SetForegroundWindow(window_);
    // Blocks until the menu closes and returns the chosen id. Messages are still dispatched
    // meanwhile, so item states can change while the menu is open.
    const int id = static_cast<int>(TrackPopupMenu(menu, TPM_RETURNCMD | TPM_RIGHTBUTTON | TPM_NONOTIFY, at.x, at.y,
                                                   0, window_, nullptr));
    // The customary companion of SetForegroundWindow for tray menus: the extra message forces a
    // task switch, without which the next menu may close as soon as it opens.
    PostMessageW(window_, WM_NULL, 0, 0);
    // The menu is destroyed before the handler runs, as the handler may take long or open a
    // dialog.
    DestroyMenu(menu);
    if (id != 0)
        ItemClicked(id);
}

void WinDesktop::ItemClicked(int id)
{
    // Id 102 gives index 2. Ids below 100 or past the last item are ignored.
    const int index = id - kFirstItemId;
    if (index < 0 || index >= static_cast<int>(std::size(kItems)))
        return;
    const TTrayItem item = kItems[index];
    // Looked up again at the click, not taken from the menu, because the item may have been
    // disabled since the menu was built.
    const TTrayItemState& state = items_.at(item);
    // What the menu does not offer cannot be chosen.
    if (!state.Visible || !state.Enabled || !clicked_)
        return;
    try {
        clicked_(item);
    } catch (...) {
        ReportUnhandledFailure(std::current_exception());
    }
}

// Sends the complete icon data for each action, so adding the icon again after a taskbar restart
// restores picture and hint alike. The result is false when the shell refuses the request.
bool WinDesktop::NotifyTray(DWORD action)
{
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof(data);
    data.hWnd = window_;
    data.uID = kTrayIconId;
    data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    data.uCallbackMessage = kTrayMessage;
    data.hIcon = trayIcons_[static_cast<size_t>(trayImage_)];
    // Cut to one character less than szTip holds; the zeroed structure supplies the terminator.
    const std::wstring tip = Utf8ToWide(hint_).substr(0, std::size(data.szTip) - 1);
    std::copy(tip.begin(), tip.end(), data.szTip);
    return Shell_NotifyIconW(action, &data) != FALSE;
}

TModalResult WinDesktop::MessageBox(const std::string& caption, const std::string& text, TMsgDlgType type,
                                    TMsgDlgButtons buttons)
{
    TModalResult result = mrCancel;
    OnMain([&] {
        // The box has no owner window, so it is made topmost and brought to the front to keep it
        // from opening behind other programs.
        UINT style = MessageBoxStyle(type, buttons) | MB_TOPMOST | MB_SETFOREGROUND;
        if (LangIsRTL)
            style |= MB_RTLREADING | MB_RIGHT;
        result = ModalResultOfButton(messageBox_(nullptr, Utf8ToWide(text), Utf8ToWide(caption), style));
    });
    return result;
}

TAskSiteAnswer WinDesktop::AskSite(const std::string& site, bool siteKnown)
{
    TAskSiteAnswer answer;
    OnMain([&] {
        // Built inside OnMain because a window belongs to the thread that creates it, and only
        // that thread receives its messages.
        WinAskSiteDialog dialog;
        dialog.SetSite(site, siteKnown);
        answer = dialog.Ask();
    });
    return answer;
}

bool WinDesktop::PrintDialog(TPrintDialogRequest& request)
{
    bool accepted = false;
    // The dialog needs an owner window: the hidden tray window.
    OnMain([&] { accepted = RunWinPrintDialog(window_, request); });
    return accepted;
}

bool WinDesktop::ShowTray(const std::string& hint)
{
    OnMain([&] {
        hint_ = hint;
        if (trayShown_)
            NotifyTray(NIM_MODIFY);
        else
            trayShown_ = NotifyTray(NIM_ADD);
    });
    return trayShown_;
}

void WinDesktop::RemoveTray()
{
    OnMain([&] {
        if (trayShown_)
            NotifyTray(NIM_DELETE);
        trayShown_ = false;
    });
}

void WinDesktop::SetTrayImage(int imageIndex)
{
    // NotifyTray uses the stored index without a check of its own, so a bad one is rejected here
    // and the current image stays.
    if (imageIndex < 0 || imageIndex >= static_cast<int>(trayIcons_.size()))
        return;
    OnMain([&] {
        // Stored even while no icon is shown; the next ShowTray then uses it.
        trayImage_ = imageIndex;
        if (trayShown_)
            NotifyTray(NIM_MODIFY);
    });
}

void WinDesktop::SetTrayItem(TTrayItem item, const TTrayItemState& state)
{
    // Nothing is redrawn: the new state shows when the menu is opened next, and ItemClicked obeys
    // it at once.
    OnMain([&] {
        auto it = items_.find(item);
        if (it != items_.end())
            it->second = state;
    });
}

void WinDesktop::OnTrayItemClicked(std::function<void(TTrayItem)> handler)
{
    // Replaces the previous handler. With an empty one, ItemClicked ignores the choice.
    OnMain([&] { clicked_ = std::move(handler); });
}

LRESULT CALLBACK WinDesktop::AboutProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_NCCREATE)
        SetWindowLongPtrW(hwnd, GWLP_USERDATA,
                          reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams));
    auto* self = reinterpret_cast<WinDesktop*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self) {
        switch (message) {
        case WM_PAINT:
            self->PaintAbout(hwnd);
            return 0;
        case WM_KEYDOWN:
            if (wParam != VK_ESCAPE && wParam != VK_RETURN)
                break;
            ShowWindow(hwnd, SW_HIDE);
            return 0;
        case WM_COMMAND: // the Close button, or Escape as a dialog sends it
            // IDCANCEL is also the id given to the Close button in ShowAbout, so the button and
            // Escape share this branch.
            if (LOWORD(wParam) != IDCANCEL && LOWORD(wParam) != IDOK)
                break;
            ShowWindow(hwnd, SW_HIDE);
            return 0;
        case WM_ACTIVATE:
            // The keys go to the window, which answers Escape, not to the button.
            if (LOWORD(wParam) != WA_INACTIVE)
                SetFocus(hwnd);
            return 0;
        case WM_DPICHANGED: {
            // The high word holds the new DPI. It must be stored before LayOutAbout, which
            // computes its sizes from it; the window then takes the rectangle Windows suggests in
            // lParam.
            self->aboutDpi_ = HIWORD(wParam);
            self->LayOutAbout();
            const auto* r = reinterpret_cast<const RECT*>(lParam);
            SetWindowPos(hwnd, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top,
                         SWP_NOZORDER | SWP_NOACTIVATE);
            InvalidateRect(hwnd, nullptr, TRUE);
            return 0;
        }
        case WM_LBUTTONDOWN:
        case WM_CLOSE:
            // Only hidden: the window is shown again the next time.
            ShowWindow(hwnd, SW_HIDE);
            return 0;
        default:
            break;
        }
    }
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

void WinDesktop::PaintAbout(HWND hwnd)
{
    const auto scale = [this](int length) { return ScaleForDpi(length, aboutDpi_); };
    const int width = scale(kAboutWidth), height = scale(kAboutHeight);
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(hwnd, &ps);
    // Loaded at the current size on the first paint and kept for later ones, until LayOutAbout
    // discards it.
    if (!aboutPicture_)
        aboutPicture_ = ResourceBitmapHandle("ABOUT_BACK", width, height);
    HDC mem = CreateCompatibleDC(dc);
    HGDIOBJ old = SelectObject(mem, aboutPicture_);
    BitBlt(dc, 0, 0, width, height, mem, 0, 0, SRCCOPY);
    // The bitmap has to leave the memory DC before the DC goes, as it is kept for the next paint.
    SelectObject(mem, old);
    DeleteDC(mem);
    HGDIOBJ oldFont = SelectObject(dc, aboutFont_);
    SetBkMode(dc, 1); // TRANSPARENT, which the compatibility header removes
    SetTextColor(dc, RGB(32, 33, 36));
    // Above the Close button.
    RECT text{scale(24), scale(108), scale(24 + 452), scale(kAboutHeight - 16 - kAboutButtonHeight - 8)};
    std::wstring wide = Utf8ToWide(aboutText_);
    UINT format = DT_WORDBREAK | DT_NOPREFIX | DT_TOP | DT_EXPANDTABS;
    format |= LangIsRTL ? DT_RIGHT | DT_RTLREADING : DT_LEFT;
    DrawTextW(dc, wide.c_str(), static_cast<int>(wide.size()), &text, format);
    SelectObject(dc, oldFont);
    EndPaint(hwnd, &ps);
}

// Renews what depends on the DPI: font, button, picture and icons. It needs about_ and aboutDpi_
// to be set and the button to exist already, so ShowAbout calls it only after creating both
// windows.
void WinDesktop::LayOutAbout()
{
    const auto scale = [this](int length) { return ScaleForDpi(length, aboutDpi_); };
    HFONT old = aboutFont_;
    aboutFont_ = MessageFontForDpi(aboutDpi_);
    HWND close = GetDlgItem(about_, IDCANCEL);
    // The button switches to the new font before the old one is deleted, because it holds only the
    // handle.
    SendMessageW(close, WM_SETFONT, reinterpret_cast<WPARAM>(aboutFont_), TRUE);
    if (old)
        DeleteObject(old);
    // In the 96 DPI layout the button's corner is at 396, 259, which leaves 16 pixels to the right
    // and below.
    SetWindowPos(close, nullptr, scale(kAboutWidth - 16 - kAboutButtonWidth),
                 scale(kAboutHeight - 16 - kAboutButtonHeight), scale(kAboutButtonWidth), scale(kAboutButtonHeight),
                 SWP_NOZORDER | SWP_NOACTIVATE);
    // The picture is drawn again at the new size.
    if (aboutPicture_)
        DeleteObject(aboutPicture_);
    // The null tells PaintAbout to load the picture again; without it the deleted handle would be
    // drawn.
    aboutPicture_ = nullptr;
    const int big = SystemMetricForDpi(SM_CXICON, aboutDpi_), smallSize = SystemMetricForDpi(SM_CXSMICON, aboutDpi_);
    const std::pair<WPARAM, int> icons[] = {{ICON_BIG, big}, {ICON_SMALL, smallSize}};
    for (const auto& [kind, size] : icons) {
        HICON icon = ResourceIconHandle("ORVN_ICO", size, size);
        // The window hands back the icon it had before, which is then no longer in use and can be
        // destroyed. The first call gets null, as nothing was set yet.
        auto previous = reinterpret_cast<HICON>(SendMessageW(about_, WM_SETICON, kind, reinterpret_cast<LPARAM>(icon)));
        if (previous)
            DestroyIcon(previous);
    }
}

void WinDesktop::ShowAbout(const std::string& title, const std::string& text)
{
    OnMain([&] {
        aboutText_ = text;
        // Runs once. Later calls find the window hidden or still open and change only its title
        // and text, so it stays where the user moved it.
        if (!about_) {
            const DWORD style = WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_CLIPCHILDREN;
            const DWORD exStyle = WS_EX_TOPMOST | WS_EX_DLGMODALFRAME;
            // Created with no size and not visible, because the DPI is known only once the window
            // exists.
            about_ = CreateWindowExW(exStyle, kAboutClass, L"", style, 0, 0, 0, 0, nullptr, nullptr,
                                     GetModuleHandleW(nullptr), this);
            if (!about_)
                throw std::runtime_error("Could not create the About window: " + Win32ErrorText(GetLastError()));
            CreateWindowExW(0, L"BUTTON", L"Close", WS_CHILD | WS_VISIBLE | BS_DEFPUSHBUTTON, 0, 0, 0, 0, about_,
                            reinterpret_cast<HMENU>(static_cast<INT_PTR>(IDCANCEL)), GetModuleHandleW(nullptr),
                            nullptr);
            // Sized for the DPI of the screen it opens on, centred on its work area.
            aboutDpi_ = DpiOf(about_);
            LayOutAbout();
            // The layout measures the client area, so border and caption are added to get the
            // outer size.
            const SIZE frame = FrameSizeForDpi(ScaleForDpi(kAboutWidth, aboutDpi_),
                                               ScaleForDpi(kAboutHeight, aboutDpi_), style, exStyle, aboutDpi_);
            RECT area{};
            SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0);
            // In a work area 1920 wide starting at 0, a frame 506 wide is placed at (1920 - 506) /
            // 2 = 707.
            SetWindowPos(about_, nullptr, area.left + (area.right - area.left - frame.cx) / 2,
                         area.top + (area.bottom - area.top - frame.cy) / 2, frame.cx, frame.cy,
                         SWP_NOZORDER | SWP_NOACTIVATE);
        }
        SetWindowTextOf(about_, title);
        // The text is painted, not held by a control, so a window that is already open needs a
        // repaint to show the new one.
        InvalidateRect(about_, nullptr, TRUE);
        ShowWindow(about_, SW_SHOW);
        SetForegroundWindow(about_);
        // The keys (Escape) go to the window even when another program keeps the foreground.
        SetFocus(about_);
    });
}

void WinDesktop::ShowSettingsDialog(TSettingsForm& form)
{
    OnMain([&] { WinSettingsDialog(form).Run(); });
}

bool WinDesktop::OpenDocument(const std::string& path)
{
    bool opened = false;
    // The path is handed over as UTF-16, converted from UTF-8. True means only that the shell
    // accepted the request, not that the document was displayed.
    OnMain([&] {
        // Above 32 on success; an error code (no program for the type among them) otherwise.
        const auto result = reinterpret_cast<INT_PTR>(
            ShellExecuteW(nullptr, L"open", Utf8ToWide(path).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
        opened = result > 32;
    });
    return opened;
}

void WinDesktop::ShowLogViewer(const TViewLogsForm& form)
{
    OnMain([&] { WinLogViewer(form).Run(); });
}

} // namespace orvn
