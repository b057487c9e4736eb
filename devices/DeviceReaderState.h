// The state a device reader shares with its thread, and the parts of the
// reader that do not depend on how the platform waits (internal to the
// device sources: a connection without a reader closes its socket with
// ShutdownSending and CloseSocket too).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/StackThread.h"
#include "devices/DeviceReader.h"

namespace orvn {

struct TDeviceReader::TState {
    TOptions Options;
    TNotify OnData;
    TOpened OnOpened;
    TOpener Opener;

    // How the thread is woken: an eventfd (POSIX), or a stop event set once
    // and an auto-reset wake event (Windows).
    int WakeFd = -1;
    void* StopEvent = nullptr;
    void* WakeEvent = nullptr;
    std::atomic<bool> StopFlag{false};
    // Cleared by Stop: posted calls that run later do nothing.
    std::atomic<bool> Alive{true};
    std::atomic<bool> Posted{false};
    std::atomic<bool> Ended{false};
    std::atomic<int> EndError{0};
    std::atomic<int> WriteError{0};

    std::mutex Lock; // guards the members below
    int Fd = -1;
    std::string Buffer;
    std::string Out;
    bool Fresh = false; // bytes not announced yet

    StackThread Thread;
};

namespace device_reader {

// Queues call for the main thread; it runs only while the reader is alive.
void Post(const std::shared_ptr<TDeviceReader::TState>& s, std::function<void(TDeviceReader::TState&)> call);
// Tells the main thread that bytes or the end came (once until it ran); with the lock held.
void Announce(const std::shared_ptr<TDeviceReader::TState>& s);
// Posts the opener's result ("" or its failure text).
void PostOpened(const std::shared_ptr<TDeviceReader::TState>& s, const std::string& error);
// Wakes the thread (platform body).
void Wake(TDeviceReader::TState& s);
// Tells the thread and a waiting opener to stop (platform body).
void SignalStop(TDeviceReader::TState& s);
// Writes what was just queued as far as the device takes it now, where the
// caller's thread may write; with the lock held (platform body).
void WriteNow(TDeviceReader::TState& s);
// The codes a refused Write leaves in errno: no open device, a full queue
// (platform body).
int NotOpenError(const TDeviceReader::TState& s);
int QueueFullError(const TDeviceReader::TState& s);
// Makes what wakes the thread: "" or the failure's text (platform body).
std::string MakeWake(TDeviceReader::TState& s);
// The thread's body (platform body).
void RunThread(const std::shared_ptr<TDeviceReader::TState>& s);
// Makes fd non-blocking where the platform needs it for a device of
// options (platform body).
void MakeNonBlocking(int fd, const TDeviceReader::TOptions& options);
// On the thread, before reading: runs the opener (when there is one) with
// cancel, takes its descriptor and posts the result. False when the thread
// ends here (the open failed or the reader was stopped meanwhile).
bool OpenOnThread(const std::shared_ptr<TDeviceReader::TState>& s, int cancel);
// Sends what is queued as far as the socket takes it now; with the lock held
// (platform body).
void SendQueued(TDeviceReader::TState& s);
// Ends sending on the socket fd (the peer reads end of file) and drops unread
// input, which would make the close reset the connection (platform body).
void ShutdownSending(int fd);
// Waits up to timeoutMs for the socket fd to take bytes and sends what it
// takes of data: the count sent (0: nothing yet), or -1 when it cannot go on
// (platform body).
int64_t SendWhenWritable(int fd, const char* data, size_t size, int timeoutMs);
// Closes the socket fd (platform body).
void CloseSocket(int fd);
// On a thread of its own: sends data to the socket fd as the peer takes it,
// for at most timeoutMs, then shuts it down and closes it.
void SendRestAndClose(int fd, std::string data, int timeoutMs);

} // namespace device_reader

} // namespace orvn
