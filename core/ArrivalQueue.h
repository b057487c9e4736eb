// Admission in arrival order to a limited number of places (the decoder
// workers: one per CPU the agent may use). The logic is plain; waiting for a
// place is the caller's (see TArrivalQueue::Enter).
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>

namespace orvn {

class TArrivalQueue {
public:
    explicit TArrivalQueue(int32_t places) : places_(places < 1 ? 1 : places) {}

    using TTicket = uint64_t;

    // Joins the end of the queue for owner (the calling thread unless given).
    TTicket Arrive(const void* owner = ThisThread());
    static const void* ThisThread();
    // Takes a place when ticket is first in the queue and a place is free,
    // or at once when its thread already holds one: that thread could only
    // be waiting for itself (a document opened while it prints another).
    bool TryAdmit(TTicket ticket);
    // Leaves the queue without a place (a wait that was given up).
    void Withdraw(TTicket ticket);
    // Gives back the place ticket took.
    void Leave(TTicket ticket);

    // Arrive, then wait for a place: on the main thread the wait keeps
    // serving its queued calls; elsewhere it sleeps until a place is free.
    TTicket Enter();

    int32_t Places() const { return places_; }
    int32_t Taken();

private:
    struct TWaiter {
        TTicket Ticket;
        const void* Owner;
    };
    std::mutex mutex_;
    std::deque<TWaiter> waiting_;
    std::map<TTicket, const void*> admitted_;
    int32_t places_;
    int32_t taken_ = 0;
    TTicket next_ = 1;
};

} // namespace orvn
