#include "ui/win/WinSettingsDialog.h"

#include <commctrl.h>
#include <commdlg.h>
#include <uxtheme.h>

#include <algorithm>
#include <charconv>
#include <exception>

#include "core/BrillResources.h"
#include "core/Desktop.h"
#include "core/UIUtils.h"
#include "core/WinText.h"

namespace orvn {

namespace {

// The outer tab control spans 16 to 600 across and 16 to 432 down, which leaves a margin of 15 on
// the right and at the bottom. A change of size here has to go with the fixed positions in OnInit.
constexpr int kClientWidth = 615;
constexpr int kClientHeight = 447;
constexpr DWORD kEdit = ES_AUTOHSCROLL | WS_TABSTOP;
constexpr DWORD kButton = BS_PUSHBUTTON | WS_TABSTOP;

// Refills a list box and keeps the selection by row number, not by text. With row 1 of three lines
// selected, removing that line leaves row 1 selected, now on the line that followed; with row 2
// selected, two lines are left and nothing is selected. No selection reads as -1 and stays so.
void ShowList(HWND list, const std::vector<std::string>& lines)
{
    const LRESULT row = SendMessageW(list, LB_GETCURSEL, 0, 0);
    SendMessageW(list, LB_RESETCONTENT, 0, 0);
    for (const std::string& line : lines)
        SendMessageW(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(Utf8ToWide(line).c_str()));
    if (row >= 0 && row < static_cast<LRESULT>(lines.size()))
        SendMessageW(list, LB_SETCURSEL, static_cast<WPARAM>(row), 0);
}

void AddTab(HWND tab, int index, const std::string& caption, int image = -1)
{
    // A local copy, because pszText wants a writable buffer; the tab control takes its own copy
    // during the message. A negative image leaves TCIF_IMAGE out, so iImage is not looked at.
    std::wstring text = Utf8ToWide(caption);
    TCITEMW item{};
    item.mask = TCIF_TEXT | (image >= 0 ? TCIF_IMAGE : 0);
    item.pszText = text.data();
    item.iImage = image;
    SendMessageW(tab, TCM_INSERTITEMW, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&item));
}

// The display area of a tab control on parent in the 96-DPI layout (the tab
// control measures it in pixels for its font).
RECT DisplayArea(HWND tab, HWND parent, int dpi)
{
    RECT r{};
    GetWindowRect(tab, &r);
    MapWindowPoints(nullptr, parent, reinterpret_cast<POINT*>(&r), 2);
    SendMessageW(tab, TCM_ADJUSTRECT, FALSE, reinterpret_cast<LPARAM>(&r));
    return {UnscaleForDpi(r.left, dpi), UnscaleForDpi(r.top, dpi), UnscaleForDpi(r.right, dpi),
            UnscaleForDpi(r.bottom, dpi)};
}

// A tab control on a page: the strip beside its tabs shows the page under it
// (the tab's background where a theme draws one) rather than the dialog colour.
LRESULT CALLBACK OnPageBackground(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR id, DWORD_PTR)
{
    if (message == WM_ERASEBKGND && IsThemeActive()) {
        DrawThemeParentBackground(hwnd, reinterpret_cast<HDC>(wParam), nullptr);
        return TRUE;
    }
    if (message == WM_NCDESTROY)
        RemoveWindowSubclass(hwnd, &OnPageBackground, id);
    return DefSubclassProc(hwnd, message, wParam, lParam);
}

} // namespace

WinSettingsDialog::WinSettingsDialog(TSettingsForm& form) : form_(form) {}

WinSettingsDialog::~WinSettingsDialog()
{
    // A tab control does not destroy the image list set on it, so the dialog must.
    if (marks_)
        ImageList_Destroy(marks_);
}

void WinSettingsDialog::Run() { RunModal(form_.Title(), kClientWidth, kClientHeight, false); }

HWND WinSettingsDialog::Place(int tab, const wchar_t* windowClass, int id, const std::string& text, DWORD style,
                              int x, int y, int width, int height, DWORD exStyle)
{
    return AddTo(pages_[tab], windowClass, id, text, style, x, y, width, height, exStyle);
}

void WinSettingsDialog::MakeMarks()
{
    const int mark = SystemMetricForDpi(SM_CXSMICON, Dpi());
    HIMAGELIST marks = ImageList_Create(mark, mark, ILC_COLOR32, 2, 0);
    for (bool tick : {true, false}) {
        HICON icon = MarkIconHandle(tick, mark);
        ImageList_AddIcon(marks, icon);
        DestroyIcon(icon);
    }
    SendMessageW(Control(pageControl1), TCM_SETIMAGELIST, 0, reinterpret_cast<LPARAM>(marks));
    if (marks_)
        ImageList_Destroy(marks_);
    marks_ = marks;
}

void WinSettingsDialog::OnDpiChanged()
{
    MakeMarks();
    for (int id : {allowedLst, blockedLst})
        SendMessageW(Control(id), LB_SETHORIZONTALEXTENT, static_cast<WPARAM>(Scale(390)), 0);
    // The arrows sit at the right end of their edit, which they narrow.
    SendMessageW(Control(sePrintJobsWatcherThreadsSpin), UDM_SETBUDDY,
                 reinterpret_cast<WPARAM>(Control(sePrintJobsWatcherThreads)), 0);
}

void WinSettingsDialog::OnInit()
{
    InitCommonControls();
    HWND tabs = Add(WC_TABCONTROLW, tabSettings, "", WS_CLIPSIBLINGS | WS_TABSTOP, 16, 16, 584, 416);
    AddTab(tabs, 0, lblSitesManagerCaption);
    AddTab(tabs, 1, lblProxyCaption);
    AddTab(tabs, 2, lblSecCertCaption);
    AddTab(tabs, 3, lblAdvOptionsCaption);
    // Each tab's controls live on a page of their own that shows or hides
    // as a whole; the pages' positions below are in the page's coordinates.
    for (HWND& p : pages_)
        p = AddPage(tabs);

    // Sites manager.
    HWND label1 = Place(0, L"STATIC", Label1, form_.Label1Caption(), SS_LEFT | SS_NOPREFIX, 16, 10, 448, 16);
    (void)label1;
    HWND inner = Place(0, WC_TABCONTROLW, pageControl1, "", WS_CLIPSIBLINGS | WS_TABSTOP, 16, 32, 448, 304);
    SetWindowSubclass(inner, &OnPageBackground, 0, 0);
    MakeMarks();
    AddTab(inner, 0, tabSitesManagerAllowed, 0);
    AddTab(inner, 1, tabSitesManagerBlocked, 1);
    const RECT innerPage = DisplayArea(inner, pages_[0], Dpi());
    const int innerWidth = innerPage.right - innerPage.left;
    const DWORD listStyle = LBS_NOTIFY | LBS_NOINTEGRALHEIGHT | WS_VSCROLL | WS_HSCROLL | WS_TABSTOP;
    for (int id : {allowedLst, blockedLst}) {
        const int x = id == allowedLst ? 0 : 1;
        HWND list = Place(0, L"LISTBOX", id, "", listStyle, innerPage.left + x, innerPage.top + 8,
                          std::min(id == allowedLst ? 439 : 448, innerWidth - x), 264);
        SendMessageW(list, LB_SETHORIZONTALEXTENT, static_cast<WPARAM>(Scale(390)), 0);
    }
    Place(0, L"EDIT", txtURL, "", kEdit, 18, 352, 446, 23, WS_EX_CLIENTEDGE);
    Place(0, L"BUTTON", btnAdd, btnSitesManagerAdd, kButton, 480, 352, 85, 25);
    Place(0, L"BUTTON", deleteBtn, btnSitesManagerDelete, kButton, 480, 56, 85, 25);
    Place(0, L"BUTTON", clearBtn, btnSitesManagerClearAll, kButton, 480, 112, 85, 25);

    // Proxy.
    Place(1, L"STATIC", Label2, lblProxyHost, SS_LEFT | SS_NOPREFIX, 24, 25);
    Place(1, L"EDIT", txtProxyHost, "", kEdit, 24, 47, 336, 23, WS_EX_CLIENTEDGE);
    Place(1, L"STATIC", Label3, lblProxyPort, SS_LEFT | SS_NOPREFIX, 392, 25);
    HWND port = Place(1, L"EDIT", txtProxyPort, "", kEdit | ES_NUMBER, 392, 48, 160, 23, WS_EX_CLIENTEDGE);
    SendMessageW(port, EM_SETLIMITTEXT, 5, 0);
    Place(1, L"STATIC", Label4, lblProxyAuth, SS_LEFT | SS_NOPREFIX, 24, 96);
    HWND auth = Place(1, L"COMBOBOX", cboProxyAuth, "", CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP, 24, 120, 121, 160);
    for (const std::string& item : TSettingsForm::ProxyAuthItems())
        SendMessageW(auth, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(Utf8ToWide(item).c_str()));
    Place(1, L"STATIC", Label5, lblProxyUser, SS_LEFT | SS_NOPREFIX, 184, 96);
    Place(1, L"EDIT", txtProxyUsername, "", kEdit, 184, 120, 176, 23, WS_EX_CLIENTEDGE);
    Place(1, L"STATIC", Label6, lblProxyPwd, SS_LEFT | SS_NOPREFIX, 392, 96);
    HWND password = Place(1, L"EDIT", txtProxyPassword, "", kEdit | ES_PASSWORD, 392, 120, 160, 23, WS_EX_CLIENTEDGE);
    SendMessageW(password, EM_SETPASSWORDCHAR, L'*', 0);
    Place(1, L"BUTTON", chkProxyAutoDetection, chkProxyAutoDetect, BS_AUTOCHECKBOX | WS_TABSTOP, 24, 184);
    Place(1, L"BUTTON", btnProxyClearAll2, btnProxyClearAll, kButton, 24, 344, 88, 25);
    Place(1, L"BUTTON", btnProxyApply2, btnProxyApply, kButton, 471, 344, 81, 25);

    // Security certificate. A group box holds nothing in Win32: its controls
    // are the page's, placed by the group's corner. A group box is made
    // before the controls inside it, so that it lies under them.
    const int cx = 16, cy = 16;
    HWND gb = Place(2, L"BUTTON", gbCA, grpSecCertCACaption, BS_GROUPBOX, cx, cy, 544, 120);
    std::vector<HWND> caControls = {gb};
    caControls.push_back(Place(2, L"STATIC", Label7, lblSecCertCAPFXFilePath, SS_LEFT | SS_NOPREFIX, cx + 16, cy + 22));
    HWND path = Place(2, L"EDIT", txtPFXFilePath, "", kEdit | ES_READONLY, cx + 16, cy + 43, 288, 23, WS_EX_CLIENTEDGE);
    caControls.push_back(path);
    caControls.push_back(Place(2, L"BUTTON", btnPFXOpen, btnSecCertCAOpen, kButton, cx + 312, cy + 41, 58, 25));
    HWND pfxLabel = Place(2, L"STATIC", lblPFXPassword, lblSecCertCAPFXPwd, SS_LEFT | SS_NOPREFIX, cx + 401, cy + 22);
    HWND pfxPassword =
        Place(2, L"EDIT", txtPFXPassword, "", kEdit | ES_PASSWORD, cx + 401, cy + 43, 121, 23, WS_EX_CLIENTEDGE);
    SendMessageW(pfxPassword, EM_SETPASSWORDCHAR, L'*', 0);
    caControls.push_back(pfxLabel);
    caControls.push_back(pfxPassword);
    caControls.push_back(Place(2, L"BUTTON", btnPFXApply, btnSecCertCAApply, kButton, cx + 437, cy + 78, 85, 25));
    caControls.push_back(Place(2, L"BUTTON", btnPFXClearAll, btnSecCertCAClearAll, kButton, cx + 16, cy + 78, 88, 25));
    const bool branded = form_.CAGroupEnabled();
    for (HWND control : caControls)
        EnableWindow(control, branded ? TRUE : FALSE);
    const int sx = 15, sy = 144;
    Place(2, L"BUTTON", GroupBox2, grpSecCertSANCaption, BS_GROUPBOX, sx, sy, 545, 192);
    Place(2, L"LISTBOX", lstSAN, "", listStyle & ~static_cast<DWORD>(WS_HSCROLL), sx + 15, sy + 25, 409, 117,
          WS_EX_CLIENTEDGE);
    Place(2, L"BUTTON", btnDeleteSAN, btnSecCertSANDelete, kButton, sx + 438, sy + 22, 85, 25);
    Place(2, L"BUTTON", btnClearAllSAN, btnSecCertSANClearAll, kButton, sx + 438, sy + 70, 85, 25);
    Place(2, L"EDIT", txtSAN, "", kEdit, sx + 16, sy + 154, 408, 23, WS_EX_CLIENTEDGE);
    Place(2, L"BUTTON", btnAddSAN, btnSecCertSANAdd, kButton, sx + 438, sy + 152, 86, 25);
    Place(2, L"BUTTON", btnOpenCurServerCert, btnSecCertOpenCert, kButton, 16, 352, 272, 25);
    Place(2, L"BUTTON", btnGenServerCert, btnSecCertGenCert, kButton, 312, 352, 248, 25);

    // Advanced options.
    Place(3, L"BUTTON", gbServer, grpAdvOptionsServerCaption, BS_GROUPBOX, 16, 16, 544, 62);
    Place(3, L"BUTTON", chkUseSSL, chkUseSSLCaption, BS_AUTOCHECKBOX | WS_TABSTOP, 16 + 16, 16 + 26);
    Place(3, L"BUTTON", btnServerApply, btnAdvOptionsServerApply, kButton, 16 + 438, 16 + 24, 85, 25);
    Place(3, L"BUTTON", gbPrintJobsWatcher, grpAdvOptionsPJWCaption, BS_GROUPBOX, 16, 96, 545, 88);
    Place(3, L"STATIC", Label9, lblAdvOptionsPJWNumProc, SS_LEFT | SS_NOPREFIX, 16 + 16, 96 + 22);
    HWND threads = Place(3, L"EDIT", sePrintJobsWatcherThreads, "0", kEdit | ES_NUMBER | ES_CENTER, 16 + 16, 96 + 46,
                         56, 23, WS_EX_CLIENTEDGE);
    HWND spin = Place(3, UPDOWN_CLASSW, sePrintJobsWatcherThreadsSpin, "",
                      UDS_SETBUDDYINT | UDS_ALIGNRIGHT | UDS_ARROWKEYS | UDS_NOTHOUSANDS, 0, 0, 16, 23);
    SendMessageW(spin, UDM_SETBUDDY, reinterpret_cast<WPARAM>(threads), 0);
    SendMessageW(spin, UDM_SETRANGE32, 0, 100);
    Place(3, L"BUTTON", btnPrintJobsThreadsApply, btnAdvOptionsPJWApply, kButton, 16 + 438, 96 + 44, 85, 25);

    // Controls made later sit lower in the stacking order: the inner tab
    // control goes to the bottom of its page, under its lists.
    SetWindowPos(inner, HWND_BOTTOM, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    ShowWindow(pfxLabel, branded ? SW_SHOW : SW_HIDE);
    ShowWindow(pfxPassword, branded ? SW_SHOW : SW_HIDE);
    ShowTab(0);
    Push();
}

void WinSettingsDialog::ShowTab(int index)
{
    // The new page first, then the old one away: the area is never left
    // without a page to paint it.
    ShowWindow(pages_[index], SW_SHOW);
    for (int t = 0; t < 4; ++t)
        if (t != index)
            ShowWindow(pages_[t], SW_HIDE);
    SendMessageW(Control(tabSettings), TCM_SETCURSEL, static_cast<WPARAM>(index), 0);
    if (index == 0)
        ShowInnerTab(form_.AllowedTabActive ? 0 : 1);
}

// Changes only the windows; the form learns of a switch through SelectInnerTab.
void WinSettingsDialog::ShowInnerTab(int index)
{
    SendMessageW(Control(pageControl1), TCM_SETCURSEL, static_cast<WPARAM>(index), 0);
    ShowWindow(Control(allowedLst), index == 0 ? SW_SHOW : SW_HIDE);
    ShowWindow(Control(blockedLst), index == 1 ? SW_SHOW : SW_HIDE);
}

void WinSettingsDialog::SelectTab(int index)
{
    if (index >= 0 && index < 4)
        ShowTab(index);
}

void WinSettingsDialog::SelectInnerTab(int index)
{
    if (index != 0 && index != 1)
        return;
    // The form is told first, since ShowLabel1 then reads the caption from it.
    form_.pageControl1Change(index == 0);
    ShowLabel1();
    ShowInnerTab(index);
}

// Takes a control id and gives the selected row counted from 0, or -1 when nothing is selected.
int WinSettingsDialog::SelectedRow(int list) const
{
    const LRESULT row = SendMessageW(Control(list), LB_GETCURSEL, 0, 0);
    return row == LB_ERR ? -1 : static_cast<int>(row);
}

// Copies the fields, not the lists: those are changed by the form alone and travel one way,
// through Push. A new field needs its line both here and in Push, or the next action would lose
// what was typed.
void WinSettingsDialog::Pull()
{
    form_.txtURL = WindowTextOf(Control(txtURL));
    form_.txtProxyHost = WindowTextOf(Control(txtProxyHost));
    form_.txtProxyPort = WindowTextOf(Control(txtProxyPort));
    const LRESULT auth = SendMessageW(Control(cboProxyAuth), CB_GETCURSEL, 0, 0);
    // -1 stands for no choice; Push hands it back to CB_SETCURSEL, which then clears the field.
    form_.cboProxyAuthIndex = auth == CB_ERR ? -1 : static_cast<int>(auth);
    form_.txtProxyUsername = WindowTextOf(Control(txtProxyUsername));
    form_.txtProxyPassword = WindowTextOf(Control(txtProxyPassword));
    form_.chkProxyAutoDetection = IsChecked(Control(chkProxyAutoDetection));
    form_.txtPFXFilePath = WindowTextOf(Control(txtPFXFilePath));
    form_.txtPFXPassword = WindowTextOf(Control(txtPFXPassword));
    form_.txtSAN = WindowTextOf(Control(txtSAN));
    form_.chkUseSSL = IsChecked(Control(chkUseSSL));
    const std::string threads = WindowTextOf(Control(sePrintJobsWatcherThreads));
    int value = 0;
    // "7" gives 7 and "250" is cut to 100 by the clamp below. An empty field is an error and gives
    // 0, as does "12x", where reading stops before the end. "99999999999" does not fit an int and
    // leaves value untouched, so 100 is set by hand.
    const auto [end, ec] = std::from_chars(threads.data(), threads.data() + threads.size(), value);
    // The edit takes digits only; a number past the range is the range's end.
    if (ec == std::errc::result_out_of_range)
        value = 100;
    else if (ec != std::errc() || end != threads.data() + threads.size())
        value = 0;
    form_.sePrintJobsWatcherThreads = std::clamp(value, 0, 100);
}

// Overwrites the controls with the form's values, so anything typed since the last Pull is lost;
// after OnInit it is called from Act, right behind a Pull and the action.
void WinSettingsDialog::Push()
{
    ShowList(Control(allowedLst), form_.AllowList);
    ShowList(Control(blockedLst), form_.BlockList);
    ShowList(Control(lstSAN), form_.SanList);
    SetWindowTextOf(Control(txtURL), form_.txtURL);
    SetWindowTextOf(Control(txtProxyHost), form_.txtProxyHost);
    SetWindowTextOf(Control(txtProxyPort), form_.txtProxyPort);
    SendMessageW(Control(cboProxyAuth), CB_SETCURSEL, static_cast<WPARAM>(form_.cboProxyAuthIndex), 0);
    SetWindowTextOf(Control(txtProxyUsername), form_.txtProxyUsername);
    SetWindowTextOf(Control(txtProxyPassword), form_.txtProxyPassword);
    SetChecked(Control(chkProxyAutoDetection), form_.chkProxyAutoDetection);
    SetWindowTextOf(Control(txtPFXFilePath), form_.txtPFXFilePath);
    SetWindowTextOf(Control(txtPFXPassword), form_.txtPFXPassword);
    SetWindowTextOf(Control(txtSAN), form_.txtSAN);
    SetChecked(Control(chkUseSSL), form_.chkUseSSL);
    // UDS_SETBUDDYINT makes the arrows write the new position into the edit, so the edit needs no
    // text of its own here.
    SendMessageW(Control(sePrintJobsWatcherThreadsSpin), UDM_SETPOS32, 0,
                 std::clamp(form_.sePrintJobsWatcherThreads, 0, 100));
    ShowLabel1();
}

// Runs one of the form's handlers on what the controls hold now. An exception derived from
// std::exception ends in an error box and not in the window procedure; Push still follows, so the
// controls show whatever state the handler left. CloseRequested is looked at last, after a failure
// too.
void WinSettingsDialog::Act(const std::function<void()>& action)
{
    Pull();
    try {
        action();
    } catch (const std::exception& e) {
        GetDesktop().MessageBox(ORVNPRODUCTNAME, e.what(), TMsgDlgType::mtError, mbOK);
    }
    Push();
    if (form_.CloseRequested)
        End(mrClose);
}

bool WinSettingsDialog::OnCommand(int id, int code)
{
    if (code != BN_CLICKED)
        return false;
    switch (id) {
    case IDOK: // Enter: adds what the site field holds, as in a browser's address field
        if (GetFocus() == Control(txtURL))
            Act([this] { form_.btnAddClick(); });
        return true;
    case IDCANCEL: // Escape closes, as the close box does
        End(mrClose);
        return true;
    case btnAdd: Act([this] { form_.btnAddClick(); }); return true;
    case deleteBtn: {
        const int row = SelectedRow(form_.AllowedTabActive ? allowedLst : blockedLst);
        Act([this, row] { form_.deleteBtnClick(row); });
        return true;
    }
    case clearBtn: Act([this] { form_.clearBtnClick(); }); return true;
    case btnProxyClearAll2: Act([this] { form_.btnProxyClearAll2Click(); }); return true;
    case btnProxyApply2: Act([this] { form_.btnProxyApply2Click(); }); return true;
    case btnPFXOpen: {
        wchar_t file[MAX_PATH * 4] = L"";
        OPENFILENAMEW ofn{};
        ofn.lStructSize = sizeof(ofn);
        ofn.hwndOwner = Handle();
        ofn.lpstrFilter = L"PFX\0*.pfx\0";
        ofn.lpstrFile = file;
        ofn.nMaxFile = static_cast<DWORD>(std::size(file));
        ofn.Flags = OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_HIDEREADONLY;
        if (GetOpenFileNameW(&ofn) && GetFileAttributesW(file) != INVALID_FILE_ATTRIBUTES) {
            wchar_t full[MAX_PATH * 4];
            const DWORD n = GetFullPathNameW(file, static_cast<DWORD>(std::size(full)), full, nullptr);
            SetWindowTextW(Control(txtPFXFilePath), n > 0 && n < std::size(full) ? full : file);
        }
        return true;
    }
    case btnPFXApply: Act([this] { form_.btnPFXApplyClick(); }); return true;
    case btnPFXClearAll: Act([this] { form_.btnPFXClearAllClick(); }); return true;
    case btnDeleteSAN: {
        const int row = SelectedRow(lstSAN);
        Act([this, row] { form_.btnDeleteSANClick(row); });
        return true;
    }
    case btnClearAllSAN: Act([this] { form_.btnClearAllSANClick(); }); return true;
    case btnAddSAN: Act([this] { form_.btnAddSANClick(); }); return true;
    case btnOpenCurServerCert: Act([this] { form_.btnOpenCurServerCertClick(); }); return true;
    case btnGenServerCert: Act([this] { form_.btnGenServerCertClick(); }); return true;
    case btnServerApply: Act([this] { form_.btnServerApplyClick(); }); return true;
    case btnPrintJobsThreadsApply: Act([this] { form_.btnPrintJobsThreadsApplyClick(); }); return true;
    default: return false;
    }
}

void WinSettingsDialog::ShowLabel1() { SetWindowTextOf(Control(Label1), form_.Label1Caption()); }

bool WinSettingsDialog::OnMessage(UINT message, WPARAM, LPARAM lParam, INT_PTR& result)
{
    if (message != WM_NOTIFY)
        return false;
    const auto* header = reinterpret_cast<const NMHDR*>(lParam);
    if (header->code != TCN_SELCHANGE)
        return false;
    const int index = static_cast<int>(SendMessageW(header->hwndFrom, TCM_GETCURSEL, 0, 0));
    if (header->idFrom == tabSettings)
        ShowTab(index);
    else if (header->idFrom == pageControl1)
        SelectInnerTab(index);
    result = 0;
    return true;
}

} // namespace orvn
