// boxreader CAPTION [SECONDS]: waits for a message box with that caption,
// writes its text (UTF-8) to standard output, presses its OK button and ends
// with 0; 1 when no such box came in time.
#include <windows.h>

#include <string>

namespace {

std::string Utf8(const std::wstring& text)
{
    if (text.empty())
        return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                      nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

} // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc < 2)
        return 2;
    const int seconds = argc > 2 ? _wtoi(argv[2]) : 60;
    for (int waited = 0; waited < seconds * 10; ++waited) {
        HWND box = FindWindowW(L"#32770", argv[1]);
        if (box) {
            // A message box shows its text in the static control 0xFFFF.
            wchar_t text[4096] = {};
            GetDlgItemTextW(box, 0xFFFF, text, 4096);
            const std::string utf8 = Utf8(text);
            DWORD written = 0;
            WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), utf8.data(), static_cast<DWORD>(utf8.size()), &written,
                      nullptr);
            PostMessageW(box, WM_COMMAND, IDOK, 0);
            return 0;
        }
        Sleep(100);
    }
    return 1;
}
