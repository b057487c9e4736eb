/*
 * Hands out a limited number of places in arrival order. Arrive queues a numbered ticket, TryAdmit
 * moves it from waiting_ to admitted_, and Leave frees its place. One mutex guards both lists and
 * the count; Enter waits without holding it, so other threads can still leave.
 */
#include "core/ArrivalQueue.h"

#include <algorithm>
#include <chrono>

#include "core/MainThread.h"

namespace orvn {

const void* TArrivalQueue::ThisThread()
{
    // Each live thread has its own tag, so the address identifies the thread; the value is never
    // read.
    thread_local const char tag = 0;
    return &tag;
}

TArrivalQueue::TTicket TArrivalQueue::Arrive(const void* who)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const TTicket ticket = next_++;
    waiting_.push_back({ticket, who});
    return ticket;
}

bool TArrivalQueue::TryAdmit(TTicket ticket)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = std::find_if(waiting_.begin(), waiting_.end(),
                                 [ticket](const TWaiter& w) { return w.Ticket == ticket; });
    if (it == waiting_.end())
        return admitted_.count(ticket) > 0;
    const bool holds = std::any_of(admitted_.begin(), admitted_.end(),
                                   [&](const auto& a) { return a.second == it->Owner; });
    // With places_ and taken_ both 2, an owner already holding a place still enters, even from
    // mid-queue, and taken_ becomes 3; other owners then wait until it drops below 2.
    if (!holds && (it != waiting_.begin() || taken_ >= places_))
        return false;
    admitted_[ticket] = it->Owner;
    waiting_.erase(it);
    ++taken_;
    return true;
}

void TArrivalQueue::Withdraw(TTicket ticket)
{
    std::lock_guard<std::mutex> lock(mutex_);
    waiting_.erase(std::remove_if(waiting_.begin(), waiting_.end(),
                                  [ticket](const TWaiter& w) { return w.Ticket == ticket; }),
                   waiting_.end());
}

void TArrivalQueue::Leave(TTicket ticket)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // A ticket never admitted, or already given back, leaves the count unchanged.
    if (admitted_.erase(ticket) > 0)
        --taken_;
}

int32_t TArrivalQueue::Taken()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return taken_;
}

TArrivalQueue::TTicket TArrivalQueue::Enter()
{
    const TTicket ticket = Arrive();
    try {
        // Places come free when a worker ends, which is not signalled here:
        // look again every few milliseconds (on the main thread, serving).
        WaitServing([&] { return TryAdmit(ticket); });
    } catch (...) {
        Withdraw(ticket);
        throw;
    }
    return ticket;
}

} // namespace orvn
