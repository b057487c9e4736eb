#include "ui/win/WinMainThread.h"

#include <chrono>
#include <stdexcept>

#include "core/WinText.h"
#include "ui/UnhandledFailure.h"

namespace orvn {

namespace {

constexpr UINT kPostedMessage = WM_APP + 1;
constexpr wchar_t kClassName[] = L"OrvnMainThreadWindow";

// A failure must not unwind through the window procedure into Win32.
void RunGuarded(const std::function<void()>& fn)
{
    try {
        fn();
    } catch (...) {
        ReportUnhandledFailure(std::current_exception());
    }
}

} // namespace

WinMainThread::WinMainThread() : owner_(std::this_thread::get_id()), ownerId_(GetCurrentThreadId())
{
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = &WinMainThread::WindowProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = kClassName;
    // A second instance in the same process finds the class already there.
    if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
        throw std::runtime_error("Could not register the main thread's window class: " +
                                 Win32ErrorText(GetLastError()));
    window_ = CreateWindowExW(0, kClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, this);
    if (!window_)
        throw std::runtime_error("Could not create the main thread's window: " + Win32ErrorText(GetLastError()));
}

WinMainThread::~WinMainThread()
{
    // Calls and timers still waiting are dropped with the window.
    SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
    DestroyWindow(window_);
}

bool WinMainThread::IsMainThread() const { return std::this_thread::get_id() == owner_; }

LRESULT CALLBACK WinMainThread::WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_NCCREATE) {
        auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<WinMainThread*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self) {
        if (message == kPostedMessage) {
            self->RunNextPosted();
            return 0;
        }
        if (message == WM_TIMER) {
            self->RunTimer(static_cast<UINT_PTR>(wParam));
            return 0;
        }
    }
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

void WinMainThread::Post(std::function<void()> fn)
{
    {
        std::lock_guard<std::mutex> lock(postedLock_);
        posted_.push_back(std::move(fn));
    }
    // One message per call, so that a modal loop entered by one call keeps
    // running the next ones; a call already run by ProcessPending leaves its
    // message finding the queue empty, which is harmless.
    if (!PostMessageW(window_, kPostedMessage, 0, 0)) {
        // The thread's message queue is full (10000 messages): the message is
        // owed and posted once a call has made room.
        ++owed_;
    }
}

void WinMainThread::RunNextPosted()
{
    std::function<void()> fn;
    {
        std::lock_guard<std::mutex> lock(postedLock_);
        if (posted_.empty())
            return;
        fn = std::move(posted_.front());
        posted_.pop_front();
    }
    for (int owed = owed_.load(); owed > 0 && PostMessageW(window_, kPostedMessage, 0, 0); owed = --owed_) {
    }
    RunGuarded(fn);
}

void WinMainThread::ArmTimer(int ms, std::function<void()> fn)
{
    const UINT_PTR id = nextTimer_++;
    if (nextTimer_ == 0)
        nextTimer_ = 1;
    timers_[id] = std::move(fn);
    if (!SetTimer(window_, id, static_cast<UINT>(ms < 0 ? 0 : ms), nullptr)) {
        // No timer left: the call runs at once rather than never.
        auto call = std::move(timers_[id]);
        timers_.erase(id);
        Post(std::move(call));
    }
}

void WinMainThread::RunTimer(UINT_PTR id)
{
    auto it = timers_.find(id);
    KillTimer(window_, id);
    if (it == timers_.end())
        return;
    std::function<void()> fn = std::move(it->second);
    timers_.erase(it);
    RunGuarded(fn);
}

void WinMainThread::PostDelayed(int ms, std::function<void()> fn)
{
    if (ms < 0)
        ms = 0;
    if (IsMainThread()) {
        ArmTimer(ms, std::move(fn));
        return;
    }
    // A timer belongs to the thread of its window: the main thread arms it,
    // for the time that is left by then.
    const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    Post([this, due, fn = std::move(fn)]() mutable {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(due - std::chrono::steady_clock::now());
        ArmTimer(left.count() > 0 ? static_cast<int>(left.count()) : 0, std::move(fn));
    });
}

void WinMainThread::ProcessPending()
{
    if (!IsMainThread())
        return;
    // Only what waits now: a call that posts another does not hold the caller.
    size_t budget;
    {
        std::lock_guard<std::mutex> lock(postedLock_);
        budget = posted_.size();
    }
    while (budget-- > 0)
        RunNextPosted();
    MSG msg;
    for (int n = 0; n < 1000 && PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE); ++n) {
        if (msg.message == WM_QUIT) {
            // The main loop must still see it.
            PostQuitMessage(static_cast<int>(msg.wParam));
            break;
        }
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

int WinMainThread::Run()
{
    MSG msg;
    for (;;) {
        const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
        if (got == 0)
            return static_cast<int>(msg.wParam);
        if (got == -1)
            return 1;
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

void WinMainThread::Quit(int code)
{
    if (IsMainThread())
        PostQuitMessage(code);
    else
        Post([code] { PostQuitMessage(code); });
}

} // namespace orvn
