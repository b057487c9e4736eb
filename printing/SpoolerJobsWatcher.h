// The job watcher of a spooler that announces job changes (the Windows one):
// one notification thread waits on a change notification per watched
// printer and turns what they carry into statuses, which it queues; the
// watcher's thread takes them from the queue, decides which one ends its job
// and hands them to the job's handlers. Jobs the notifications leave silent
// are asked about directly once a poll interval, so a job also ends where the
// spooler sends no notification at all; a subscription that never gets a
// final status is closed after 10 minutes.
//
// The spooler sits behind TSpoolerJobSource, so the logic is the same with
// the real spooler (PrintJobsWatcher_win.cpp) and with a test's fake.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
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

// Spooler job status bits (JOB_STATUS_*) and change flags (PRINTER_CHANGE_*).
constexpr uint32_t kJobStatusDeleted = 0x100;
constexpr uint32_t kChangeDeleteJob = 0x400;
// The state of a subscription closed for its age: only the top bit.
constexpr uint32_t kSubscriptionTimeoutState = 0x80000000u;
// The id of the status that ends the watcher's loop.
constexpr uint32_t kStopMarkerId = 0xFFFFFFFFu;
// Printers one notification thread can wait on: 62 change handles and its
// stop event stay within the system's 64 waitable handles.
constexpr size_t kMaxWatchedPrinters = 62;

// The names of the set bits, in the spooler's order ("PAUSED", "ERROR", ...;
// a negative value adds "SUBSCRIPTION_TIMEOUT").
std::vector<std::string> JobStatusToStrings(uint32_t bits);
// The names of the change flags ("ADD_FORM", "ADD_JOB", ...; a negative
// value gives "TIMEOUT").
std::vector<std::string> ChangeFlagsToStrings(uint32_t flags);
// Names joined by commas without blanks.
std::string JoinFlagNames(const std::vector<std::string>& names);
// A job ends when the notification deletes it or its state has the deleted
// bit; a job the spooler keeps after printing (PRINTED, COMPLETE) does not.
bool IsFinalUpdate(uint32_t changeFlags, const std::optional<TNullable<uint32_t>>& state);

// What the watcher needs of the spooler. The calls come from the watcher's
// thread (printers, opening, queries) and the notification thread (waits and
// notifications); Stop may come from any thread.
class TSpoolerJobSource {
public:
    // Notification fields the watcher reads (JOB_NOTIFY_FIELD_*).
    enum TField : uint16_t {
        fStatus = 0x0A,
        fPriority = 0x0E,
        fSubmitted = 0x10,
        fStartTime = 0x11,
        fUntilTime = 0x12,
        fTotalPages = 0x14,
        fPagesPrinted = 0x15,
        fTotalBytes = 0x16,
        fBytesPrinted = 0x17,
    };
    // One data item of a notification: a job's field with a number, or a
    // time (UTC) when the item carried one.
    struct TItem {
        uint16_t Field = 0;
        uint32_t JobId = 0;
        uint32_t Number = 0;
        std::optional<TDateTime> Time;
    };
    struct TNotification {
        uint32_t Flags = 0;      // the change flags
        bool Discarded = false;  // the spooler dropped data: ask again with a refresh
        std::vector<TItem> Items;
    };
    enum class TJobQuery { Found, NotFound, Failed };

    virtual ~TSpoolerJobSource() = default;
    // The installed printers, default first.
    virtual std::vector<std::string> PrinterNames() = 0;
    // Whether the printer is redirected from a remote session; raises when
    // that cannot be told (the message carries the system error code).
    virtual bool IsRemoteSessionPrinter(const std::string& name) = 0;
    // Opens printer name as watch place slot: 0 or the system error code.
    virtual uint32_t Open(size_t slot, const std::string& name) = 0;
    // Asks for the job change notification of an opened slot: 0 or the code.
    virtual uint32_t Watch(size_t slot) = 0;
    // Closes what Open and Watch made for slot (also after a failure).
    virtual void Close(size_t slot) = 0;
    // Waits, without a time-out, until the notification of one of slots is
    // signalled (its position in slots) or Stop was called (-1).
    virtual int WaitAny(const std::vector<size_t>& slots) = 0;
    // Whether slot's notification is signalled within ms milliseconds.
    virtual bool IsSignalled(size_t slot, uint32_t ms) = 0;
    // The next notification of slot (with the job fields again when
    // refresh); false on failure or without data.
    virtual bool Next(size_t slot, bool refresh, TNotification& notification) = 0;
    // Ends every wait, now and later.
    virtual void Stop() = 0;
    // The job's record in the spooler; NotFound once the spooler dropped it.
    virtual TJobQuery QueryJob(uint32_t jobId, TPrintJobStatus& status) = 0;
    // The system's text for an error code.
    virtual std::string ErrorText(uint32_t code) = 0;
};

// Windows: the spooler itself.
std::unique_ptr<TSpoolerJobSource> CreateSpoolerJobSource();

// First-in first-out statuses with a lock of their own.
class TThreadQueue {
public:
    void Push(TPrintJobStatus status);
    std::optional<TPrintJobStatus> Pop();
    size_t Count() const;

private:
    mutable std::mutex lock_;
    std::deque<TPrintJobStatus> items_;
};

// The statuses of one poll, one per printer and job: statuses of one job on
// one printer merge (their states OR-ed), those of two printers never do (two
// print servers may give the same id to different jobs).
class TPendingStatuses {
public:
    // Adds the items of a notification of the printer at slot.
    void Merge(size_t slot, const std::string& printerName, const TSpoolerJobSource::TNotification& notification);
    // The statuses in printer order, then job order; empties the list.
    std::vector<TPrintJobStatus> Take();
    bool Empty() const { return statuses_.empty(); }

private:
    std::map<std::pair<size_t, uint32_t>, TPrintJobStatus> statuses_;
};

class TSpoolerJobsWatcher {
public:
    using TUpdate = std::function<void(uint32_t jobId, const TPrintJobStatus& status, bool final)>;
    using TClock = std::chrono::steady_clock;

    TSpoolerJobsWatcher(TEventLog* logger, std::unique_ptr<TSpoolerJobSource> source);
    ~TSpoolerJobsWatcher();
    TSpoolerJobsWatcher(const TSpoolerJobsWatcher&) = delete;
    TSpoolerJobsWatcher& operator=(const TSpoolerJobsWatcher&) = delete;

    // Starts the watcher's thread (once).
    void Start();
    // Ends both threads, closes what was opened and drops the subscriptions
    // without calling them; the same as the destructor, callable early.
    void Shutdown();

    // With an owner a delivery keeps it alive for the call and skips the
    // handler once it is gone. Each Subscribe of a job restarts its 10 minutes.
    void Subscribe(uint32_t jobId, TUpdate handler, std::weak_ptr<void> owner, bool hasOwner);
    // Drops the job with all its handlers; waits for a delivery to it on the
    // watcher's thread, unless called from inside that delivery.
    void Unsubscribe(int32_t jobId);
    bool IsSubscribed(uint32_t jobId) const;

    // How often silent jobs are asked about (and the longest wait of the loop).
    void SetPollInterval(std::chrono::milliseconds interval);
    // How old a subscription may grow without a final status (10 minutes).
    void SetZombieAge(std::chrono::milliseconds age);
    // The printers the notification thread waits on (after the start).
    std::vector<std::string> WatchedPrinters() const;
    // Whether the start has finished (successfully or not).
    bool Started() const;

private:
    struct THandler {
        TUpdate Event;
        std::weak_ptr<void> Owner;
        bool HasOwner = false;
    };
    struct TSubscriptionEntry {
        std::vector<THandler> Handlers;
        TClock::time_point Created;
        // When the job last got news (notification or query), and what the
        // last query said, so an unchanged record is not sent again.
        TClock::time_point LastNews;
        std::optional<TPrintJobStatus> LastQueried;
    };

    void Run();
    void StartWatch();
    void WatchLoop();
    void NotificationLoop();
    void PollChanges(TPendingStatuses& pending);
    void CloseZombieSubscriptions();
    void QuerySilentJobs();
    void BroadcastUpdate(uint32_t jobId, const TPrintJobStatus& status, bool final);
    void SignalQueue();
    bool Terminated() const;
    void Info(const std::string& line);
    void Warning(const std::string& line);
    void Error(const std::string& line);

    TEventLog* logger_;
    std::unique_ptr<TSpoolerJobSource> source_;
    mutable std::mutex lock_; // subscriptions, the queue signal, the watched set
    std::condition_variable queueEvent_;
    std::condition_variable delivered_;
    bool queueSignalled_ = false;
    std::map<uint32_t, TSubscriptionEntry> subscriptions_;
    std::optional<uint32_t> delivering_;
    TThreadQueue queue_;
    std::vector<size_t> watchedSlots_;
    std::vector<std::string> watchedNames_;
    std::vector<size_t> openedSlots_; // every slot Open was called for
    bool terminated_ = false;
    bool started_ = false;
    bool startDone_ = false;
    bool shutDown_ = false;
    std::chrono::milliseconds pollInterval_{1000};
    std::chrono::milliseconds zombieAge_{std::chrono::minutes(10)};
    TClock::time_point lastQuery_{};
    StackThread thread_;
    StackThread notifier_;
};

} // namespace orvn
