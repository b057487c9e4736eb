#include "ui/WatcherResetTimer.h"

#include "core/MainThread.h"

namespace orvn {

TWatcherResetTimer::TWatcherResetTimer(int intervalMs, std::function<void()> onTick)
    : intervalMs_(intervalMs), state_(std::make_shared<TState>())
{
    state_->OnTick = std::move(onTick);
}

TWatcherResetTimer::~TWatcherResetTimer()
{
    // Queued calls hold the state weakly: they find it gone.
}

void TWatcherResetTimer::Activate() { state_->Active = true; }

void TWatcherResetTimer::PrinterChanged(uint32_t changes)
{
    if ((changes & kArmingChanges) == 0)
        return;
    std::weak_ptr<TState> weak = state_;
    const int interval = intervalMs_;
    GetMainThread().Post([weak, interval] {
        if (auto state = weak.lock())
            Restart(state, interval);
    });
}

void TWatcherResetTimer::Restart() { Restart(state_, intervalMs_); }

bool TWatcherResetTimer::Armed() const { return state_->Armed; }

void TWatcherResetTimer::Restart(const std::shared_ptr<TState>& state, int intervalMs)
{
    if (!state->Active)
        return;
    // Disabled and enabled again: only the tick of this arming counts.
    const uint64_t arming = ++state->Arming;
    state->Armed = true;
    std::weak_ptr<TState> weak = state;
    GetMainThread().PostDelayed(intervalMs, [weak, arming] {
        auto s = weak.lock();
        if (!s || !s->Armed || s->Arming != arming)
            return;
        s->Armed = false; // once per arming, before the replacement runs
        if (s->OnTick)
            s->OnTick();
    });
}

} // namespace orvn
