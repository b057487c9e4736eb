#include "core/MainThread.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <future>
#include <memory>

namespace orvn {

namespace {
std::atomic<MainThread*> g_mainThread{nullptr};
}

MainThread& GetMainThread()
{
    MainThread* m = g_mainThread.load();
    if (!m)
        throw std::logic_error("main thread not set");
    return *m;
}

void SetMainThread(MainThread* mainThread) { g_mainThread.store(mainThread); }

void RunAside(const std::function<void()>& fn)
{
    MainThread* main = g_mainThread.load();
    if (!main || !main->IsMainThread()) {
        fn();
        return;
    }
    std::atomic<bool> done{false};
    // Written before done is set and read after join, so it needs no lock.
    std::exception_ptr failure;
    std::thread worker([&] {
        try {
            fn();
        } catch (...) {
            failure = std::current_exception();
        }
        // Reached after an exception too; otherwise the wait below would not end.
        done.store(true);
    });
    // The hour is no limit: when it runs out, the loop starts another wait.
    while (!main->WaitFor([&] { return done.load(); }, std::chrono::hours(1))) {
    }
    worker.join();
    if (failure)
        std::rethrow_exception(failure);
}

void WaitServing(const std::function<bool()>& done)
{
    MainThread* main = g_mainThread.load();
    const bool serve = main && main->IsMainThread();
    while (!done()) {
        if (serve) {
            main->ProcessPending();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void YieldToMainThread()
{
    // Often enough that a ping waits no longer than a page or two; seldom
    // enough that a document of small pages is not slowed by the event loop.
    constexpr auto kEvery = std::chrono::milliseconds(20);
    MainThread* main = g_mainThread.load();
    if (!main || !main->IsMainThread())
        return;
    // A call served here may be another long step that serves in turn: the
    // nesting stays shallow enough for the stack, and beyond it the deepest
    // step runs to its end.
    constexpr int kMostNested = 16;
    static int nested = 0;
    static std::chrono::steady_clock::time_point last{};
    const auto now = std::chrono::steady_clock::now();
    if (now - last < kEvery || nested >= kMostNested)
        return;
    struct TNested {
        TNested() { ++nested; }
        ~TNested() { --nested; }
    } guard;
    main->ProcessPending();
    last = std::chrono::steady_clock::now();
}

void MainThread::Invoke(const std::function<void()>& fn)
{
    // Posting from the main thread and then waiting would block the very thread that has to run
    // the call.
    if (IsMainThread()) {
        fn();
        return;
    }
    // Shared because std::function needs a copyable callable, which a promise is not.
    auto done = std::make_shared<std::promise<void>>();
    auto result = done->get_future();
    Post([fn, done] {
        try {
            fn();
            done->set_value();
        } catch (...) {
            done->set_exception(std::current_exception());
        }
    });
    result.get();
}

bool MainThread::WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout)
{
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        // Asks once more, so a condition met during the last round still counts.
        if (std::chrono::steady_clock::now() >= until)
            return done();
        ProcessPending();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

QueueMainThread::QueueMainThread() : owner_(std::this_thread::get_id()) {}

QueueMainThread::~QueueMainThread() = default;

bool QueueMainThread::IsMainThread() const { return std::this_thread::get_id() == owner_; }

void QueueMainThread::Post(std::function<void()> fn)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(std::move(fn));
    }
    cv_.notify_all();
}

void QueueMainThread::PostDelayed(int ms, std::function<void()> fn)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        delayed_.push_back({std::chrono::steady_clock::now() + std::chrono::milliseconds(ms), std::move(fn)});
    }
    cv_.notify_all();
}

// The caller holds the lock on entry and holds it again on return. Queued calls go before delayed
// ones, and of several due delayed calls the one posted first runs first.
bool QueueMainThread::RunOne(std::unique_lock<std::mutex>& lock)
{
    const auto now = std::chrono::steady_clock::now();
    auto due = std::find_if(delayed_.begin(), delayed_.end(), [&](const Delayed& d) { return d.due <= now; });
    std::function<void()> fn;
    if (!queue_.empty()) {
        fn = std::move(queue_.front());
        queue_.pop_front();
    } else if (due != delayed_.end()) {
        fn = std::move(due->fn);
        delayed_.erase(due);
    } else {
        return false;
    }
    // Released so that fn, or another thread meanwhile, can post without blocking on the mutex.
    lock.unlock();
    fn();
    lock.lock();
    return true;
}

void QueueMainThread::ProcessPending()
{
    std::unique_lock<std::mutex> lock(mutex_);
    // Only what is queued now: a call that queues another does not starve the caller.
    size_t budget = queue_.size() + delayed_.size();
    while (budget-- > 0 && RunOne(lock)) {
    }
}

void QueueMainThread::Run()
{
    std::unique_lock<std::mutex> lock(mutex_);
    // Clears an earlier Quit so that Run can be used again; a Quit made before this point has no
    // effect.
    quit_ = false;
    while (!quit_) {
        if (RunOne(lock))
            continue;
        if (!delayed_.empty()) {
            // Sleeps until the earliest due time; a new post wakes the loop sooner and the time is
            // worked out afresh.
            auto next = std::min_element(delayed_.begin(), delayed_.end(),
                                         [](const Delayed& a, const Delayed& b) { return a.due < b.due; })->due;
            cv_.wait_until(lock, next);
        } else {
            cv_.wait(lock);
        }
    }
}

void QueueMainThread::Quit()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set under the mutex so that Run cannot miss it between testing quit_ and starting to
        // wait. Calls still queued stay in the queue.
        quit_ = true;
    }
    cv_.notify_all();
}

bool QueueMainThread::RunUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout)
{
    const auto until = std::chrono::steady_clock::now() + timeout;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        // done() runs unlocked because it may post calls itself.
        lock.unlock();
        if (done())
            return true;
        lock.lock();
        if (std::chrono::steady_clock::now() >= until)
            break;
        if (RunOne(lock))
            continue;
        // done() can become true without a notification, so it is asked again after 5 ms at the
        // latest.
        cv_.wait_for(lock, std::chrono::milliseconds(5));
    }
    lock.unlock();
    return done();
}

} // namespace orvn
