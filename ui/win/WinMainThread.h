// The main thread of the Windows agent: the thread of the Win32 message loop.
// Posted calls and timers travel as messages to a message-only window, so every
// message loop of this thread runs them: the main loop, a modal dialog's, a
// message box's and the waits of MainThread::WaitFor.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "core/MainThread.h"

namespace orvn {

class WinMainThread : public MainThread {
public:
    // Create on the thread that runs the message loop.
    WinMainThread();
    ~WinMainThread() override;
    WinMainThread(const WinMainThread&) = delete;
    WinMainThread& operator=(const WinMainThread&) = delete;

    bool IsMainThread() const override;
    // Both may be called from any thread.
    void Post(std::function<void()> fn) override;
    void PostDelayed(int ms, std::function<void()> fn) override;
    // Runs the calls posted so far and the window messages waiting now (main
    // thread only; elsewhere it does nothing).
    void ProcessPending() override;

    // The message loop: runs until Quit; answers Quit's code.
    int Run();
    // From any thread: ends Run with code.
    void Quit(int code);

    // The message-only window that receives the posted calls and timers.
    HWND Window() const { return window_; }

private:
    static LRESULT CALLBACK WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
    void RunNextPosted();
    void RunTimer(UINT_PTR id);
    void ArmTimer(int ms, std::function<void()> fn);

    std::thread::id owner_;
    DWORD ownerId_;
    HWND window_ = nullptr;
    std::mutex postedLock_;
    std::deque<std::function<void()>> posted_;
    // Messages that could not be posted (a full queue), posted later.
    std::atomic<int> owed_{0};
    // Main thread only.
    std::map<UINT_PTR, std::function<void()>> timers_;
    UINT_PTR nextTimer_ = 1;
};

} // namespace orvn
