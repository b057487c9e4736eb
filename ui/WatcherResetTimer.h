// The main form's ResetTimer: printer additions and deletions (reported on
// any thread) arm it anew, and once no further one has come for its interval
// it ticks once on the main thread, where the form replaces the print-jobs
// watcher (which takes its list of printers when it starts).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace orvn {

class TWatcherResetTimer {
public:
    // Printer-change flags that arm the timer: a printer added (1) or deleted (4).
    static constexpr uint32_t kArmingChanges = 1u | 4u;

    TWatcherResetTimer(int intervalMs, std::function<void()> onTick);
    // A tick still pending is dropped.
    ~TWatcherResetTimer();
    TWatcherResetTimer(const TWatcherResetTimer&) = delete;
    TWatcherResetTimer& operator=(const TWatcherResetTimer&) = delete;

    // Main thread: from now on changes arm the timer; earlier ones are dropped.
    void Activate();
    // Any thread: queues Restart to the main thread for an addition or a
    // deletion and returns at once; other changes do nothing.
    void PrinterChanged(uint32_t changes);
    // Main thread: the interval starts anew (nothing before Activate).
    void Restart();
    bool Armed() const;
    int Interval() const { return intervalMs_; }

private:
    struct TState {
        bool Active = false;
        bool Armed = false;
        uint64_t Arming = 0; // the latest arming; older ticks are stale
        std::function<void()> OnTick;
    };
    static void Restart(const std::shared_ptr<TState>& state, int intervalMs);

    const int intervalMs_;
    std::shared_ptr<TState> state_;
};

} // namespace orvn
