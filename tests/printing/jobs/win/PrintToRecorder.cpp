// Stands in for the application of a file kind's "printto" command: appends
// its other arguments, one per line and a blank line after them, to the file
// its first argument names.
#include <windows.h>

#include <string>

int wmain(int argc, wchar_t** argv)
{
    if (argc < 2)
        return 2;
    const std::wstring log = argv[1];
    std::string text;
    for (int i = 2; i < argc; ++i) {
        const int n = ::WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, nullptr, 0, nullptr, nullptr);
        std::string arg(static_cast<size_t>(n > 0 ? n - 1 : 0), '\0');
        ::WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, arg.data(), n, nullptr, nullptr);
        text += arg + "\n";
    }
    text += "\n";
    // Copies run one after another, possibly overlapping: each run is one append.
    for (int attempt = 0; attempt < 100; ++attempt) {
        HANDLE file = ::CreateFileW(log.c_str(), FILE_APPEND_DATA, 0, nullptr, OPEN_ALWAYS, 0, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            DWORD wrote = 0;
            ::WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &wrote, nullptr);
            ::CloseHandle(file);
            return 0;
        }
        ::Sleep(20);
    }
    return 1;
}
