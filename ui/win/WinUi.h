// Small pieces shared by the Win32 windows: pictures from the resources
// folder, the modal dialog built in code, and control creation.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace orvn {

// Picture resources by name ("ORVN_ICO", "ABOUT_BACK", "TRAYICON_ONLINE",
// "TRAYICON_DOWNLOAD", "TRAYICON_OFFLINE"): icons/<lower-case name>.png in
// ResourcesDirectory(), scaled to the size asked. A missing or broken file gives
// a drawn stand-in, so a window or the tray never goes without a picture.
// The caller owns the handle.
HICON ResourceIconHandle(const std::string& name, int width, int height);
// The picture laid on white, as a top-down 32-bit bitmap of the size asked.
HBITMAP ResourceBitmapHandle(const std::string& name, int width, int height);

// A drawn mark for list tabs: a green tick (allowed) or a red cross (blocked).
HICON MarkIconHandle(bool tick, int size);

// A modal dialog whose controls are made in code: a template of only the
// frame, sized to a client area in pixels and centred on the work area.
class TCodeDialog {
public:
    TCodeDialog() = default;
    virtual ~TCodeDialog();
    TCodeDialog(const TCodeDialog&) = delete;
    TCodeDialog& operator=(const TCodeDialog&) = delete;

    // Shows the dialog and runs its modal loop (which also runs the main
    // thread's posted calls); answers the result given to End.
    INT_PTR RunModal(const std::string& title, int clientWidth, int clientHeight, bool resizable);

    HWND Handle() const { return hwnd_; }
    // A control by its id, on the dialog or on one of its pages.
    HWND Control(int id) const;
    // The code dialog opened last and still open, or null (the views' tests
    // find their window here).
    static TCodeDialog* Current();

protected:
    // Makes the controls (the window exists, not yet shown).
    virtual void OnInit() = 0;
    // A WM_COMMAND from a control; true when handled.
    virtual bool OnCommand(int id, int code) = 0;
    // The close box; by default ends with IDCANCEL.
    virtual void OnClose() { End(IDCANCEL); }
    // Other messages; answers true when handled, with the dialog result in result.
    virtual bool OnMessage(UINT message, WPARAM wParam, LPARAM lParam, INT_PTR& result);

    void End(INT_PTR result);
    // A child control at a client position in pixels, mirrored by the
    // dialog's right-to-left layout; it gets the dialog's font.
    HWND Add(const wchar_t* windowClass, int id, const std::string& text, DWORD style, int x, int y, int width,
             int height, DWORD exStyle = 0);
    // The same on a page made by AddPage, at a position in the page's client area.
    HWND AddTo(HWND page, const wchar_t* windowClass, int id, const std::string& text, DWORD style, int x, int y,
               int width, int height, DWORD exStyle = 0);
    // A page for a tab control: a hidden child dialog over area (dialog
    // client pixels) drawn on the tab's background, so that its labels and
    // group boxes paint their own background and it shows or hides as a
    // whole. Its controls' commands and notifications reach this dialog.
    HWND AddPage(const RECT& area);
    HFONT Font() const { return font_; }

private:
    static INT_PTR CALLBACK Proc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
    static INT_PTR CALLBACK PageProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

    HWND hwnd_ = nullptr;
    HFONT font_ = nullptr;
    HICON icon_ = nullptr;
    HICON smallIcon_ = nullptr;
    int clientWidth_ = 0;
    int clientHeight_ = 0;
    TCodeDialog* previous_ = nullptr;
};

// Text of a window in UTF-8; setting takes UTF-8.
std::string WindowTextOf(HWND hwnd);
void SetWindowTextOf(HWND hwnd, const std::string& text);
// Whether a check box is checked; sets it.
bool IsChecked(HWND hwnd);
void SetChecked(HWND hwnd, bool checked);
// The size of a one-line text in font.
SIZE TextSize(HFONT font, const std::string& text);
// Clicks a button as the user would, through the message its parent gets.
void ClickButton(HWND button);

} // namespace orvn
