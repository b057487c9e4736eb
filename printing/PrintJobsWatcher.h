// Follows spooled jobs by id and tells the handlers that subscribed to a job
// about every new status until the job reaches a final state. On Linux its
// thread asks CUPS (Get-Job-Attributes) once a second for each watched job.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/Nullable.h"
#include "core/StackThread.h"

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

class TPrintJobsWatcher {
public:
    explicit TPrintJobsWatcher(TEventLog* logger);
    // Stops the thread and waits for it; the remaining handlers are not called.
    ~TPrintJobsWatcher();
    TPrintJobsWatcher(const TPrintJobsWatcher&) = delete;
    TPrintJobsWatcher& operator=(const TPrintJobsWatcher&) = delete;

    // Starts watching (once).
    void Start();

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
    // with a final status of state "unknown" (default 10).
    void SetMissingJobLimit(int cycles);
    // The pause between two polls (default 1000 ms).
    void SetPollInterval(std::chrono::milliseconds interval);

private:
    struct THandler {
        TPrintJobUpdateEvent Event;
        std::weak_ptr<void> Owner;
        bool HasOwner = false;
    };
    enum class TQuery { Found, NotReported, Failed };

    void Run();
    void PollOnce();
    TQuery QueryJob(uint32_t jobId, TPrintJobStatus& status);
    void Broadcast(uint32_t jobId, const TPrintJobStatus& status, bool final);
    void Log(const std::string& message);

    TEventLog* logger_;
    mutable std::mutex lock_;
    std::condition_variable wake_;
    std::map<uint32_t, TPrintJobStatus> lastStatus_;
    std::map<uint32_t, std::vector<THandler>> subscriptions_;
    std::map<uint32_t, int> missing_;
    bool stop_ = false;
    bool started_ = false;
    std::optional<uint32_t> delivering_;
    int missingLimit_ = 10;
    std::chrono::milliseconds interval_{1000};
    void* connection_ = nullptr; // the CUPS connection, used by the thread only
    bool connectionFailed_ = false;
    StackThread thread_;
};

} // namespace orvn
