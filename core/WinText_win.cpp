#include "core/WinText.h"

namespace orvn {

std::wstring Utf8ToWide(std::string_view text) {
    // The Win32 converters reject a zero length, so empty text returns before the first call. The
    // explicit length also means no terminator is counted in n.
    if (text.empty()) return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

std::string WideToUtf8(std::wstring_view text) {
    if (text.empty()) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr,
                        nullptr);
    return out;
}

std::string LastErrorText() { return Win32ErrorText(GetLastError()); }

std::string Win32ErrorText(unsigned long code) {
    wchar_t* buf = nullptr;
    // The system allocates the buffer, hence the address passed as the buffer argument and the
    // LocalFree below. Inserts are ignored because no arguments are supplied for them.
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::wstring text = n && buf ? std::wstring(buf, n) : std::wstring();
    if (buf) LocalFree(buf);
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ' ||
                             text.back() == L'.'))
        text.pop_back();
    // A code without a message still gives text, so 5 would become "error 5".
    if (text.empty()) return "error " + std::to_string(code);
    return WideToUtf8(text);
}

std::string AgentLibraryLoadFailure(std::string_view file, unsigned long code) {
    std::wstring exe(MAX_PATH, L'\0');
    DWORD n = 0;
    while ((n = GetModuleFileNameW(nullptr, exe.data(), static_cast<DWORD>(exe.size()))) == exe.size())
        exe.resize(exe.size() * 2);
    exe.resize(n);
    const size_t slash = exe.find_last_of(L"\\/");
    const std::string folder = WideToUtf8(slash == std::wstring::npos ? exe : exe.substr(0, slash));
    return std::string(file) + " cannot be loaded (" + Win32ErrorText(code) + "). It comes with the agent and " +
           "must be in the agent's folder, " + folder + "; reinstall the agent to restore it.";
}

}  // namespace orvn
