// The desktop of the Windows agent: message boxes, the ask dialog, the tray
// icon with its menu, the About window, the settings dialog and the log viewer.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "core/Desktop.h"
#include "ui/win/DpiScale.h"

namespace orvn {

// Win32 styles of a message box for the box's type and buttons, and the modal
// result of the button that closed it. Win32 offers fixed button sets: the
// set is the one holding every button asked for with the fewest others; one
// OK button when nothing fits.
UINT MessageBoxStyle(TMsgDlgType type, TMsgDlgButtons buttons);
TModalResult ModalResultOfButton(int id);

class WinDesktop : public Desktop {
public:
    // The Win32 message box; tests put their own in its place.
    using TMessageBoxFunction = std::function<int(HWND, const std::wstring& text, const std::wstring& caption, UINT)>;

    // Create on the main thread (the message loop's). Builds the tray window
    // and the menu's design state; the icon is added by ShowTray.
    WinDesktop();
    ~WinDesktop() override;
    WinDesktop(const WinDesktop&) = delete;
    WinDesktop& operator=(const WinDesktop&) = delete;

    // Every call runs on the main thread: from another thread it is handed
    // over through GetMainThread().Invoke and waited for.
    TModalResult MessageBox(const std::string& caption, const std::string& text, TMsgDlgType type,
                            TMsgDlgButtons buttons) override;
    TAskSiteAnswer AskSite(const std::string& site, bool siteKnown) override;
    bool ShowTray(const std::string& hint) override;
    void SetTrayImage(int imageIndex) override;
    void SetTrayItem(TTrayItem item, const TTrayItemState& state) override;
    void OnTrayItemClicked(std::function<void(TTrayItem)> handler) override;
    // Not modal: the window stays until clicked or closed, and then only hides.
    void ShowAbout(const std::string& title, const std::string& text) override;
    bool PrintDialog(TPrintDialogRequest& request) override;
    void ShowSettingsDialog(TSettingsForm& form) override;
    bool OpenDocument(const std::string& path) override;
    void ShowLogViewer(const TViewLogsForm& form) override;

    // Takes the icon out of the tray: the program ends without its window,
    // which would leave a dead icon behind until the pointer passes over it.
    void RemoveTray();

    void SetMessageBoxFunction(TMessageBoxFunction fn) { messageBox_ = std::move(fn); }

    // The hidden window that owns the tray icon and its menu; a WM_COMMAND of
    // a menu item's id (TrayItemId) is the item's click.
    HWND TrayWindow() const { return window_; }
    static int TrayItemId(TTrayItem item);
    // The message the tray icon sends to TrayWindow (lParam: the mouse event).
    static UINT TrayCallbackMessage();
    // The popup menu as it opens now (the caller destroys it).
    HMENU BuildTrayMenu() const;
    bool TrayShown() const { return trayShown_; }
    int TrayImage() const { return trayImage_; }
    std::string TrayHint() const { return hint_; }
    HWND About() const { return about_; }

private:
    static LRESULT CALLBACK TrayProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
    static LRESULT CALLBACK AboutProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
    void OnMain(const std::function<void()>& fn);
    void ItemClicked(int id);
    void OpenMenu();
    bool NotifyTray(DWORD action);
    void PaintAbout(HWND hwnd);
    // Lays the About window's button, font and icons out for aboutDpi_.
    void LayOutAbout();

    HWND window_ = nullptr;
    HWND about_ = nullptr;
    HBITMAP aboutPicture_ = nullptr;
    HFONT aboutFont_ = nullptr;
    int aboutDpi_ = kDesignDpi;
    std::string aboutText_;
    UINT taskbarCreated_ = 0;
    std::map<TTrayItem, TTrayItemState> items_;
    std::array<HICON, 3> trayIcons_{};
    int trayImage_ = 2;
    bool trayShown_ = false;
    std::string hint_;
    std::function<void(TTrayItem)> clicked_;
    TMessageBoxFunction messageBox_;
};

} // namespace orvn
