// Follows spooled jobs by id and tells the handlers that subscribed to a job
// about every new status until the job reaches a final state. On Windows the
// spooler's change notifications tell (SpoolerJobsWatcher.h). On Linux its
// thread asks CUPS (Get-Job-Attributes, see PrintJobsWatcher_cups.cpp) about each watched job: at once when
// it is subscribed, then often while the job is young (most jobs end within
// their first seconds), backing off to once a poll interval. Where the server
// offers IPP subscriptions, it gets one for its job events, and one
// Get-Notifications pull for all watched jobs of every printer tells which
// changed: only those are asked about at once, the others once an interval.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/Nullable.h"

namespace orvn {

class TEventLog;

// (job id, status, final). The status belongs to the watcher and is valid only
// during the call; final is true for the job's last delivery.
using TPrintJobUpdateEvent = std::function<void(uint32_t jobId, const TPrintJobStatus& status, bool final)>;

// IPP job-state names: 3 "pending" ... 9 "completed", else "unknown".
std::string GetJobStateDescription(int32_t state);
// IPP job states 6 (processing-stopped) to 9 (completed) end the watch.
bool IsFinalJobState(uint32_t state);
// The job's printer from its "job-printer-uri": the URI without its first
// "ipp://localhost/printers/" (compared without regard to case).
std::string PrinterNameFromJobUri(const std::string& uri);

// Whether a printer's port is one a remote session redirects (trimmed, in any
// letter case): "TS" and a digit, "ICA-", "VPRINT", "TPVM", "THINPRINT", "TPV"
// and a digit, "PRN" and a digit, "HPRGS", "NX" and "-" or a digit.
bool IsRemoteSessionPort(const std::string& portName);
// Windows: whether the installed printer is redirected from a remote session
// (false when it cannot be opened or read); raises "Print Spooler is
// unavailable or failed (OS Error: %d). Cannot open printer: `%s`." when the
// spooler cannot be reached (errors 1722 and 1726). The job and printers
// watchers leave such printers out.
bool IsRemoteSessionPrinter(const std::string& printerName);

// What the watcher asks the print server, over one connection of its own
// (the watcher's thread only). The platform's comes from CreatePrintJobSource.
class TPrintJobSource {
public:
    enum class TQuery { Found, NotReported, Failed };
    enum class TPull { Ok, Refused, Failed };
    // One job event: the subscription it came by, its sequence number and
    // its job (0 for what the event does not name).
    struct TJobEvent {
        int Subscription = 0;
        int Sequence = 0;
        uint32_t Job = 0;
    };

    virtual ~TPrintJobSource() = default;
    // Opens the connection; false, with the reason in error, when the server
    // cannot be reached.
    virtual bool Connect(std::string& error) = 0;
    virtual bool Connected() const = 0;
    // Closes the connection; the next Connect opens a new one.
    virtual void Disconnect() = 0;
    // The job's status; NotReported when the server does not know the job,
    // Failed when the connection broke.
    virtual TQuery QueryJob(uint32_t jobId, TPrintJobStatus& status) = 0;
    // A subscription to the job events of everything uri covers, with a lease
    // that ends it should it not be cancelled; its id, 0 when none is offered.
    virtual int SubscribeJobEvents(const std::string& uri) = 0;
    // The events of the subscriptions from their sequence numbers on (one
    // request for all); Refused when the server refuses the subscriptions,
    // Failed when the connection broke.
    virtual TPull PullEvents(const std::vector<int>& subscriptions, const std::vector<int>& sequences,
                             std::vector<TJobEvent>& events) = 0;
    virtual void CancelSubscription(const std::string& uri, int subscription) = 0;
};
std::unique_ptr<TPrintJobSource> CreatePrintJobSource();

// True where the watcher takes the printers and its number of worker threads
// ("PrintJobsWatcherMaxThreads") when it starts, as the spooler's on Windows
// does: its owner starts it again when either changes. The CUPS watcher asks
// about each job by itself and needs neither.
extern const bool kPrintJobsWatcherTakesPrintersAtStart;

class TPrintJobsWatcher {
public:
    explicit TPrintJobsWatcher(TEventLog* logger);
    // Stops the thread and waits for it; the remaining handlers are not called.
    ~TPrintJobsWatcher();
    TPrintJobsWatcher(const TPrintJobsWatcher&) = delete;
    TPrintJobsWatcher& operator=(const TPrintJobsWatcher&) = delete;

    // Starts watching (once).
    void Start();
    // Stops the threads, waits for them and drops the subscriptions without
    // calling them; what the destructor does, for the owner to do at a time
    // of its choosing (handlers may keep the object itself alive).
    void Shutdown();
    // Tells watchers apart: every watcher of the process gets a new number,
    // so a replaced watcher is never taken for its successor.
    uint64_t Generation() const { return generation_; }

    // Adds handler to the job's list; the same handler may be added twice and
    // is then called twice. With an owner, a delivery keeps the owner alive
    // for the call and skips the handler once the owner is gone.
    void Subscribe(uint32_t jobId, TPrintJobUpdateEvent handler);
    void Subscribe(uint32_t jobId, TPrintJobUpdateEvent handler, std::weak_ptr<void> owner);
    // Removes the job with all its handlers. Waits for a delivery to this job
    // that runs on the watcher's thread, unless called from inside it.
    void Unsubscribe(int32_t jobId);
    bool IsSubscribed(uint32_t jobId) const;

    // How many cycles in a row CUPS may not report a job before its watch ends
    // with a final status of state "unknown" (default 10; on Windows a job the
    // spooler no longer knows has ended at once).
    void SetMissingJobLimit(int cycles);
    // The longest pause between two queries of a job (default 1000 ms; on
    // Windows how often the jobs without notification are asked about).
    void SetPollInterval(std::chrono::milliseconds interval);
    // The pause after a query of a job watched for age: 20 ms at first,
    // growing with the age, at most interval.
    static std::chrono::milliseconds QueryPause(std::chrono::steady_clock::duration age,
                                                std::chrono::milliseconds interval);

private:
    const uint64_t generation_;
    // The platform's own watching (its sibling's).
    struct TImpl;
    std::unique_ptr<TImpl> impl_;
};

// The next watcher's generation (process-wide, from 1).
uint64_t NextPrintJobsWatcherGeneration();

} // namespace orvn
