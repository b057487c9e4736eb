// The device reader thread over Win32 waits: a socket through WSAEventSelect,
// any other device (a serial port) through overlapped ReadFile/WriteFile.
// The thread waits on its device and on a wake event together, so Stop never
// races a blocked read: the thread itself cancels what it has pending, and
// the handle is closed only after it was joined.
#include "devices/DeviceReader.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include "core/BrillTypes.h"
#include "core/MainThread.h"
#include "core/StackThread.h"
#include "devices/DeviceReaderState.h"
#include "core/WinText.h"

namespace orvn {

void device_reader::Wake(TDeviceReader::TState& s)
{
    if (s.WakeEvent)
        ::SetEvent(s.WakeEvent);
}

namespace {

using TState = TDeviceReader::TState;
using device_reader::Announce;

HANDLE AsHandle(int fd) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd)); }

SOCKET AsSocket(int fd) { return static_cast<SOCKET>(static_cast<intptr_t>(fd)); }

void CloseDevice(int fd, bool socket)
{
    if (fd < 0)
        return;
    if (socket)
        ::closesocket(AsSocket(fd));
    else
        ::CloseHandle(AsHandle(fd));
}

// Sends what is queued as far as the socket takes it; with the lock held.
void FlushSocket(TState& s)
{
    while (!s.Out.empty() && s.Fd >= 0) {
        const int chunk = static_cast<int>(std::min<size_t>(s.Out.size(), INT_MAX));
        const int n = ::send(AsSocket(s.Fd), s.Out.data(), chunk, 0);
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

// The end of the device: what came before goes out, nothing more is read.
void End(const std::shared_ptr<TState>& s, int error)
{
    s->EndError = error;
    s->Ended = true;
    Announce(s);
}

void RunSocket(const std::shared_ptr<TState>& s, SOCKET sock)
{
    const TDeviceReader::TOptions& o = s->Options;
    WSAEVENT netEvent = ::WSACreateEvent();
    if (netEvent == WSA_INVALID_EVENT || ::WSAEventSelect(sock, netEvent, FD_READ | FD_WRITE | FD_CLOSE) != 0) {
        std::lock_guard<std::mutex> guard(s->Lock);
        End(s, ::WSAGetLastError());
        if (netEvent != WSA_INVALID_EVENT)
            ::WSACloseEvent(netEvent);
        return;
    }
    std::vector<char> chunk(std::clamp<size_t>(o.ChunkSize, 1, INT_MAX));
    while (!s->StopFlag) {
        bool fresh;
        {
            std::lock_guard<std::mutex> guard(s->Lock);
            if (!s->Out.empty()) {
                FlushSocket(*s);
                if (s->WriteError)
                    Announce(s);
            }
            // Read until the socket has nothing more; Winsock signals again
            // only after a read, so a pause on a full buffer resumes here.
            while (!s->Ended && s->Buffer.size() < o.BufferCap) {
                // Never beyond the cap: the page takes the buffer in pieces of it.
                const size_t room = std::min(chunk.size(), o.BufferCap - s->Buffer.size());
                const int r = ::recv(sock, chunk.data(), static_cast<int>(room), 0);
                if (r > 0) {
                    s->Buffer.append(chunk.data(), static_cast<size_t>(r));
                    s->Fresh = true;
                    if (o.BurstIdleMs <= 0 || s->Buffer.size() >= o.PieceSize)
                        Announce(s);
                    continue;
                }
                const int error = r < 0 ? ::WSAGetLastError() : 0;
                if (error == WSAEWOULDBLOCK || error == WSAEINTR)
                    break;
                End(s, error);
            }
            fresh = s->Fresh;
        }
        HANDLE waits[2] = {s->WakeEvent, netEvent};
        const DWORD got =
            ::WaitForMultipleObjects(2, waits, FALSE, fresh && o.BurstIdleMs > 0 ? DWORD(o.BurstIdleMs) : INFINITE);
        if (got == WAIT_OBJECT_0 + 1) {
            WSANETWORKEVENTS events{};
            (void)::WSAEnumNetworkEvents(sock, netEvent, &events);
        } else if (got == WAIT_TIMEOUT) {
            // Nothing more came within the burst time: the burst is complete.
            std::lock_guard<std::mutex> guard(s->Lock);
            if (s->Fresh)
                Announce(s);
        } else if (got == WAIT_FAILED) {
            std::lock_guard<std::mutex> guard(s->Lock);
            End(s, static_cast<int>(::GetLastError()));
            break;
        }
    }
    // The event goes away before the socket is closed: nothing signals it later.
    (void)::WSAEventSelect(sock, nullptr, 0);
    ::WSACloseEvent(netEvent);
}

// One overlapped call on the port. The block is freed only once its call has
// ended: a driver that never ends a cancelled call keeps it (a few bytes).
struct TPortCall {
    OVERLAPPED Ov{};
    bool Pending = false;
    DWORD Mask = 0;
    std::vector<char> Data;
    TPortCall() { Ov.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr); }
    ~TPortCall()
    {
        if (Ov.hEvent)
            ::CloseHandle(Ov.hEvent);
    }
    bool Done() const { return Pending && ::WaitForSingleObject(Ov.hEvent, 0) == WAIT_OBJECT_0; }
    // Starts the call; false with the error when it failed at once.
    template <typename F> bool Begin(F&& call, DWORD& error)
    {
        ::ResetEvent(Ov.hEvent);
        error = 0;
        if (call(&Ov) || ::GetLastError() == ERROR_IO_PENDING) {
            Pending = true;
            return true;
        }
        error = ::GetLastError();
        return false;
    }
    BOOL Finish(HANDLE h, DWORD& n)
    {
        Pending = false;
        n = 0;
        return ::GetOverlappedResult(h, &Ov, &n, FALSE);
    }
};

// A serial port read the way Win32 COMM allows on every driver: wait for a
// received-character event, ask how much is queued, read exactly that (which
// returns at once). A check every second covers a driver that misses an event.
void RunHandle(const std::shared_ptr<TState>& s, HANDLE h)
{
    const TDeviceReader::TOptions& o = s->Options;
    auto read = std::make_unique<TPortCall>();
    auto write = std::make_unique<TPortCall>();
    auto event = std::make_unique<TPortCall>();
    read->Data.resize(std::clamp<size_t>(o.ChunkSize, 1, 1 << 20));
    if (!read->Ov.hEvent || !write->Ov.hEvent || !event->Ov.hEvent || !::SetCommMask(h, EV_RXCHAR)) {
        std::lock_guard<std::mutex> guard(s->Lock);
        End(s, static_cast<int>(::GetLastError()));
        return;
    }
    bool check = true;  // the queue may hold bytes
    bool eventFailed = false;

    while (!s->StopFlag) {
        bool wantRead, fresh;
        std::string out;
        {
            std::lock_guard<std::mutex> guard(s->Lock);
            wantRead = !s->Ended && s->Buffer.size() < o.BufferCap;
            fresh = s->Fresh;
            if (!write->Pending && !s->Out.empty() && !s->WriteError)
                out = s->Out.substr(0, 64 * 1024);
        }
        DWORD error = 0;
        if (wantRead && check && !read->Pending) {
            check = false;
            DWORD errors = 0;
            COMSTAT status{};
            if (!::ClearCommError(h, &errors, &status)) {
                // The device went away (unplugged, or the other end closed).
                std::lock_guard<std::mutex> guard(s->Lock);
                End(s, static_cast<int>(::GetLastError()));
                continue;
            }
            size_t room;
            {
                std::lock_guard<std::mutex> guard(s->Lock);
                room = std::min(read->Data.size(), o.BufferCap - std::min(o.BufferCap, s->Buffer.size()));
            }
            const DWORD count = std::min<DWORD>(status.cbInQue, static_cast<DWORD>(room));
            if (count > 0 && !read->Begin([&](OVERLAPPED* ov) { return ::ReadFile(h, read->Data.data(), count, nullptr, ov); },
                                          error)) {
                std::lock_guard<std::mutex> guard(s->Lock);
                End(s, static_cast<int>(error));
                continue;
            }
        }
        if (!out.empty()) {
            write->Data.assign(out.begin(), out.end());
            if (!write->Begin([&](OVERLAPPED* ov) {
                    return ::WriteFile(h, write->Data.data(), static_cast<DWORD>(write->Data.size()), nullptr, ov);
                }, error)) {
                std::lock_guard<std::mutex> guard(s->Lock);
                s->WriteError = static_cast<int>(error);
                s->Out.clear();
                Announce(s);
            }
        }
        if (wantRead && !event->Pending && !eventFailed &&
            !event->Begin([&](OVERLAPPED* ov) { return ::WaitCommEvent(h, &event->Mask, ov); }, error))
            eventFailed = true;

        HANDLE waits[4] = {s->WakeEvent};
        DWORD count = 1;
        for (TPortCall* call : {read.get(), write.get(), event.get()}) {
            if (call->Pending)
                waits[count++] = call->Ov.hEvent;
        }
        DWORD timeout = 1000;
        if (fresh && o.BurstIdleMs > 0)
            timeout = static_cast<DWORD>(o.BurstIdleMs);
        else if (eventFailed)
            timeout = 50;
        const DWORD got = ::WaitForMultipleObjects(count, waits, FALSE, timeout);
        if (got == WAIT_FAILED) {
            std::lock_guard<std::mutex> guard(s->Lock);
            End(s, static_cast<int>(::GetLastError()));
            break;
        }
        if (got == WAIT_TIMEOUT) {
            std::lock_guard<std::mutex> guard(s->Lock);
            if (s->Fresh)
                Announce(s);
            check = true;
            eventFailed = false;
            continue;
        }
        // Each finished call is collected, whichever event woke the wait.
        DWORD n = 0;
        if (event->Done()) {
            (void)event->Finish(h, n);
            check = true;
        }
        if (read->Done()) {
            const BOOL ok = read->Finish(h, n);
            const DWORD readError = ok ? 0 : ::GetLastError();
            std::lock_guard<std::mutex> guard(s->Lock);
            if (!ok && readError != ERROR_OPERATION_ABORTED) {
                End(s, static_cast<int>(readError));
            } else if (n > 0) {
                s->Buffer.append(read->Data.data(), n);
                s->Fresh = true;
                if (o.BurstIdleMs <= 0 || s->Buffer.size() >= o.PieceSize)
                    Announce(s);
            }
            // More may have come meanwhile.
            check = true;
        }
        if (write->Done()) {
            const BOOL ok = write->Finish(h, n);
            const DWORD writeError = ok ? (n == 0 ? ERROR_WRITE_FAULT : 0) : ::GetLastError();
            std::lock_guard<std::mutex> guard(s->Lock);
            if (writeError) {
                s->WriteError = static_cast<int>(writeError);
                s->Out.clear();
                Announce(s);
            } else {
                s->Out.erase(0, std::min<size_t>(n, s->Out.size()));
            }
        }
        if (got == WAIT_OBJECT_0)
            check = true;
    }
    // Pending calls end before their blocks go away.
    (void)::SetCommMask(h, 0);
    (void)::CancelIoEx(h, nullptr);
    for (auto* call : {&read, &write, &event}) {
        if (!(*call)->Pending)
            continue;
        if (::WaitForSingleObject((*call)->Ov.hEvent, 2000) == WAIT_OBJECT_0) {
            DWORD n = 0;
            (void)::GetOverlappedResult(h, &(*call)->Ov, &n, FALSE);
        } else {
            (void)call->release();
        }
    }
}

void Run(const std::shared_ptr<TState>& s)
{
    if (!device_reader::OpenOnThread(s, static_cast<int>(reinterpret_cast<intptr_t>(s->StopEvent))))
        return;
    int fd;
    {
        std::lock_guard<std::mutex> guard(s->Lock);
        fd = s->Fd;
    }
    if (s->Options.Socket)
        RunSocket(s, AsSocket(fd));
    else
        RunHandle(s, AsHandle(fd));
}

} // namespace

namespace device_reader {

std::string MakeWake(TDeviceReader::TState& s)
{
    s.StopEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    s.WakeEvent = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    return !s.StopEvent || !s.WakeEvent ? Win32ErrorText(::GetLastError()) : std::string();
}

void RunThread(const std::shared_ptr<TDeviceReader::TState>& s) { Run(s); }

// Sends from the main thread must never block it; a device handle is
// overlapped already.
void MakeNonBlocking(int fd, const TDeviceReader::TOptions& options)
{
    u_long on = 1;
    if (options.Socket && fd >= 0)
        (void)::ioctlsocket(AsSocket(fd), FIONBIO, &on);
}

void SendQueued(TDeviceReader::TState& s) { FlushSocket(s); }

void ShutdownSending(int fd)
{
    (void)::shutdown(AsSocket(fd), SD_SEND);
    u_long on = 1;
    (void)::ioctlsocket(AsSocket(fd), FIONBIO, &on);
    char sink[4096];
    for (int i = 0; i < 256; ++i) {
        if (::recv(AsSocket(fd), sink, sizeof sink, 0) <= 0)
            break;
    }
}

int64_t SendWhenWritable(int fd, const char* data, size_t size, int timeoutMs)
{
    const SOCKET sock = AsSocket(fd);
    fd_set writable;
    FD_ZERO(&writable);
    FD_SET(sock, &writable);
    timeval wait{static_cast<long>(timeoutMs / 1000), static_cast<long>((timeoutMs % 1000) * 1000)};
    if (::select(0, nullptr, &writable, nullptr, &wait) <= 0)
        return -1;
    const int n = ::send(sock, data, static_cast<int>(std::min<size_t>(size, INT_MAX)), 0);
    if (n > 0)
        return n;
    return n < 0 && ::WSAGetLastError() == WSAEWOULDBLOCK ? 0 : -1;
}

void CloseSocket(int fd) { ::closesocket(AsSocket(fd)); }

void SignalStop(TDeviceReader::TState& s)
{
    if (s.StopEvent)
        ::SetEvent(s.StopEvent);
    Wake(s);
}

// A socket takes a first part at once; a device handle is written by the
// thread, which owns its overlapped calls.
void WriteNow(TDeviceReader::TState& s)
{
    if (s.Options.Socket)
        FlushSocket(s);
}

int NotOpenError(const TDeviceReader::TState& s) { return s.Options.Socket ? WSAENOTCONN : ERROR_INVALID_HANDLE; }

int QueueFullError(const TDeviceReader::TState& s) { return s.Options.Socket ? WSAENOBUFS : ERROR_NOT_ENOUGH_MEMORY; }

} // namespace device_reader

void TDeviceReader::Stop()
{
    Halt();
    TState& s = *state_;
    // A reader stopped from its own thread keeps its events for the thread's wait.
    if (s.Thread.Joinable())
        return;
    for (HANDLE* e : {&s.StopEvent, &s.WakeEvent}) {
        if (*e) {
            ::CloseHandle(*e);
            *e = nullptr;
        }
    }
    std::lock_guard<std::mutex> guard(s.Lock);
    CloseDevice(s.Fd, s.Options.Socket);
    s.Fd = -1;
    s.Out.clear();
}

} // namespace orvn
