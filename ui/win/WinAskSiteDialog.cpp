/*
 * Asks the user about one website and turns a button, a key or the closing of the window into an
 * answer. SetSite must come before Ask, because OnInit builds the controls from the site stored
 * there. The handlers meet in Finish, which stores the state of the remember box before it ends
 * the dialog; Ask then joins that flag to the modal result.
 */
#include "ui/win/WinAskSiteDialog.h"

#include "core/BrillResources.h"
#include "core/UIUtils.h"

namespace orvn {

namespace {
constexpr int kClientWidth = 442;
constexpr int kClientHeight = 228;
} // namespace

WinAskSiteDialog::WinAskSiteDialog() = default;

WinAskSiteDialog::~WinAskSiteDialog()
{
    if (siteFont_)
        DeleteObject(siteFont_);
    if (white_)
        DeleteObject(white_);
}

void WinAskSiteDialog::SetSite(const std::string& site, bool siteKnown)
{
    site_ = site;
    // A site without a name cannot be remembered, even if the caller says it is known.
    siteKnown_ = siteKnown && !site.empty();
}

TAskSiteAnswer WinAskSiteDialog::Ask()
{
    remember_ = false;
    const INT_PTR result = RunModal(ORVNPRODUCTNAME, kClientWidth, kClientHeight, false);
    TAskSiteAnswer answer;
    // A result other than Yes or No counts as closed, so a dialog that ends in some other way is
    // not taken for Allow.
    answer.Result = result == mrYes || result == mrNo ? static_cast<TModalResult>(result) : mrClose;
    answer.Remember = remember_;
    return answer;
}

void WinAskSiteDialog::OnInit()
{
    Add(L"STATIC", Label1, lblWebsiteConnect + " " + ORVNPRODUCTNAME, SS_LEFT | SS_NOPREFIX, 16, 16, kFitText,
        kFitText);

    // A read-only edit wraps a host name that has no spaces inside the box
    // instead of clipping its end (the part that names the real domain).
    Add(L"EDIT", lblSite, site_.empty() ? lblWebsiteUnkown : site_, ES_MULTILINE | ES_READONLY | ES_LEFT, 16, 40, 408,
        104);
    MakeSiteFont();
    white_ = CreateSolidBrush(RGB(255, 255, 255));

    HWND check = Add(L"BUTTON", chkRemember, chkDoNotAskAgain, BS_AUTOCHECKBOX | WS_TABSTOP, 16, 152, kFitText,
                     kFitText);
    SetChecked(check, false);
    EnableWindow(check, siteKnown_ ? TRUE : FALSE);

    HWND allow = Add(L"BUTTON", btnAllow, btnWebsiteAllow, BS_DEFPUSHBUTTON | WS_TABSTOP, 16, 184, 103, 32);
    Add(L"BUTTON", btnBlock, btnWebsiteBlock, BS_PUSHBUTTON | WS_TABSTOP, 320, 184, 104, 32);
    SendMessageW(Handle(), DM_SETDEFID, btnAllow, 0);
    SetFocus(allow);
}

void WinAskSiteDialog::OnDpiChanged() { MakeSiteFont(); }

void WinAskSiteDialog::MakeSiteFont()
{
    // The site in a larger type than the dialog's.
    HFONT font = CreateFontW(-Scale(16), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                             CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, DEFAULT_PITCH, L"Arial");
    // The edit gets the new font before the old one is deleted, since a control uses the caller's
    // font and makes no copy.
    SendMessageW(Control(lblSite), WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
    if (siteFont_)
        DeleteObject(siteFont_);
    siteFont_ = font;
}

void WinAskSiteDialog::Finish(TModalResult result)
{
    HWND check = Control(chkRemember);
    remember_ = IsWindowEnabled(check) && IsChecked(check);
    End(result);
}

bool WinAskSiteDialog::OnCommand(int id, int code)
{
    // BN_CLICKED is 0, the same code that Enter and Escape carry when they arrive as IDOK and
    // IDCANCEL.
    if (code != BN_CLICKED)
        return false;
    switch (id) {
    case btnAllow:
    case IDOK: // Enter
        Finish(mrYes);
        return true;
    case btnBlock:
    case IDCANCEL: // Escape
        Finish(mrNo);
        return true;
    default:
        return false;
    }
}

void WinAskSiteDialog::OnClose() { Finish(mrClose); }

bool WinAskSiteDialog::OnMessage(UINT message, WPARAM wParam, LPARAM lParam, INT_PTR& result)
{
    // A read-only edit asks for its colours with the static message and would otherwise take the
    // dialog's background. The brush is used after this returns, so it is a member and not a
    // local.
    if (message == WM_CTLCOLORSTATIC && reinterpret_cast<HWND>(lParam) == Control(lblSite)) {
        SetBkColor(reinterpret_cast<HDC>(wParam), RGB(255, 255, 255));
        result = reinterpret_cast<INT_PTR>(white_);
        return true;
    }
    return false;
}

} // namespace orvn
