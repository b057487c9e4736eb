// A named mutex per user: "Local\" keeps it in the session's namespace and the
// user's SID in the name keeps two users of one session (runas) apart.
#include "core/UniqueInstance.h"

#include <sddl.h>

#include "core/WinText.h"

namespace orvn {

namespace {

// The SID of the process's user as text ("S-1-5-21-..."); empty when unknown.
std::wstring UserSidText()
{
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return {};
    std::wstring text;
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    if (size > 0) {
        std::string buffer(size, '\0');
        if (GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
            wchar_t* sid = nullptr;
            if (ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sid)) {
                text = sid;
                LocalFree(sid);
            }
        }
    }
    CloseHandle(token);
    return text;
}

} // namespace

TUniqueInstance::~TUniqueInstance()
{
    if (lock_ != -1)
        CloseHandle(reinterpret_cast<HANDLE>(lock_));
}

std::string TUniqueInstance::LockPath(const std::string& name)
{
    // Backslashes are the namespace separator: none may come from the name.
    std::wstring mutexName = L"Local\\" + Utf8ToWide(name) + L"-" + UserSidText();
    for (size_t i = 6; i < mutexName.size(); ++i)
        if (mutexName[i] == L'\\')
            mutexName[i] = L'_';
    return WideToUtf8(mutexName);
}

bool TUniqueInstance::TryAcquire(const std::string& name)
{
    if (lock_ != -1)
        return true;
    // Only existence matters: the mutex is never waited on, and it lives as
    // long as a handle to it is open (also after a crash, the system closes it).
    HANDLE mutex = CreateMutexW(nullptr, FALSE, Utf8ToWide(LockPath(name)).c_str());
    const DWORD error = GetLastError();
    if (!mutex)
        return error != ERROR_ACCESS_DENIED; // held by a process we may not open: another instance
    if (error == ERROR_ALREADY_EXISTS) {
        CloseHandle(mutex);
        return false;
    }
    lock_ = reinterpret_cast<std::intptr_t>(mutex);
    return true;
}

} // namespace orvn
