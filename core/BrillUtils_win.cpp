// The Windows bodies of BrillUtils: files through the W functions (UTF-8 paths
// converted at the edge), the folders from the environment the shell sets up
// (with the known-folder API behind it), the user and the elevation from the
// process token, the network from the adapter list and the machine id from
// the MachineGuid the system keeps.
#include "core/BrillUtils.h"

#include "core/BrillUtilsPlatform.h"
#include "core/KnownFolders_win.h"
#include "core/SESHA256.h"
#include "core/WinText.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <string_view>
#include <thread>

#include <bcrypt.h>
#include <iphlpapi.h>
#include <shlobj.h>

namespace orvn {

const char kPathDelimiter = '\\';
const char* const kLineEnd = "\r\n";
const char* const kSystemName = "Windows";

bool IsPathDelimiter(char c) { return c == '\\' || c == '/'; }

namespace detail {
const bool kBluetoothAddressAnyCase = false;
} // namespace detail

namespace {

// A handle closed when it goes out of scope.
class THandle {
public:
    explicit THandle(HANDLE h) : h_(h) {}
    ~THandle()
    {
        if (Valid())
            ::CloseHandle(h_);
    }
    THandle(const THandle&) = delete;
    THandle& operator=(const THandle&) = delete;
    bool Valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
    HANDLE Get() const { return h_; }
    // Closes now; false (with the error kept) when closing failed.
    bool Close()
    {
        const bool ok = !Valid() || ::CloseHandle(h_);
        h_ = nullptr;
        return ok;
    }

private:
    HANDLE h_;
};

// An environment variable of the process (the W block, so any user name or
// folder name survives); empty when unset.
std::string Env(const wchar_t* name)
{
    std::wstring value(256, L'\0');
    for (;;) {
        const DWORD n = ::GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
        if (n == 0)
            return {};
        if (n < value.size()) {
            value.resize(n);
            return WideToUtf8(value);
        }
        value.resize(n);
    }
}

std::string KnownFolder(REFKNOWNFOLDERID id)
{
    PWSTR path = nullptr;
    std::string out;
    if (SUCCEEDED(::SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path)) && path)
        out = WideToUtf8(path);
    ::CoTaskMemFree(path);
    return out;
}

// The environment's value when set (the tests point it at a folder of their
// own), else the system's known folder.
std::string Folder(const wchar_t* variable, REFKNOWNFOLDERID id)
{
    std::string value = Env(variable);
    return value.empty() ? KnownFolder(id) : value;
}

// Length of the part of path that names a drive or share rather than a folder
// to create: "C:\", "\\server\share\", "\\?\C:\" or a leading delimiter.
size_t RootLength(const std::string& path)
{
    if (path.size() >= 2 && path[1] == ':')
        return path.size() > 2 && IsPathDelimiter(path[2]) ? 3 : 2;
    if (path.size() >= 2 && IsPathDelimiter(path[0]) && IsPathDelimiter(path[1])) {
        // "\\?\C:\..." and "\\.\..." keep the device prefix and its drive.
        if (path.size() >= 4 && (path[2] == '?' || path[2] == '.') && IsPathDelimiter(path[3]))
            return 4 + RootLength(path.substr(4));
        size_t server = path.find_first_of("\\/", 2);
        if (server == std::string::npos)
            return path.size();
        size_t share = path.find_first_of("\\/", server + 1);
        return share == std::string::npos ? path.size() : share + 1;
    }
    return !path.empty() && IsPathDelimiter(path[0]) ? 1 : 0;
}

TDateTime FromSystemTime(const SYSTEMTIME& st)
{
    return TDateTime{st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond, st.wMilliseconds};
}

// Winsock for the calls of one function.
class TWinsock {
public:
    TWinsock()
    {
        WSADATA data;
        ok_ = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }
    ~TWinsock()
    {
        if (ok_)
            ::WSACleanup();
    }
    TWinsock(const TWinsock&) = delete;
    TWinsock& operator=(const TWinsock&) = delete;
    bool Ok() const { return ok_; }

private:
    bool ok_ = false;
};

} // namespace

namespace detail {

bool FileExists(const std::string& path) { return ::GetFileAttributesW(Utf8ToWide(path).c_str()) != INVALID_FILE_ATTRIBUTES; }

void CreateEmptyFile(const std::string& path)
{
    THandle file(::CreateFileW(Utf8ToWide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                               nullptr));
    if (!file.Valid()) {
        const DWORD err = ::GetLastError();
        if (err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS)
            return;
        throw Exception("Cannot create " + path + ": " + Win32ErrorText(err));
    }
}

// The read-only attribute refuses writing to everyone, administrators too;
// asked for explicitly, as a file system without that attribute (or a run
// with every right) would not enforce it for a replace.
bool IsReadOnly(const std::wstring& path)
{
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY);
}

void CheckWritable(const std::string& path)
{
    if (IsReadOnly(Utf8ToWide(path)))
        throw Exception("Cannot write " + path + ": " + Win32ErrorText(ERROR_ACCESS_DENIED));
    // Opening for writing asks what the access list and the read-only
    // attribute allow, the way a later replace will.
    THandle file(::CreateFileW(Utf8ToWide(path).c_str(), GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.Valid())
        throw Exception("Cannot write " + path + ": " + LastErrorText());
}

void RandomBytes(unsigned char* out, size_t count)
{
    const NTSTATUS status = ::BCryptGenRandom(nullptr, out, static_cast<ULONG>(count), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status != 0)
        throw Exception("Cannot create a GUID: error " + std::to_string(static_cast<unsigned long>(status)));
}

long LocalUtcOffsetSeconds(const TDateTime& dt)
{
    // The zone's rules for that date decide daylight saving.
    SYSTEMTIME local{};
    local.wYear = static_cast<WORD>(dt.Year);
    local.wMonth = static_cast<WORD>(dt.Month);
    local.wDay = static_cast<WORD>(dt.Day);
    local.wHour = static_cast<WORD>(dt.Hour);
    local.wMinute = static_cast<WORD>(dt.Minute);
    local.wSecond = static_cast<WORD>(dt.Second);
    SYSTEMTIME utc{};
    FILETIME localFt{}, utcFt{};
    if (!::TzSpecificLocalTimeToSystemTime(nullptr, &local, &utc) || !::SystemTimeToFileTime(&local, &localFt) ||
        !::SystemTimeToFileTime(&utc, &utcFt))
        return 0;
    const auto ticks = [](const FILETIME& ft) {
        return static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
    };
    return static_cast<long>((ticks(localFt) - ticks(utcFt)) / 10000000);
}

} // namespace detail

void MakePrivateFolders(const std::string& folder)
{
    // The agent's folders live in the user's own LocalAppData, whose access
    // list already keeps other users out: the new folders inherit it.
    const size_t root = RootLength(folder);
    for (size_t pos = root; pos <= folder.size(); ++pos) {
        if (pos < folder.size() && !IsPathDelimiter(folder[pos]))
            continue;
        if (pos == root || IsPathDelimiter(folder[pos - 1]))
            continue;
        const std::string path = folder.substr(0, pos);
        if (!::CreateDirectoryW(Utf8ToWide(path).c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS)
            throw Exception("Cannot create the folder \"" + path + "\": " + LastErrorText());
    }
    const DWORD attributes = ::GetFileAttributesW(Utf8ToWide(folder).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY))
        throw Exception("Cannot create the folder \"" + folder + "\": it is not a folder.");
}

std::string ReadWholeFile(const std::string& path)
{
    THandle file(::CreateFileW(Utf8ToWide(path).c_str(), GENERIC_READ,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.Valid())
        throw Exception("Cannot open " + path + ": " + LastErrorText());
    std::string content;
    char buf[8192];
    for (;;) {
        DWORD n = 0;
        if (!::ReadFile(file.Get(), buf, sizeof buf, &n, nullptr))
            throw Exception("Cannot read " + path + ": " + LastErrorText());
        if (n == 0)
            break;
        content.append(buf, n);
    }
    return content;
}

TDateTime NowLocal()
{
    SYSTEMTIME st;
    ::GetLocalTime(&st);
    return FromSystemTime(st);
}

TDateTime NowUTC()
{
    SYSTEMTIME st;
    ::GetSystemTime(&st);
    return FromSystemTime(st);
}

int32_t RemoveTempLeftovers()
{
    namespace fs = std::filesystem;
    // The temporary folder is the user's own (%TEMP% below the profile):
    // what is in it is this user's.
    wchar_t buf[MAX_PATH + 1];
    const DWORD n = ::GetTempPathW(MAX_PATH + 1, buf);
    if (n == 0 || n > MAX_PATH)
        return 0;
    const fs::path folder(std::wstring(buf, n));
    const auto started = fs::file_time_type::clock::now();
    int32_t removed = 0;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = WideToUtf8(it->path().filename().wstring());
        std::error_code bad;
        // Never through a link or junction, never one made after this start.
        const fs::file_status st = it->symlink_status(bad);
        if (bad || fs::is_symlink(st) || it->last_write_time(bad) > started || bad)
            continue;
        const DWORD attributes = ::GetFileAttributesW(it->path().c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
            continue;
        const bool file = fs::is_regular_file(st) && (detail::IsTempName(name, "tmp") || detail::IsSpoolName(name));
        const bool dir = fs::is_directory(st) && (detail::IsTempName(name, "pfg") || detail::IsConversionName(name));
        if (!file && !dir)
            continue;
        std::error_code gone;
        if (file ? fs::remove(it->path(), gone) : fs::remove_all(it->path(), gone) > 0)
            ++removed;
    }
    return removed;
}

std::string DumpExceptionCallStack(const std::exception* e)
{
    const char* eol = "\r\n";
    std::string out = std::string("Stacktrace:") + eol + eol;
    if (e) {
        out += "Exception class: " + ExceptionKindName(*e) + eol;
        out += "Message: " + std::string(e->what()) + eol;
    }
    void* frames[62];
    // Frame 0 would be this function itself.
    const USHORT count = ::RtlCaptureStackBackTrace(1, 62, frames, nullptr);
    for (USHORT i = 0; i < count; ++i) {
        out += eol;
        // "module+0xoffset": the module's file name and the offset in it,
        // which a map file or debugger resolves without the process.
        HMODULE module = nullptr;
        wchar_t file[MAX_PATH];
        const auto address = reinterpret_cast<uintptr_t>(frames[i]);
        if (::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                 static_cast<LPCWSTR>(frames[i]), &module) &&
            ::GetModuleFileNameW(module, file, MAX_PATH) > 0) {
            out += WideToUtf8(std::filesystem::path(file).filename().wstring());
            char hex[2 * sizeof(void*) + 1];
            auto res = std::to_chars(hex, hex + sizeof hex, address - reinterpret_cast<uintptr_t>(module), 16);
            out += "+0x" + std::string(hex, res.ptr);
        } else {
            char hex[2 * sizeof(void*) + 1];
            auto res = std::to_chars(hex, hex + sizeof hex, address, 16);
            out += "0x" + std::string(hex, res.ptr);
        }
    }
    return out;
}

// ---- folders ----

std::string HomeDirectory() { return Folder(L"USERPROFILE", FOLDERID_Profile); }

std::string LocalAppDataDirectory() { return Folder(L"LOCALAPPDATA", FOLDERID_LocalAppData); }

std::string ProgramDataDirectory() { return Folder(L"PROGRAMDATA", FOLDERID_ProgramData); }

std::string ResourcesDirectory()
{
    std::wstring exe(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = ::GetModuleFileNameW(nullptr, exe.data(), static_cast<DWORD>(exe.size()));
        if (n == 0) {
            exe.clear();
            break;
        }
        if (n < exe.size()) {
            exe.resize(n);
            break;
        }
        exe.resize(exe.size() * 2);
    }
    // The same layout as the installed and the staged tree: bin\ beside share\orvn\.
    const std::filesystem::path dir = std::filesystem::path(exe).parent_path();
    std::string result = WideToUtf8((dir / L".." / L"share" / L"orvn").lexically_normal().wstring());
    if (result.empty() || !IsPathDelimiter(result.back()))
        result += '\\';
    return result;
}

// ---- user, privileges, system ----

bool IsRoot()
{
    // Membership of the built-in Administrators group: a token that UAC has
    // not elevated holds the group for denial only, and the check says no.
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID admins = nullptr;
    if (!::AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0,
                                    &admins))
        return false;
    BOOL member = FALSE;
    const bool ok = ::CheckTokenMembership(nullptr, admins, &member);
    ::FreeSid(admins);
    return ok && member;
}

std::string GetUserName()
{
    wchar_t name[257];
    DWORD size = 257;
    if (::GetUserNameW(name, &size) && size > 1)
        return WideToUtf8(std::wstring_view(name, size - 1));
    return Env(L"USERNAME");
}

// Files the agent makes belong to the user who runs it, and an elevated run
// writes only machine-wide places: there is no owner to hand anything back to.
void ChangeOwnership(const std::string&, const std::string&, bool) {}

void ChangeOwnershipOf(int, const std::string&) {}

std::string GetTheComputerName()
{
    wchar_t name[256];
    DWORD size = 256;
    if (!::GetComputerNameW(name, &size))
        return {};
    return WideToUtf8(std::wstring_view(name, size));
}

std::vector<std::string> GetLocalIPs()
{
    std::vector<std::string> ips;
    ULONG size = 16384;
    std::vector<unsigned char> buf;
    ULONG rc = ERROR_BUFFER_OVERFLOW;
    for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
        buf.resize(size);
        rc = ::GetAdaptersAddresses(AF_INET, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                                    nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
    }
    if (rc != NO_ERROR)
        return ips;
    for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
        for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
            if (!u->Address.lpSockaddr || u->Address.lpSockaddr->sa_family != AF_INET)
                continue;
            const auto* sin = reinterpret_cast<const sockaddr_in*>(u->Address.lpSockaddr);
            char text[INET_ADDRSTRLEN];
            if (!::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text))
                continue;
            if (std::string_view(text) != "127.0.0.1")
                ips.emplace_back(text);
        }
    }
    return ips;
}

void WaitToPortAvailable(uint16_t port)
{
    if (port == 0)
        return;
    TWinsock winsock;
    if (!winsock.Ok())
        return;
    // A plain bind, no reuse option: Windows then refuses a port that another
    // socket holds (WSAEADDRINUSE, or WSAEACCES for an exclusive holder).
    // About one second in all: the listener falls back to another port after that.
    for (int attempt = 0; attempt < 10; ++attempt) {
        SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        if (s == INVALID_SOCKET)
            return;
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int rc = ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        const int err = rc == 0 ? 0 : ::WSAGetLastError();
        ::closesocket(s);
        if (err != WSAEADDRINUSE && err != WSAEACCES)
            return;
        if (attempt < 9)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

std::string GetMachineID()
{
    static const std::string none = "DEVICE_ID_NOT_AVAILABLE";
    wchar_t value[128];
    DWORD size = sizeof value;
    // The 64-bit view: a 32-bit process would otherwise read a redirected key.
    if (::RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", L"MachineGuid",
                       RRF_RT_REG_SZ | RRF_SUBKEY_WOW6464KEY, nullptr, value, &size) != ERROR_SUCCESS)
        return none;
    const std::string guid = WideToUtf8(std::wstring_view(value, wcsnlen(value, sizeof value / sizeof value[0])));
    if (guid.empty())
        return none;
    return SHA256ToStr(CalcSHA256(guid));
}

} // namespace orvn
