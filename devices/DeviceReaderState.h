// The state a device reader shares with its thread, and the parts of the
// reader that do not depend on how the platform waits (internal to the
// reader's sources).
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
// Makes what wakes the thread: "" or the failure's text (platform body).
std::string MakeWake(TDeviceReader::TState& s);
// The thread's body (platform body).
void RunThread(const std::shared_ptr<TDeviceReader::TState>& s);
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
