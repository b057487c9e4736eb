// dialogprobe ITEM ID...: chooses a tray menu item of the running orvn.exe
// ("settings" or "about") as a click would, waits for the window it opens,
// writes one line per control id (UTF-8, to standard output):
//   client WIDTH HEIGHT
//   ID LEFT TOP WIDTH HEIGHT [LINE]   (in the window's client area; LINE: a
//                                      list box's item height)
// then closes the window and ends with 0; 1 when no window came in time.
#include <windows.h>

#include <string>
#include <vector>

#include "ui/win/WinDesktop.h"

namespace {

void Write(const std::string& line)
{
    DWORD written = 0;
    const std::string out = line + "\n";
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), out.data(), static_cast<DWORD>(out.size()), &written, nullptr);
}

// The control of that id inside top, or null.
HWND Descendant(HWND top, int id)
{
    std::pair<int, HWND> search{id, nullptr};
    EnumChildWindows(
        top,
        [](HWND child, LPARAM q) -> BOOL {
            auto* c = reinterpret_cast<std::pair<int, HWND>*>(q);
            if (GetDlgCtrlID(child) != c->first)
                return TRUE;
            c->second = child;
            return FALSE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.second;
}

} // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc < 3)
        return 2;
    const std::wstring item = argv[1];
    const bool about = item == L"about";
    const orvn::TTrayItem chosen = about ? orvn::TTrayItem::About : orvn::TTrayItem::sitesMgrMenuItm;
    std::vector<int> ids;
    for (int i = 2; i < argc; ++i)
        ids.push_back(_wtoi(argv[i]));
    const wchar_t* windowClass = about ? L"OrvnAboutWindow" : L"#32770";
    HWND opened = nullptr;
    bool chose = false;
    for (int waited = 0; waited < 900 && !opened; ++waited) {
        if (!chose) {
            if (HWND tray = FindWindowW(L"OrvnTrayWindow", nullptr)) {
                PostMessageW(tray, WM_COMMAND, MAKEWPARAM(orvn::WinDesktop::TrayItemId(chosen), 0), 0);
                chose = true;
            }
        }
        HWND top = FindWindowW(windowClass, nullptr);
        while (top && !(IsWindowVisible(top) && Descendant(top, ids[0])))
            top = FindWindowExW(nullptr, top, windowClass, nullptr);
        opened = top;
        if (!opened)
            Sleep(100);
    }
    if (!opened)
        return 1;
    Sleep(300); // laid out
    RECT client{};
    GetClientRect(opened, &client);
    Write("client " + std::to_string(client.right) + " " + std::to_string(client.bottom));
    for (int id : ids) {
        HWND control = Descendant(opened, id);
        if (!control)
            continue;
        RECT r{};
        GetWindowRect(control, &r);
        MapWindowPoints(nullptr, opened, reinterpret_cast<POINT*>(&r), 2);
        std::string line = std::to_string(id) + " " + std::to_string(r.left) + " " + std::to_string(r.top) + " " +
                           std::to_string(r.right - r.left) + " " + std::to_string(r.bottom - r.top);
        wchar_t name[32] = L"";
        GetClassNameW(control, name, 32);
        if (_wcsicmp(name, L"ListBox") == 0)
            line += " " + std::to_string(SendMessageW(control, LB_GETITEMHEIGHT, 0, 0));
        Write(line);
    }
    PostMessageW(opened, WM_CLOSE, 0, 0);
    return 0;
}
