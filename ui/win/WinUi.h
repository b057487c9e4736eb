// Small pieces shared by the Win32 windows: pictures from the resources
// folder, the modal dialog built in code, and control creation.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "ui/win/DpiScale.h"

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

// The DPI a window is shown at: GetDpiForWindow where Windows has it, else
// the screen's.
int DpiOf(HWND hwnd);
// A system metric (SM_CXSMICON, ...) at dpi.
int SystemMetricForDpi(int index, int dpi);
// The window size around a client area of that size at dpi.
SIZE FrameSizeForDpi(int clientWidth, int clientHeight, DWORD style, DWORD exStyle, int dpi);
// The font of message boxes at dpi; the caller owns it.
HFONT MessageFontForDpi(int dpi);

// A modal dialog whose controls are made in code: a template of only the
// frame, sized to a client area and centred on the work area. Positions and
// sizes are given in pixels at 96 DPI and laid out for the window's DPI;
// when that changes (another monitor, another scale) the controls and the
// font are laid out again for the new one.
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
    // The DPI the dialog is laid out for.
    int Dpi() const { return dpi_; }
    // A length of the 96-DPI layout at the dialog's DPI.
    int Scale(int length) const { return ScaleForDpi(length, dpi_); }
    // A width or height for Add/AddTo: the control's text in the dialog font
    // (with room for the box of a check box).
    static constexpr int kFitText = -1;

protected:
    // Makes the controls (the window exists, not yet shown).
    virtual void OnInit() = 0;
    // A WM_COMMAND from a control; true when handled.
    virtual bool OnCommand(int id, int code) = 0;
    // The close box; by default ends with IDCANCEL.
    virtual void OnClose() { End(IDCANCEL); }
    // Other messages; answers true when handled, with the dialog result in result.
    virtual bool OnMessage(UINT message, WPARAM wParam, LPARAM lParam, INT_PTR& result);
    // The DPI changed and the controls are laid out again with the new font:
    // a dialog re-makes here what else it sized for the DPI.
    virtual void OnDpiChanged() {}

    void End(INT_PTR result);
    // A child control at a client position (96-DPI pixels), mirrored by the
    // dialog's right-to-left layout; it gets the dialog's font.
    HWND Add(const wchar_t* windowClass, int id, const std::string& text, DWORD style, int x, int y, int width,
             int height, DWORD exStyle = 0);
    // The same on a page made by AddPage, at a position in the page's client area.
    HWND AddTo(HWND page, const wchar_t* windowClass, int id, const std::string& text, DWORD style, int x, int y,
               int width, int height, DWORD exStyle = 0);
    // A page for a tab control made by Add: a hidden child dialog over the
    // tab's display area, drawn on the tab's background, so that its labels
    // and group boxes paint their own background and it shows or hides as a
    // whole. Its controls' commands and notifications reach this dialog.
    HWND AddPage(HWND tab);
    HFONT Font() const { return font_; }

private:
    // A control as it was added: its place in the 96-DPI layout, or the tab
    // whose display area a page covers.
    struct Placed {
        HWND Control;
        int X, Y, Width, Height;
        HWND PageOf;
    };

    static INT_PTR CALLBACK Proc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
    static INT_PTR CALLBACK PageProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
    // The font and the window icons for dpi_.
    void MakeDpiResources();
    void Place(const Placed& p) const;
    void ChangeDpi(int dpi, const RECT* suggested);

    HWND hwnd_ = nullptr;
    int dpi_ = kDesignDpi;
    HFONT font_ = nullptr;
    std::vector<Placed> placed_;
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
