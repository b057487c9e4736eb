// Bluetooth on Windows: RFCOMM over a Winsock socket read by the device
// reader, and the device list from BluetoothApis.dll bound at run time.
#include "devices/Bluetooth.h"
#include "devices/BluetoothImpl.h"
#include "devices/Bluetooth_win.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <system_error>
#include <vector>

#include "core/BrillTypes.h"
#include "core/WinText.h"

namespace orvn {

namespace {

std::string Code(int code) { return std::to_string(code); }

// ---------------------------------------------------------------- the family

std::mutex gFamilyLock;
// Read and replaced only under gFamilyLock, since connects may run on another thread than
// SetBTSocketFamily.
TBTSocketFamily gFamily = RFCOMMSocketFamily();

// Answers a copy, so the lock is not held during a connect that may take long, and a change of
// family does not touch a connect already begun.
TBTSocketFamily CurrentFamily()
{
    std::lock_guard<std::mutex> guard(gFamilyLock);
    return gFamily;
}

// One WSAStartup per open socket, undone when the socket is gone.
struct TWinsock {
    // Winsock counts its startups, and each successful one needs a cleanup of its own.
    // StartWinsock creates this object only after WSAStartup has succeeded.
    ~TWinsock() { ::WSACleanup(); }
};

// A connected socket for the text address and channel, or a raised error
// text. The connect gives up after timeoutMs (-1: no limit) or once cancel
// (may be null) is set. The socket is left non-blocking.
SOCKET OpenBTSocket(const std::string& addressText, int32_t channel, int32_t timeoutMs, HANDLE cancel)
{
    const std::string prefix = "Could not connect to `" + addressText + "` Channel `" + std::to_string(channel) + "`";
    const TBTSocketFamily family = CurrentFamily();
    sockaddr_storage sa{};
    // The family decides what is valid. RFCOMM answers 30, the size of its address, for channel 5
    // and 0 for channel 31, which ends in WSAEINVAL below.
    const int length = family.MakeAddress ? family.MakeAddress(StringToBTAddress(addressText), channel, sa) : 0;
    // Nothing is connected to an address that is not valid.
    if (length <= 0)
        throw Exception(prefix + " - Error at Connect: " + Code(WSAEINVAL));

    // Without NO_HANDLE_INHERIT, a child process could inherit the socket and keep the connection
    // open after it is closed here.
    SOCKET s = ::WSASocketW(family.Family, family.Type, family.Protocol, nullptr, 0, WSA_FLAG_OVERLAPPED |
                                                                                      WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET)
        throw Exception(prefix + " - Error at Socket: " + Code(::WSAGetLastError()));
    WSAEVENT event = ::WSACreateEvent();
    // Shared exit for errors once the socket exists: it frees the event and the socket and then
    // throws. The code is passed by value, so the closing calls cannot change it.
    auto fail = [&](int code) {
        if (event != WSA_INVALID_EVENT)
            ::WSACloseEvent(event);
        ::closesocket(s);
        throw Exception(prefix + " - Error at Connect: " + Code(code));
    };
    // WSAEventSelect also makes the socket non-blocking, which is why the connect below normally
    // reports WSAEWOULDBLOCK and finishes through the event.
    if (event == WSA_INVALID_EVENT || ::WSAEventSelect(s, event, FD_CONNECT) != 0)
        fail(::WSAGetLastError());
    int error = 0;
    if (::connect(s, reinterpret_cast<const sockaddr*>(&sa), length) != 0) {
        error = ::WSAGetLastError();
        if (error == WSAEWOULDBLOCK) {
            HANDLE handles[2] = {event, cancel};
            // Without a cancel handle only the first entry is waited for, as a null handle would
            // make the wait fail. When both are signalled the lower index is reported, so a
            // finished connect wins over a cancel.
            const DWORD wait = ::WaitForMultipleObjects(cancel ? 2 : 1, handles, FALSE,
                                                        timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs));
            WSANETWORKEVENTS events{};
            // Index 1 is the cancel handle. A wait that ends in any other way than index 0 counts
            // as a time-out, and only index 0 leads to the connect's own result in iErrorCode.
            if (wait == WAIT_OBJECT_0 + 1)
                error = WSAECONNABORTED;
            else if (wait != WAIT_OBJECT_0)
                error = WSAETIMEDOUT;
            else if (::WSAEnumNetworkEvents(s, event, &events) != 0)
                error = ::WSAGetLastError();
            else
                error = (events.lNetworkEvents & FD_CONNECT) ? events.iErrorCode[FD_CONNECT_BIT] : WSAETIMEDOUT;
        }
    }
    // Reached with 0 both after an immediate connect and after a successful wait. The event is
    // then detached, because a socket still tied to one cannot be made blocking again.
    if (error != 0)
        fail(error);
    ::WSAEventSelect(s, nullptr, 0);
    ::WSACloseEvent(event);
    return s;
}

// Readies a socket for direct sends. It must no longer be tied to an event, or Winsock refuses the
// change to blocking mode.
void SetBlocking(SOCKET s, int32_t sendTimeoutMs)
{
    u_long off = 0;
    (void)::ioctlsocket(s, FIONBIO, &off);
    if (sendTimeoutMs > 0) {
        // Winsock takes this time-out as a DWORD of milliseconds, not as a timeval. With 0 or less
        // it is not set, and a send may block without limit.
        const DWORD ms = static_cast<DWORD>(sendTimeoutMs);
        (void)::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
    }
}

} // namespace

// ---------------------------------------------------------------- the device

namespace {

// Socket handles are kernel handles: their value fits in 32 bits, as the
// device reader holds them.
int AsInt(SOCKET s) { return static_cast<int>(static_cast<unsigned>(s)); }
// Passing through unsigned widens the value with zeros. A direct cast from a negative int would
// fill the upper half of a 64-bit SOCKET with ones.
SOCKET AsSocket(int fd) { return static_cast<SOCKET>(static_cast<unsigned>(fd)); }

} // namespace

namespace bt {

// cancel is an event HANDLE that is set.
int OpenRFCOMM(const std::string& address, int32_t channel, int32_t timeoutMs, int cancel)
{
    const HANDLE stop = cancel < 0 ? nullptr : reinterpret_cast<HANDLE>(static_cast<intptr_t>(cancel));
    return AsInt(OpenBTSocket(address, channel, timeoutMs, stop));
}

std::shared_ptr<void> KeepSockets(const TBTDevice& device)
{
    WSADATA data;
    if (const int rc = ::WSAStartup(MAKEWORD(2, 2), &data))
        throw Exception("Could not connect to `" + device.Address + ":" + std::to_string(device.Channel) +
                        "` - Error at WSAStartup: " + Code(rc));
    return std::make_shared<TWinsock>();
}

void MakeBlocking(int fd, int32_t sendTimeoutMs) { SetBlocking(AsSocket(fd), sendTimeoutMs); }

size_t SendSome(int fd, const uint8_t* data, size_t count, int& error)
{
    const int length = static_cast<int>(std::min<size_t>(count, INT_MAX));
    const int sent = ::send(AsSocket(fd), reinterpret_cast<const char*>(data), length, 0);
    if (sent > 0)
        return static_cast<size_t>(sent);
    error = sent == SOCKET_ERROR ? ::WSAGetLastError() : WSAECONNRESET;
    return 0;
}

} // namespace bt

// ---------------------------------------------------------------- the family

TBTSocketFamily RFCOMMSocketFamily()
{
    TBTSocketFamily family;
    // Captures nothing, so copies of the family may be called from several threads at once.
    family.MakeAddress = [](uint64_t address, int32_t channel, sockaddr_storage& out) -> int {
        // RFCOMM channels are 1..30; the address 0 is no device.
        if (address == 0 || channel < 1 || channel > 30)
            return 0;
        // Zeroed, so the service class stays empty and the connection goes by the channel in Port
        // alone.
        TSockAddrBth sa{};
        sa.AddressFamily = kAFBth;
        sa.BtAddr = address;
        sa.Port = static_cast<uint32_t>(channel);
        // Copied as bytes because the packed struct leaves BtAddr at offset 2, which is unaligned
        // for a 64-bit value.
        std::memcpy(&out, &sa, sizeof sa);
        return static_cast<int>(sizeof sa);
    };
    return family;
}

// Connects already under way keep the copy they took at their start.
void SetBTSocketFamily(const TBTSocketFamily& family)
{
    std::lock_guard<std::mutex> guard(gFamilyLock);
    gFamily = family.MakeAddress ? family : RFCOMMSocketFamily();
}

// ---------------------------------------------------------------- BluetoothApis.dll

const char* const kBluetoothApisUnusable =
    "Bluetooth cannot be used here: the system's BluetoothApis.dll is Wine's, whose functions are not implemented";

namespace {

using TFindFirstDevice = HANDLE(WINAPI*)(const TBtSearchParams*, TBtDeviceRecord*);
using TFindNextDevice = BOOL(WINAPI*)(HANDLE, TBtDeviceRecord*);
using TFindDeviceClose = BOOL(WINAPI*)(HANDLE);

// Being noreturn, it lets the stubs below do without a return value.
[[noreturn]] void NotLoaded() { throw Exception("BluetoothApis.dll is not loaded"); }
HANDLE WINAPI StubFindFirstDevice(const TBtSearchParams*, TBtDeviceRecord*) { NotLoaded(); }
BOOL WINAPI StubFindNextDevice(HANDLE, TBtDeviceRecord*) { NotLoaded(); }
BOOL WINAPI StubFindDeviceClose(HANDLE) { NotLoaded(); }

// Each entry is either its stub or a function inside Library, so a call never goes through a null
// pointer: unbound, it throws instead.
struct TBluetoothApis {
    HMODULE Library = nullptr;
    TFindFirstDevice FindFirstDevice = StubFindFirstDevice;
    TFindNextDevice FindNextDevice = StubFindNextDevice;
    TFindDeviceClose FindDeviceClose = StubFindDeviceClose;

    void Reset()
    {
        FindFirstDevice = StubFindFirstDevice;
        FindNextDevice = StubFindNextDevice;
        FindDeviceClose = StubFindDeviceClose;
    }
    // The entries go back to the stubs along with the library, since they would otherwise point
    // into unloaded code. Does no harm when nothing is loaded.
    void Free()
    {
        if (Library)
            ::FreeLibrary(Library);
        Library = nullptr;
        Reset();
    }
    ~TBluetoothApis() { Free(); }
};

// Guards the table and the library while a list is made from it.
std::mutex gApisLock;
// Used only with gApisLock held; its destructor frees the library at exit.
TBluetoothApis gApis;
std::wstring gApisFolder;

template <class F>
void Bind(F& entry, F stub, const char* name)
{
    // An entry that no longer equals its stub is already bound.
    if (entry != stub)
        return;
    FARPROC proc = ::GetProcAddress(gApis.Library, name);
    if (!proc) {
        // One missing symbol undoes the whole load, including entries bound before it, so the
        // table is never left half filled. A later LoadLocked starts afresh.
        gApis.Free();
        throw Exception(std::string("Symbol \"") + name + "\" was not found in BluetoothApis.dll");
    }
    entry = reinterpret_cast<F>(reinterpret_cast<void*>(proc));
}

// Wine's own BluetoothApis.dll has stubs only, and calling a stub ends the
// process: its builtin DLLs carry this mark in the DOS stub of their header.
bool IsWineBuiltin(HMODULE module)
{
    static constexpr char kMark[] = "Wine builtin DLL";
    return std::memcmp(reinterpret_cast<const char*>(module) + 0x40, kMark, sizeof kMark - 1) == 0;
}

void LoadLocked()
{
    if (gApis.Library)
        return;
    std::wstring folder = gApisFolder;
    DWORD flags = LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32;
    if (folder.empty()) {
        // The system's copy only: never one that lies beside the agent or in the working folder.
        wchar_t system[MAX_PATH + 1];
        const UINT n = ::GetSystemDirectoryW(system, MAX_PATH);
        if (n == 0 || n > MAX_PATH)
            return;
        folder.assign(system, n);
        flags = LOAD_LIBRARY_SEARCH_SYSTEM32;
    }
    const std::wstring path = folder + L"\\BluetoothApis.dll";
    DWORD oldMode = 0;
    const bool quiet = ::SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &oldMode) != 0;
    gApis.Library = ::LoadLibraryExW(path.c_str(), nullptr, flags);
    if (quiet)
        ::SetThreadErrorMode(oldMode, nullptr);
    if (!gApis.Library)
        return;
    if (IsWineBuiltin(gApis.Library)) {
        gApis.Free();
        throw Exception(kBluetoothApisUnusable);
    }
    Bind(gApis.FindFirstDevice, static_cast<TFindFirstDevice>(StubFindFirstDevice), "BluetoothFindFirstDevice");
    Bind(gApis.FindNextDevice, static_cast<TFindNextDevice>(StubFindNextDevice), "BluetoothFindNextDevice");
    Bind(gApis.FindDeviceClose, static_cast<TFindDeviceClose>(StubFindDeviceClose), "BluetoothFindDeviceClose");
}

TBTDeviceInfo InfoOf(const TBtDeviceRecord& record)
{
    TBTDeviceInfo info;
    // The name array holds 248 characters; stopping at 247 keeps the read inside it even without a
    // terminator.
    info.Name.SetValue(WideToUtf8(std::wstring_view(record.szName, ::wcsnlen(record.szName, 247))));
    info.Address.SetValue(BTAddressToString(record.Address.rgBytes));
    info.ClassOfDevice.SetValue(record.ulClassofDevice);
    info.Connected.SetValue(record.fConnected != FALSE);
    info.Remembered.SetValue(record.fRemembered != FALSE);
    info.Authenticated.SetValue(record.fAuthenticated != FALSE);
    return info;
}

} // namespace

void LoadBluetoothApis()
{
    std::lock_guard<std::mutex> guard(gApisLock);
    LoadLocked();
}

bool IsBluetoothApisLoaded()
{
    std::lock_guard<std::mutex> guard(gApisLock);
    return gApis.Library != nullptr;
}

// Only unloads and notes the folder. The next LoadBluetoothApis or GetDevices does the loading.
void SetBluetoothApisFolder(const std::wstring& folder)
{
    std::lock_guard<std::mutex> guard(gApisLock);
    gApis.Free();
    gApisFolder = folder;
}

TJSONObject TBTDeviceManager::GetDevices()
{
    TJSONObject list = TJSONObject::array();
    // Held until the list is complete, so SetBluetoothApisFolder cannot unload the library between
    // two calls into it.
    std::lock_guard<std::mutex> guard(gApisLock);
    LoadLocked();
    if (!gApis.Library)
        return list;
    TBtSearchParams params{};
    // The system tells the version of the struct by its size and refuses a call where dwSize is
    // not set.
    params.dwSize = sizeof params;
    params.fReturnAuthenticated = TRUE;
    params.fReturnRemembered = TRUE;
    params.fReturnUnknown = TRUE;
    params.fReturnConnected = TRUE;
    // No radio search is made: the answer comes from the devices Windows already knows, and the
    // time-out multiplier plays no part.
    params.fIssueInquiry = FALSE;
    params.cTimeoutMultiplier = 1;
    params.hRadio = nullptr; // every radio
    TBtDeviceRecord record{};
    record.dwSize = sizeof record;
    HANDLE find = gApis.FindFirstDevice(&params, &record);
    // Null also when no device matches, so an empty list does not tell that apart from an error.
    if (!find)
        return list;
    do {
        list.push_back(InfoOf(record).ToJSON());
        // Cleared for each device so that nothing of the last one remains; that also wipes dwSize,
        // which has to be set again before the next call.
        record = TBtDeviceRecord{};
        record.dwSize = sizeof record;
    } while (gApis.FindNextDevice(find, &record));
    gApis.FindDeviceClose(find);
    return list;
}

} // namespace orvn
