#include "ui/win/WinLogViewer.h"

#include <algorithm>

#include "core/WinText.h"

namespace orvn {

void WinLogViewer::Run() { RunModal(form_.Title(), 721, 457, true); }

void WinLogViewer::OnInit()
{
    // Log lines keep their length and scroll sideways; the note of an empty
    // log wraps, so that the log file's path is seen whole.
    const DWORD across = form_.Lines.empty() ? 0 : ES_AUTOHSCROLL | WS_HSCROLL;
    HWND memo = Add(L"EDIT", Memo1, "", ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL | WS_VSCROLL | WS_TABSTOP | across,
                    8, 9, 704, 439, WS_EX_CLIENTEDGE);
    // The default limit of an edit (32 KiB) would cut a long log.
    SendMessageW(memo, EM_SETLIMITTEXT, 0, 0);
    // An edit control breaks lines only at CR LF.
    const auto append = [](std::string& text, const std::string& entry) {
        for (char c : entry) {
            if (c == '\n' && (text.empty() || text.back() != '\r'))
                text += '\r';
            text += c;
        }
        text += "\r\n";
    };
    std::string text;
    for (const std::string& line : form_.Lines)
        append(text, line);
    if (form_.Lines.empty())
        append(text, TViewLogsForm::EmptyText());
    SetWindowTextOf(memo, text);
    SetFocus(memo);
    SendMessageW(memo, EM_SETSEL, 0, 0);
    Layout();
}

void WinLogViewer::Layout()
{
    RECT client{};
    GetClientRect(Handle(), &client);
    // The text area keeps its margins and grows with the window.
    MoveWindow(Control(Memo1), Scale(8), Scale(9), std::max<LONG>(0, client.right - Scale(8 + 9)),
               std::max<LONG>(0, client.bottom - Scale(9 + 9)), TRUE);
}

bool WinLogViewer::OnCommand(int id, int)
{
    if (id == IDOK)
        return true; // Enter in the text area closes nothing
    return false;
}

bool WinLogViewer::OnMessage(UINT message, WPARAM wParam, LPARAM lParam, INT_PTR& result)
{
    if (message == WM_CTLCOLORSTATIC && reinterpret_cast<HWND>(lParam) == Control(Memo1)) {
        // Read-only, but on the window colour as a text to read.
        SetBkColor(reinterpret_cast<HDC>(wParam), GetSysColor(COLOR_WINDOW));
        result = reinterpret_cast<INT_PTR>(GetSysColorBrush(COLOR_WINDOW));
        return true;
    }
    if (message != WM_SIZE)
        return false;
    Layout();
    result = 0;
    return true;
}

} // namespace orvn
