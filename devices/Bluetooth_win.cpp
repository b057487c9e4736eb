// Bluetooth on Windows: RFCOMM over a Winsock socket read on a thread of its
// own, and the device list from BluetoothApis.dll bound at run time.
#include "devices/Bluetooth.h"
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
#include "core/MainThread.h"
#include "core/StackThread.h"
#include "core/WinText.h"

namespace orvn {

namespace {

constexpr int32_t kMaxBTReceiveBufferSize = 64 * 1024;
// Reading pauses while this much is held and not taken; queued sends beyond
// the other are refused.
constexpr size_t kBufferCap = 1024 * 1024;
constexpr size_t kWriteCap = 16 * 1024 * 1024;

std::string Code(int code) { return std::to_string(code); }

// ---------------------------------------------------------------- the family

std::mutex gFamilyLock;
TBTSocketFamily gFamily = RFCOMMSocketFamily();

TBTSocketFamily CurrentFamily()
{
    std::lock_guard<std::mutex> guard(gFamilyLock);
    return gFamily;
}

// One WSAStartup per open socket, undone when the socket is gone.
struct TWinsock {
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
    const int length = family.MakeAddress ? family.MakeAddress(StringToBTAddress(addressText), channel, sa) : 0;
    // Nothing is connected to an address that is not valid.
    if (length <= 0)
        throw Exception(prefix + " - Error at Connect: " + Code(WSAEINVAL));

    SOCKET s = ::WSASocketW(family.Family, family.Type, family.Protocol, nullptr, 0, WSA_FLAG_OVERLAPPED |
                                                                                      WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET)
        throw Exception(prefix + " - Error at Socket: " + Code(::WSAGetLastError()));
    WSAEVENT event = ::WSACreateEvent();
    auto fail = [&](int code) {
        if (event != WSA_INVALID_EVENT)
            ::WSACloseEvent(event);
        ::closesocket(s);
        throw Exception(prefix + " - Error at Connect: " + Code(code));
    };
    if (event == WSA_INVALID_EVENT || ::WSAEventSelect(s, event, FD_CONNECT) != 0)
        fail(::WSAGetLastError());
    int error = 0;
    if (::connect(s, reinterpret_cast<const sockaddr*>(&sa), length) != 0) {
        error = ::WSAGetLastError();
        if (error == WSAEWOULDBLOCK) {
            HANDLE handles[2] = {event, cancel};
            const DWORD wait = ::WaitForMultipleObjects(cancel ? 2 : 1, handles, FALSE,
                                                        timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs));
            WSANETWORKEVENTS events{};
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
    if (error != 0)
        fail(error);
    ::WSAEventSelect(s, nullptr, 0);
    ::WSACloseEvent(event);
    return s;
}

void SetBlocking(SOCKET s, int32_t sendTimeoutMs)
{
    u_long off = 0;
    (void)::ioctlsocket(s, FIONBIO, &off);
    if (sendTimeoutMs > 0) {
        const DWORD ms = static_cast<DWORD>(sendTimeoutMs);
        (void)::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
    }
}

// Hands what is still unread by the peer a clean end: sending is shut down
// first and unread input dropped, since a close with input pending resets
// the connection and the peer could lose what it had not read yet.
void ShutdownAndClose(SOCKET s)
{
    (void)::shutdown(s, SD_SEND);
    u_long on = 1;
    (void)::ioctlsocket(s, FIONBIO, &on);
    char sink[4096];
    for (int i = 0; i < 256; ++i) {
        if (::recv(s, sink, sizeof sink, 0) <= 0)
            break;
    }
    ::closesocket(s);
}

} // namespace

// ---------------------------------------------------------------- the read thread

// The socket of one device and the thread that reads it: it waits for the
// socket or a wake-up, takes what came into Buffer and posts OnData to the
// main thread (never waiting for it), and writes what SendBytes queued.
class TBTReadThread {
public:
    struct TState {
        std::shared_ptr<void> Winsock; // released after the socket is closed
        size_t ChunkSize = 1024;
        std::function<void()> OnData;
        std::function<void(const std::string&)> OnOpened;
        // Set when the thread opens the socket itself.
        std::function<SOCKET(HANDLE cancel)> Opener;

        HANDLE Wake = nullptr;                 // auto-reset: stop, queued bytes, room again
        WSAEVENT SocketEvent = WSA_INVALID_EVENT;
        std::atomic<bool> Terminated{false};
        // Cleared by Stop: posted calls that run later do nothing.
        std::atomic<bool> Alive{true};
        std::atomic<bool> Posted{false};
        std::atomic<bool> Ended{false};
        std::atomic<int> WriteError{0};

        std::mutex Lock; // guards the members below
        SOCKET Socket = INVALID_SOCKET;
        std::string Buffer;
        std::string Out;

        ~TState()
        {
            if (Socket != INVALID_SOCKET)
                ::closesocket(Socket);
            if (SocketEvent != WSA_INVALID_EVENT)
                ::WSACloseEvent(SocketEvent);
            if (Wake)
                ::CloseHandle(Wake);
        }
    };

    explicit TBTReadThread(std::shared_ptr<TState> state) : state_(std::move(state))
    {
        TState& s = *state_;
        s.Wake = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
        s.SocketEvent = ::WSACreateEvent();
        if (!s.Wake || s.SocketEvent == WSA_INVALID_EVENT)
            throw Exception("Could not read the Bluetooth device: " + Code(static_cast<int>(::GetLastError())));
        try {
            thread_ = StackThread([st = state_] { Execute(st); });
        } catch (const std::system_error& e) {
            throw Exception(std::string("Could not read the Bluetooth device: ") + e.what());
        }
    }
    ~TBTReadThread() { Stop(); }

    // Ends the thread and waits for it; the socket is then shut down and closed.
    void Stop()
    {
        TState& s = *state_;
        s.Alive = false;
        s.Terminated = true;
        ::SetEvent(s.Wake);
        if (thread_.Joinable() && !thread_.IsCurrent())
            thread_.Join();
        std::lock_guard<std::mutex> guard(s.Lock);
        if (s.Socket != INVALID_SOCKET) {
            ::WSAEventSelect(s.Socket, nullptr, 0);
            FlushOut(s);
            ShutdownAndClose(s.Socket);
            s.Socket = INVALID_SOCKET;
        }
        s.Out.clear();
    }

    bool Open() const
    {
        std::lock_guard<std::mutex> guard(state_->Lock);
        return state_->Socket != INVALID_SOCKET;
    }

    std::string Take()
    {
        TState& s = *state_;
        std::string out;
        {
            std::lock_guard<std::mutex> guard(s.Lock);
            out.swap(s.Buffer);
        }
        // A thread paused on a full buffer reads on.
        if (out.size() >= kBufferCap)
            ::SetEvent(s.Wake);
        return out;
    }

    // 0 once queued (a first part is sent at once), else the error.
    int Write(const void* data, size_t count)
    {
        TState& s = *state_;
        std::lock_guard<std::mutex> guard(s.Lock);
        if (s.Socket == INVALID_SOCKET || s.Terminated)
            return WSAENOTCONN;
        if (s.WriteError)
            return s.WriteError;
        if (s.Out.size() + count > kWriteCap)
            return WSAENOBUFS;
        const bool idle = s.Out.empty();
        s.Out.append(static_cast<const char*>(data), count);
        if (idle)
            FlushOut(s);
        if (s.WriteError)
            return s.WriteError;
        if (!s.Out.empty())
            ::SetEvent(s.Wake);
        return 0;
    }

    const std::shared_ptr<TState>& State() const { return state_; }

private:
    static void Post(const std::shared_ptr<TState>& s, std::function<void(TState&)> call)
    {
        std::weak_ptr<TState> weak = s;
        try {
            GetMainThread().Post([weak, call = std::move(call)] {
                std::shared_ptr<TState> state = weak.lock();
                if (state && state->Alive)
                    call(*state);
            });
        } catch (...) {
            // Without a main thread nobody is told; the bytes stay buffered.
        }
    }

    static void Announce(const std::shared_ptr<TState>& s)
    {
        if (s->Posted.exchange(true))
            return;
        Post(s, [](TState& state) {
            state.Posted = false;
            if (state.OnData)
                state.OnData();
        });
    }

    // Sends what is queued as far as the socket takes it; with the lock held.
    static void FlushOut(TState& s)
    {
        while (!s.Out.empty() && s.Socket != INVALID_SOCKET) {
            const int part = static_cast<int>(std::min<size_t>(s.Out.size(), INT_MAX));
            const int n = ::send(s.Socket, s.Out.data(), part, 0);
            if (n > 0) {
                s.Out.erase(0, static_cast<size_t>(n));
                continue;
            }
            const int error = n < 0 ? ::WSAGetLastError() : WSAECONNRESET;
            if (error == WSAEWOULDBLOCK)
                return;
            s.WriteError = error;
            s.Out.clear();
            return;
        }
    }

    static void Execute(const std::shared_ptr<TState>& s)
    {
        if (s->Opener) {
            SOCKET socket = INVALID_SOCKET;
            std::string error;
            try {
                socket = s->Opener(s->Wake);
            } catch (const std::exception& e) {
                error = e.what();
            }
            if (socket != INVALID_SOCKET) {
                std::lock_guard<std::mutex> guard(s->Lock);
                s->Socket = socket;
            }
            if (s->Terminated)
                return;
            Post(s, [error](TState& state) {
                if (state.OnOpened)
                    state.OnOpened(error);
            });
            if (socket == INVALID_SOCKET)
                return;
        }
        SOCKET socket;
        {
            std::lock_guard<std::mutex> guard(s->Lock);
            socket = s->Socket;
        }
        // The wait ends for the socket or a wake-up; the socket is non-blocking from here.
        if (::WSAEventSelect(socket, s->SocketEvent, FD_READ | FD_WRITE | FD_CLOSE) != 0) {
            std::lock_guard<std::mutex> guard(s->Lock);
            s->Ended = true;
            Announce(s);
            return;
        }
        std::vector<char> chunk(s->ChunkSize);
        while (!s->Terminated) {
            HANDLE handles[2] = {s->Wake, s->SocketEvent};
            // No time limit: a wake-up ends the wait, so the request's
            // time-out has nothing to bound here.
            const DWORD got = ::WaitForMultipleObjects(2, handles, FALSE, INFINITE);
            if (s->Terminated)
                break;
            if (got == WAIT_FAILED) {
                std::lock_guard<std::mutex> guard(s->Lock);
                s->Ended = true;
                Announce(s);
                break;
            }
            if (got == WAIT_OBJECT_0 + 1) {
                WSANETWORKEVENTS events{};
                (void)::WSAEnumNetworkEvents(socket, s->SocketEvent, &events);
            }
            std::lock_guard<std::mutex> guard(s->Lock);
            if (!s->Out.empty()) {
                FlushOut(*s);
                if (s->WriteError)
                    Announce(s);
            }
            // What came is announced at once (one delivery for all that the
            // main thread has not taken yet); once the device has ended,
            // reading stops for good.
            while (!s->Ended && s->Buffer.size() < kBufferCap) {
                const int n = ::recv(socket, chunk.data(), static_cast<int>(chunk.size()), 0);
                if (n > 0) {
                    s->Buffer.append(chunk.data(), static_cast<size_t>(n));
                    Announce(s);
                    continue;
                }
                if (n < 0 && ::WSAGetLastError() == WSAEWOULDBLOCK)
                    break;
                // 0: the remote side closed; an error: the link is gone.
                s->Ended = true;
                Announce(s);
            }
        }
    }

    std::shared_ptr<TState> state_;
    StackThread thread_;
};

// ---------------------------------------------------------------- the device

namespace {

std::shared_ptr<void> StartWinsock(const TBTDevice& device)
{
    WSADATA data;
    if (const int rc = ::WSAStartup(MAKEWORD(2, 2), &data))
        throw Exception("Could not connect to `" + device.Address + ":" + std::to_string(device.Channel) +
                        "` - Error at WSAStartup: " + Code(rc));
    return std::make_shared<TWinsock>();
}

TBTReadThread::TState* NewState(const TBTDevice& device)
{
    auto* s = new TBTReadThread::TState;
    s->ChunkSize = static_cast<size_t>(std::clamp<int32_t>(device.ReceiveBufferSize, 1, kMaxBTReceiveBufferSize));
    s->OnData = device.OnReadData;
    return s;
}

} // namespace

std::function<int(const std::string& address, int32_t channel, int cancelFd)> TBTDevice::OpenSocket;

TBTDevice::TBTDevice() = default;

TBTDevice::~TBTDevice()
{
    try {
        Close();
    } catch (...) {
        // Closing in a destructor reports nothing.
    }
}

bool TBTDevice::Connected() const { return ReadThread ? ReadThread->Open() : socket_ != INVALID_SOCKET; }

bool TBTDevice::RemoteClosed() const { return ReadThread && ReadThread->State()->Ended; }

void TBTDevice::Connect()
{
    Close();
    auto winsock = StartWinsock(*this);
    const SOCKET s = OpenBTSocket(Address, Channel, ConnectTimeout, nullptr);
    Adopt(s, std::move(winsock));
}

void TBTDevice::ConnectAsync(std::function<void(const std::string& error)> done)
{
    Close();
    if (!OnReadData)
        throw Exception("Bluetooth comm is not open.");
    std::shared_ptr<TBTReadThread::TState> state(NewState(*this));
    state->Winsock = StartWinsock(*this);
    state->OnOpened = std::move(done);
    const std::string address = Address;
    const int32_t channel = Channel;
    const int32_t timeout = ConnectTimeout;
    auto open = OpenSocket;
    state->Opener = [address, channel, timeout, open](HANDLE cancel) -> SOCKET {
        if (open)
            return static_cast<SOCKET>(static_cast<unsigned>(open(address, channel, -1)));
        return OpenBTSocket(address, channel, timeout, cancel);
    };
    ReadThread = std::make_unique<TBTReadThread>(std::move(state));
}

void TBTDevice::Attach(int fd)
{
    Close();
    // Socket handles are kernel handles: their value fits in 32 bits.
    Adopt(static_cast<SOCKET>(static_cast<unsigned>(fd)), StartWinsock(*this));
}

void TBTDevice::Adopt(uintptr_t socket, std::shared_ptr<void> winsock)
{
    const SOCKET s = static_cast<SOCKET>(socket);
    if (OnReadData) {
        std::shared_ptr<TBTReadThread::TState> state(NewState(*this));
        state->Winsock = std::move(winsock);
        state->Socket = s;
        ReadThread = std::make_unique<TBTReadThread>(std::move(state));
        return;
    }
    // Sends block, bounded by SendTimeout.
    SetBlocking(s, SendTimeout);
    socket_ = s;
    winsock_ = std::move(winsock);
}

int32_t TBTDevice::SendBytes(const void* data, size_t count)
{
    if (!Connected())
        throw Exception("Bluetooth comm is not open.");
    if (ReadThread) {
        if (const int error = ReadThread->Write(data, count))
            throw Exception("Error at Send: " + Code(error));
        return 0;
    }
    // All bytes in one call, as a blocking stream socket takes them.
    const int length = static_cast<int>(std::min<size_t>(count, INT_MAX));
    const int sent = ::send(socket_, static_cast<const char*>(data), length, 0);
    if (sent == SOCKET_ERROR)
        throw Exception("Error at Send: " + Code(::WSAGetLastError()));
    if (static_cast<size_t>(sent) < count)
        throw Exception("Error at Send. Not all data was sent. Error: " + Code(::WSAGetLastError()));
    return 0;
}

int32_t TBTDevice::SendBytes(const ByteArray& bytes)
{
    return SendBytes(bytes.data(), bytes.size());
}

int32_t TBTDevice::SendData(const std::string& data)
{
    return SendBytes(data.data(), data.size());
}

std::string TBTDevice::ReadData() { return ReadThread ? ReadThread->Take() : std::string(); }

int TBTDevice::WriteError() const { return ReadThread ? ReadThread->State()->WriteError.load() : 0; }

void TBTDevice::Close()
{
    if (ReadThread) {
        ReadThread->Stop();
        ReadThread.reset();
    }
    if (socket_ != INVALID_SOCKET) {
        ShutdownAndClose(socket_);
        socket_ = INVALID_SOCKET;
    }
    winsock_.reset();
}

// ---------------------------------------------------------------- the family

TBTSocketFamily RFCOMMSocketFamily()
{
    TBTSocketFamily family;
    family.MakeAddress = [](uint64_t address, int32_t channel, sockaddr_storage& out) -> int {
        // RFCOMM channels are 1..30; the address 0 is no device.
        if (address == 0 || channel < 1 || channel > 30)
            return 0;
        TSockAddrBth sa{};
        sa.AddressFamily = kAFBth;
        sa.BtAddr = address;
        sa.Port = static_cast<uint32_t>(channel);
        std::memcpy(&out, &sa, sizeof sa);
        return static_cast<int>(sizeof sa);
    };
    return family;
}

void SetBTSocketFamily(const TBTSocketFamily& family)
{
    std::lock_guard<std::mutex> guard(gFamilyLock);
    gFamily = family.MakeAddress ? family : RFCOMMSocketFamily();
}

// ---------------------------------------------------------------- BluetoothApis.dll

namespace {

using TFindFirstDevice = HANDLE(WINAPI*)(const TBtSearchParams*, TBtDeviceRecord*);
using TFindNextDevice = BOOL(WINAPI*)(HANDLE, TBtDeviceRecord*);
using TFindDeviceClose = BOOL(WINAPI*)(HANDLE);

[[noreturn]] void NotLoaded() { throw Exception("BluetoothApis.dll is not loaded"); }
HANDLE WINAPI StubFindFirstDevice(const TBtSearchParams*, TBtDeviceRecord*) { NotLoaded(); }
BOOL WINAPI StubFindNextDevice(HANDLE, TBtDeviceRecord*) { NotLoaded(); }
BOOL WINAPI StubFindDeviceClose(HANDLE) { NotLoaded(); }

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
TBluetoothApis gApis;
std::wstring gApisFolder;

template <class F>
void Bind(F& entry, F stub, const char* name)
{
    if (entry != stub)
        return;
    FARPROC proc = ::GetProcAddress(gApis.Library, name);
    if (!proc) {
        gApis.Free();
        throw Exception(std::string("Symbol \"") + name + "\" was not found in BluetoothApis.dll");
    }
    entry = reinterpret_cast<F>(reinterpret_cast<void*>(proc));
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
    Bind(gApis.FindFirstDevice, static_cast<TFindFirstDevice>(StubFindFirstDevice), "BluetoothFindFirstDevice");
    Bind(gApis.FindNextDevice, static_cast<TFindNextDevice>(StubFindNextDevice), "BluetoothFindNextDevice");
    Bind(gApis.FindDeviceClose, static_cast<TFindDeviceClose>(StubFindDeviceClose), "BluetoothFindDeviceClose");
}

TBTDeviceInfo InfoOf(const TBtDeviceRecord& record)
{
    TBTDeviceInfo info;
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

void SetBluetoothApisFolder(const std::wstring& folder)
{
    std::lock_guard<std::mutex> guard(gApisLock);
    gApis.Free();
    gApisFolder = folder;
}

TJSONObject TBTDeviceManager::GetDevices()
{
    TJSONObject list = TJSONObject::array();
    std::lock_guard<std::mutex> guard(gApisLock);
    LoadLocked();
    if (!gApis.Library)
        return list;
    TBtSearchParams params{};
    params.dwSize = sizeof params;
    params.fReturnAuthenticated = TRUE;
    params.fReturnRemembered = TRUE;
    params.fReturnUnknown = TRUE;
    params.fReturnConnected = TRUE;
    params.fIssueInquiry = FALSE;
    params.cTimeoutMultiplier = 1;
    params.hRadio = nullptr; // every radio
    TBtDeviceRecord record{};
    record.dwSize = sizeof record;
    HANDLE find = gApis.FindFirstDevice(&params, &record);
    if (!find)
        return list;
    do {
        list.push_back(InfoOf(record).ToJSON());
        record = TBtDeviceRecord{};
        record.dwSize = sizeof record;
    } while (gApis.FindNextDevice(find, &record));
    gApis.FindDeviceClose(find);
    return list;
}

} // namespace orvn
