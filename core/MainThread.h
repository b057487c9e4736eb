// The core's way onto the GUI (main) thread, without knowing the GUI library.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace orvn {

class MainThread {
public:
    virtual ~MainThread() = default;

    virtual bool IsMainThread() const = 0;
    // Queues fn for the main thread; never waits.
    virtual void Post(std::function<void()> fn) = 0;
    virtual void PostDelayed(int ms, std::function<void()> fn) = 0;
    // Runs the calls queued so far (main thread only). Every wait on the main
    // thread calls this so that other threads' hand-offs keep moving.
    virtual void ProcessPending() = 0;

    // Runs fn on the main thread and waits for it; inline when already there.
    // An exception thrown by fn is rethrown to the caller.
    void Invoke(const std::function<void()>& fn);

    // Main thread only: keeps running queued calls until done() holds or the
    // time is up; answers done().
    bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout);
};

// The process's main thread; set once at start-up (tests set their own).
MainThread& GetMainThread();
void SetMainThread(MainThread* mainThread);

// Runs fn to its end on a thread of its own and waits for it. On the main
// thread the wait keeps serving queued calls, so a long network exchange
// freezes neither the other connections nor the tray; elsewhere it simply
// waits. An exception of fn is rethrown here.
void RunAside(const std::function<void()>& fn);

// Waits until done() holds (typically: a thread is about to end, so that
// joining it returns at once). On the main thread the wait keeps serving
// queued calls, so a thread that hands work to the main thread can finish.
void WaitServing(const std::function<bool()>& done);

// Called often from a long step on the main thread (between pages, between
// pieces of a file being unpacked): once some milliseconds have passed since
// it last served, it runs what waits there, so that other connections'
// messages and new connections are served meanwhile. Elsewhere it does nothing.
void YieldToMainThread();

// A plain queue on the thread that created it: the main thread of tests and of
// the windowless build.
class QueueMainThread : public MainThread {
public:
    QueueMainThread();
    ~QueueMainThread() override;

    bool IsMainThread() const override;
    void Post(std::function<void()> fn) override;
    void PostDelayed(int ms, std::function<void()> fn) override;
    void ProcessPending() override;

    // Runs queued calls until Quit(); blocks between them.
    void Run();
    void Quit();
    // Runs queued calls until done() holds or the time is up.
    bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);

private:
    struct Delayed {
        std::chrono::steady_clock::time_point due;
        std::function<void()> fn;
    };
    bool RunOne(std::unique_lock<std::mutex>& lock);

    std::thread::id owner_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    std::vector<Delayed> delayed_;
    bool quit_ = false;
};

} // namespace orvn
