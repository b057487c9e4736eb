// The registry's files on Windows, in the folder for data of all users.
#include "server/ServerThreadRegistry.h"

#include <atomic>
#include <filesystem>

#include <aclapi.h>
#include <sddl.h>

#include "core/WinText.h"

namespace orvn::registryfs {

namespace {

// The agent's folder under ProgramData, protected from the inherited
// entries (which would let the creator's owner rights decide):
//  - SYSTEM and Administrators: full control, inherited by the files;
//  - Authenticated Users on the folder itself: list, create files and
//    replace them (FILE_DELETE_CHILD lets Save rename its new file over the
//    old one), no change of its access list or owner;
//  - Authenticated Users and OWNER RIGHTS on the files: read and write the
//    data and attributes only (0x12019f), so every user's agent writes its
//    entry while no creator may lock the others out through its owner's
//    implicit WRITE_DAC.
constexpr const wchar_t* kFolderSDDL =
    L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;;0x1200eb;;;AU)(A;OIIO;0x12019f;;;AU)(A;OIIO;0x12019f;;;OW)";

// Without these flags a handle open in one agent would make another agent's open fail with a
// sharing violation. Delete sharing also permits deleting or renaming a file that is still open.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The default code is read anew at each call. A caller that runs other system calls after the
// failure must save the code first and pass it, as ReplaceWhole does when the move fails.
[[noreturn]] void Fail(const std::string& what, const std::string& path, DWORD code = GetLastError())
{
    throw Exception(what + " \"" + path + "\". " + Win32ErrorText(code), "EFCreateError");
}

// Closes the handle on every way out of a scope, exceptions included. Do not copy it: both copies
// would close the same handle. Code that closes h itself must set it back to INVALID_HANDLE_VALUE.
struct Handle {
    HANDLE h = INVALID_HANDLE_VALUE;
    ~Handle()
    {
        if (h != INVALID_HANDLE_VALUE)
            CloseHandle(h);
    }
};

void WriteAll(HANDLE h, const std::string& text, const std::string& path)
{
    size_t done = 0;
    while (done < text.size()) {
        DWORD n = 0;
        // WriteFile takes a 32-bit length, so the text goes out in pieces of at most 1 MiB: 2.5
        // MiB become 1, 1 and 0.5.
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(text.size() - done, 1u << 20));
        // Success with nothing written is treated as a failure, or the loop would not end.
        if (!WriteFile(h, text.data() + done, chunk, &n, nullptr) || n == 0)
            Fail("Cannot write the file", path);
        done += n;
    }
}

// Sets the access list of an existing folder. The protected flag keeps the parent's inheritable
// entries out of it.
bool ApplyFolderSecurity(const std::wstring& folder)
{
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kFolderSDDL, SDDL_REVISION_1, &sd, nullptr))
        return false;
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    // dacl points into sd, so sd may be freed only after the list has been applied.
    bool ok = GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) && present &&
              SetNamedSecurityInfoW(const_cast<wchar_t*>(folder.c_str()), SE_FILE_OBJECT,
                                    DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                    nullptr, dacl, nullptr) == ERROR_SUCCESS;
    LocalFree(sd);
    return ok;
}

} // namespace

std::string CommonDataFolder()
{
    for (const wchar_t* name : {L"PROGRAMDATA", L"ALLUSERSPROFILE"}) {
        wchar_t buffer[MAX_PATH + 1];
        const DWORD n = GetEnvironmentVariableW(name, buffer, MAX_PATH + 1);
        // The result is 0 for an unset or empty variable, and the needed size when the buffer is
        // too small. With MAX_PATH at 260, a value of 260 characters still fits, while one of 300
        // returns 301 and the next name is tried.
        if (n > 0 && n <= MAX_PATH)
            return WideToUtf8(std::wstring_view(buffer, n));
    }
    wchar_t temp[MAX_PATH + 2];
    const DWORD n = GetTempPathW(MAX_PATH + 2, temp);
    // The same check for a buffer of 262: up to 261 characters is a path, more is only the size
    // that would be needed.
    return n > 0 && n <= MAX_PATH + 1 ? WideToUtf8(std::wstring_view(temp, n)) : std::string("C:\\Windows\\Temp\\");
}

void MakeSharedFolder(const std::string& folder)
{
    std::filesystem::path path(Utf8ToWide(folder));
    path = path.lexically_normal();
    // A trailing delimiter leaves an empty last part: "C:\Data\Agent\" becomes "C:\Data\Agent".
    // Without this, parent_path below would name the folder itself, and create_directories would
    // make it without the access list.
    if (!path.has_filename())
        path = path.parent_path();
    std::error_code ec;
    // A folder that exists keeps the access list it has.
    if (std::filesystem::is_directory(path, ec))
        return;
    // The parents get ordinary inherited access. An error here is not examined because creating
    // the folder below then fails and reports it.
    std::filesystem::create_directories(path.parent_path(), ec);
    PSECURITY_DESCRIPTOR sd = nullptr;
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};
    if (ConvertStringSecurityDescriptorToSecurityDescriptorW(kFolderSDDL, SDDL_REVISION_1, &sd, nullptr))
        sa.lpSecurityDescriptor = sd;
    // Passing the descriptor at creation gives the folder its entries from the first moment, not
    // only after the later call.
    const BOOL made = CreateDirectoryW(path.c_str(), &sa);
    // Saved at once, since LocalFree may change the last error.
    const DWORD code = GetLastError();
    if (sd)
        LocalFree(sd);
    // Another agent may have made the folder since the check above; that counts as success, and
    // its access list is left alone.
    if (!made && code != ERROR_ALREADY_EXISTS)
        Fail("Cannot create the folder", folder, code);
    if (made)
        ApplyFolderSecurity(path.wstring()); // the protected flag, which creation may not set
}

bool FileExists(const std::string& path)
{
    const DWORD attributes = GetFileAttributesW(Utf8ToWide(path).c_str());
    // A directory of that name does not count as the file.
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool CreateExclusive(const std::string& path, const std::string& text)
{
    Handle file;
    // CREATE_NEW checks and creates in one step, so only one of several agents starting together
    // writes the first text.
    file.h = CreateFileW(Utf8ToWide(path).c_str(), GENERIC_WRITE, kShareAll, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file.h == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS)
            return false;
        Fail("Cannot create the file", path, code);
    }
    WriteAll(file.h, text, path);
    return true;
}

bool ReadWhole(const std::string& path, std::string& text)
{
    Handle file;
    file.h = CreateFileW(Utf8ToWide(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file.h == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        // A missing folder is reported like a missing file.
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND)
            return false;
        Fail("Cannot open the file", path, code);
    }
    text.clear();
    char buffer[8192];
    for (;;) {
        DWORD n = 0;
        // At the end of the file ReadFile succeeds with n at 0, so a false result is a real error.
        if (!ReadFile(file.h, buffer, sizeof buffer, &n, nullptr))
            Fail("Cannot read the file", path);
        if (n == 0)
            break;
        text.append(buffer, n);
    }
    return true;
}

// The result is dropped, so a file that is already gone is no error.
void RemoveFile(const std::string& path) { DeleteFileW(Utf8ToWide(path).c_str()); }

std::intptr_t OpenLockFile(const std::string& path)
{
    // OPEN_ALWAYS opens the existing lock file or makes it, so all agents lock the same one.
    HANDLE h = CreateFileW(Utf8ToWide(path).c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    return h == INVALID_HANDLE_VALUE ? -1 : reinterpret_cast<std::intptr_t>(h);
}

bool TryLockByte(std::intptr_t handle)
{
    // The zeroed structure carries the offset, byte 0. A range past the end may be locked, so the
    // lock file can stay empty.
    OVERLAPPED at{};
    // Returns false at once while another handle holds the byte; the waiting is left to the
    // caller's polling.
    return LockFileEx(reinterpret_cast<HANDLE>(handle), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                      &at) != FALSE;
}

void UnlockByte(std::intptr_t handle)
{
    // Offset and length must match the locked range exactly, or the unlock fails.
    OVERLAPPED at{};
    UnlockFileEx(reinterpret_cast<HANDLE>(handle), 0, 1, 0, &at);
}

void CloseLockFile(std::intptr_t handle) { CloseHandle(reinterpret_cast<HANDLE>(handle)); }

} // namespace orvn::registryfs
