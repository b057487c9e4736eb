/*
 * Follows print jobs and passes each job's status to the handlers subscribed under its id. A
 * notification thread waits on the opened printers, merges the items it fetches into one status
 * per printer slot and job, and pushes those to a queue. The watcher's own thread pops them, calls
 * the handlers, and, when the queue is empty, expires old subscriptions and asks the source about
 * jobs that have had no news. Subscriptions, flags and slot lists share lock_, which is not held
 * while handlers or the source run. Shutdown stops the source, joins both threads and only then
 * closes the printers.
 */
#include "printing/SpoolerJobsWatcher.h"

#include <algorithm>
#include <array>
#include <utility>

#include "core/BrillUtils.h"
#include "core/EventLog.h"

namespace orvn {

namespace {

struct TBitName {
    uint32_t Bit;
    const char* Name;
};

// JobStatusToStrings walks this table from top to bottom, so the names come out in ascending bit
// order: 0x90 gives PRINTING (0x10), then PRINTED (0x80).
constexpr std::array<TBitName, 14> kJobStatusNames{{
    {0x1, "PAUSED"},
    {0x2, "ERROR"},
    {0x4, "DELETING"},
    {0x8, "SPOOLING"},
    {0x10, "PRINTING"},
    {0x20, "OFFLINE"},
    {0x40, "PAPEROUT"},
    {0x80, "PRINTED"},
    {0x100, "DELETED"},
    {0x200, "BLOCKED_DEVQ"},
    {0x400, "USER_INTERVENTION"},
    {0x800, "RESTART"},
    {0x1000, "COMPLETE"},
    {0x2000, "RETAINED"},
}};

// The spooler's order; TIMEOUT stands for a negative value, between the two
// groups as the spooler lists it.
constexpr std::array<TBitName, 19> kChangeNamesBeforeTimeout{{
    {0x10000, "ADD_FORM"},
    {0x100, "ADD_JOB"},
    {0x100000, "ADD_PORT"},
    {0x1000000, "ADD_PRINT_PROCESSOR"},
    {0x1, "ADD_PRINTER"},
    {0x10000000, "ADD_PRINTER_DRIVER"},
    {0x200000, "CONFIGURE_PORT"},
    {0x40000, "DELETE_FORM"},
    {0x400, "DELETE_JOB"},
    {0x400000, "DELETE_PORT"},
    {0x4000000, "DELETE_PRINT_PROCESSOR"},
    {0x4, "DELETE_PRINTER"},
    {0x40000000, "DELETE_PRINTER_DRIVER"},
    {0x8, "FAILED_CONNECTION_PRINTER"},
    {0x20000, "SET_FORM"},
    {0x200, "SET_JOB"},
    {0x2, "SET_PRINTER"},
    {0x20000000, "SET_PRINTER_DRIVER"},
    {0x800, "WRITE_JOB"},
}};
// Kept out of the table because its name has to come after TIMEOUT, which is tested between the
// two.
constexpr uint32_t kChangeServer = 0x8000000;

// Also builds the stop marker that Shutdown queues, for which only the id matters.
TPrintJobStatus NewStatus(uint32_t jobId)
{
    TPrintJobStatus status;
    status.Id = TNullable<uint32_t>(jobId);
    status.State = TNullable<uint32_t>(); // present, without a value yet
    return status;
}

TNullable<TDateTime> TimeOf(const TSpoolerJobSource::TItem& item)
{
    // An item without a time buffer stands for now.
    return TNullable<TDateTime>(item.Time ? *item.Time : NowUTC());
}

const char* const kNotRunning = "Print Jobs Watcher is not running.";

} // namespace

// Bits without a table entry are skipped silently, and 0 gives an empty list. The top bit is
// tested apart from the table, so its name comes last.
std::vector<std::string> JobStatusToStrings(uint32_t bits)
{
    std::vector<std::string> names;
    for (const TBitName& entry : kJobStatusNames) {
        if (bits & entry.Bit)
            names.emplace_back(entry.Name);
    }
    if (bits & 0x80000000u)
        names.emplace_back("SUBSCRIPTION_TIMEOUT");
    return names;
}

// The order is the table's, not the bits': 0x104 gives ADD_JOB (0x100) before DELETE_PRINTER
// (0x4), and 0x88000000 gives TIMEOUT, then SERVER.
std::vector<std::string> ChangeFlagsToStrings(uint32_t flags)
{
    std::vector<std::string> names;
    for (const TBitName& entry : kChangeNamesBeforeTimeout) {
        if (flags & entry.Bit)
            names.emplace_back(entry.Name);
    }
    if (flags & 0x80000000u)
        names.emplace_back("TIMEOUT");
    if (flags & kChangeServer)
        names.emplace_back("SERVER");
    return names;
}

// An empty list gives an empty string; two names give "ADD_JOB,SET_JOB", without a space or a
// trailing comma.
std::string JoinFlagNames(const std::vector<std::string>& names)
{
    std::string text;
    for (const std::string& name : names) {
        if (!text.empty())
            text += ",";
        text += name;
    }
    return text;
}

// Decides whether BroadcastUpdate drops the subscription after the delivery. Either the delete-job
// change flag or the deleted state bit is enough; no other state bit counts, so a job reported
// only as PRINTED or COMPLETE keeps its subscription. A state that is absent or present without a
// value is not final.
bool IsFinalUpdate(uint32_t changeFlags, const std::optional<TNullable<uint32_t>>& state)
{
    if (changeFlags & kChangeDeleteJob)
        return true;
    if (!state || !state->HasValue)
        return false;
    return (state->Value & kJobStatusDeleted) != 0;
}

// ---------------------------------------------------------------- queue

void TThreadQueue::Push(TPrintJobStatus status)
{
    std::lock_guard<std::mutex> guard(lock_);
    items_.push_back(std::move(status));
}

// Does not wait: an empty queue gives nullopt at once. The waiting is done in WatchLoop on
// queueEvent_, so a Push alone wakes nobody and has to be followed by a signal.
std::optional<TPrintJobStatus> TThreadQueue::Pop()
{
    std::lock_guard<std::mutex> guard(lock_);
    if (items_.empty())
        return std::nullopt;
    TPrintJobStatus first = std::move(items_.front());
    items_.pop_front();
    return first;
}

// WatchLoop calls this while holding lock_, and NotificationLoop pushes under it too. The queue's
// own mutex is therefore always the inner one, and the queue must not call back into the watcher.
size_t TThreadQueue::Count() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return items_.size();
}

// ---------------------------------------------------------------- merging

void TPendingStatuses::Merge(size_t slot, const std::string& printerName,
                             const TSpoolerJobSource::TNotification& notification)
{
    using TSource = TSpoolerJobSource;
    for (const TSource::TItem& item : notification.Items) {
        // Filters before the lookup, so that a job whose items are all of unread fields gets no
        // entry and causes no empty update.
        switch (item.Field) {
        case TSource::fStatus:
        case TSource::fPriority:
        case TSource::fSubmitted:
        case TSource::fStartTime:
        case TSource::fUntilTime:
        case TSource::fTotalPages:
        case TSource::fPagesPrinted:
        case TSource::fTotalBytes:
        case TSource::fBytesPrinted:
            break;
        default:
            continue; // the other requested fields are not read
        }
        // The slot is part of the key, so equal job ids on two printers are merged separately,
        // each with its own printer name.
        auto key = std::make_pair(slot, item.JobId);
        auto it = statuses_.find(key);
        if (it == statuses_.end()) {
            it = statuses_.emplace(key, NewStatus(item.JobId)).first;
            it->second.PrinterName = TNullable<std::string>(printerName);
        }
        TPrintJobStatus& status = it->second;
        switch (item.Field) {
        case TSource::fStatus: {
            // State bits accumulate while the other fields keep the last value. With status items
            // 0x8 and then 0x10 for one job, the state becomes 0x18 and its description
            // "SPOOLING,PRINTING", so an intermediate state is not lost.
            uint32_t v = item.Number;
            if (status.State && status.State->HasValue)
                v |= status.State->Value;
            status.State = TNullable<uint32_t>(v);
            status.StateDescription = TNullable<std::string>(JoinFlagNames(JobStatusToStrings(v)));
            break;
        }
        case TSource::fPriority:
            status.Priority = TNullable<uint32_t>(item.Number);
            break;
        case TSource::fSubmitted:
            status.DateCreation = TimeOf(item);
            break;
        case TSource::fStartTime:
            status.DateProcessing = TimeOf(item);
            break;
        case TSource::fUntilTime:
            status.DateCompleted = TimeOf(item);
            break;
        case TSource::fTotalPages:
            status.TotalPages = TNullable<uint32_t>(item.Number);
            break;
        case TSource::fPagesPrinted:
            status.CompletedPages = TNullable<uint32_t>(item.Number);
            break;
        case TSource::fTotalBytes:
            status.TotalBytes = TNullable<uint32_t>(item.Number);
            break;
        case TSource::fBytesPrinted:
            status.PrintedBytes = TNullable<uint32_t>(item.Number);
            break;
        default:
            break;
        }
        // The reason is replaced, not accumulated: it holds the flags of the last notification
        // that had a read item for this job.
        status.ChangeReason = TNullable<uint32_t>(notification.Flags);
        status.ChangeReasonDescription = TNullable<std::string>(JoinFlagNames(ChangeFlagsToStrings(notification.Flags)));
    }
}

// Empties the collection as it hands the statuses over, so the next round starts without the state
// bits of this one.
std::vector<TPrintJobStatus> TPendingStatuses::Take()
{
    std::vector<TPrintJobStatus> taken;
    taken.reserve(statuses_.size());
    for (auto& entry : statuses_)
        taken.push_back(std::move(entry.second));
    statuses_.clear();
    return taken;
}

// ---------------------------------------------------------------- watcher

TSpoolerJobsWatcher::TSpoolerJobsWatcher(TEventLog* logger, std::unique_ptr<TSpoolerJobSource> source)
    : logger_(logger), source_(std::move(source))
{
}

TSpoolerJobsWatcher::~TSpoolerJobsWatcher()
{
    Shutdown();
}

// Has an effect once at most: a second call, or one after Shutdown, starts no thread. The thread
// is created under the lock so that Shutdown sees either no start or a finished assignment to
// thread_.
void TSpoolerJobsWatcher::Start()
{
    std::lock_guard<std::mutex> guard(lock_);
    if (started_ || terminated_)
        return;
    started_ = true;
    thread_ = StackThread([this] { Run(); });
}

// Only the first call does the work; a later one returns at once, even if the first is still
// waiting for the threads. Must be called without lock_ held, since the threads need it to finish.
void TSpoolerJobsWatcher::Shutdown()
{
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (shutDown_)
            return;
        shutDown_ = true;
        terminated_ = true;
    }
    // The stop event ends the notification thread's wait, also one that has
    // not begun yet; the stop marker ends the loop.
    source_->Stop();
    queue_.Push(NewStatus(kStopMarkerId));
    SignalQueue();
    // The watcher's thread may still be starting (and so making the
    // notification thread): only once it has ended is the set of threads and
    // opened printers final.
    if (thread_.Joinable() && !thread_.IsCurrent())
        thread_.Join();
    if (notifier_.Joinable() && !notifier_.IsCurrent())
        notifier_.Join();
    // The slots are taken out under the lock but closed after it is released, so the source is not
    // called with lock_ held. The list also contains slots whose Open or Watch failed.
    std::vector<size_t> opened;
    {
        std::lock_guard<std::mutex> guard(lock_);
        opened.swap(openedSlots_);
        subscriptions_.clear();
        watchedSlots_.clear();
    }
    for (size_t slot : opened)
        source_->Close(slot);
    delivered_.notify_all();
}

// Takes lock_ itself, so code that already holds it must read terminated_ directly; the mutex is
// not recursive.
bool TSpoolerJobsWatcher::Terminated() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return terminated_;
}

// The logger may be null; the line is then dropped, as it is in Warning and Error.
void TSpoolerJobsWatcher::Info(const std::string& line)
{
    if (logger_)
        logger_->Info(line);
}

void TSpoolerJobsWatcher::Warning(const std::string& line)
{
    if (logger_)
        logger_->Warning(line);
}

void TSpoolerJobsWatcher::Error(const std::string& line)
{
    if (logger_)
        logger_->Error(line);
}

// Several handlers may share a job and are called in the order they were added. After Shutdown the
// handler is dropped without a message.
void TSpoolerJobsWatcher::Subscribe(uint32_t jobId, TUpdate handler, std::weak_ptr<void> owner, bool hasOwner)
{
    std::lock_guard<std::mutex> guard(lock_);
    if (shutDown_)
        return;
    const TClock::time_point now = TClock::now();
    auto [it, added] = subscriptions_.try_emplace(jobId);
    it->second.Handlers.push_back(THandler{std::move(handler), std::move(owner), hasOwner});
    // Every new handler renews the age of the whole entry, so CloseZombieSubscriptions counts from
    // the latest subscription to the job.
    it->second.Created = now;
    if (added) {
        // A new job is asked about at the loop's next turn: it may never
        // get a notification.
        it->second.LastNews = now - pollInterval_;
        // QuerySilentJobs tests both marks, so both are set back. With an interval of 5 s,
        // LastNews lies 5 s in the past and already counts as silence, and clearing lastQuery_
        // lifts the limit of one round per interval.
        lastQuery_ = {};
        queueSignalled_ = true;
        queueEvent_.notify_all();
    }
}

// Removes all handlers of the job; a negative id is ignored. On return from another thread no
// delivery for the job is running, so the caller must not hold a lock that a handler needs, or
// both would wait forever.
void TSpoolerJobsWatcher::Unsubscribe(int32_t jobId)
{
    if (jobId < 0)
        return;
    const uint32_t id = static_cast<uint32_t>(jobId);
    std::unique_lock<std::mutex> guard(lock_);
    subscriptions_.erase(id);
    if (thread_.IsCurrent())
        return; // from inside a delivery: it cannot wait for itself
    // delivering_ is empty between deliveries, which also differs from id, so the wait ends at
    // once when nothing is being delivered or another job is.
    delivered_.wait(guard, [&] { return delivering_ != id; });
}

bool TSpoolerJobsWatcher::IsSubscribed(uint32_t jobId) const
{
    std::lock_guard<std::mutex> guard(lock_);
    return subscriptions_.count(jobId) != 0;
}

// The lower bound of 1 ms keeps the timed wait in WatchLoop from returning immediately on zero or
// negative values and turning the loop into a busy one.
void TSpoolerJobsWatcher::SetPollInterval(std::chrono::milliseconds interval)
{
    std::lock_guard<std::mutex> guard(lock_);
    pollInterval_ = std::max(interval, std::chrono::milliseconds(1));
}

void TSpoolerJobsWatcher::SetZombieAge(std::chrono::milliseconds age)
{
    std::lock_guard<std::mutex> guard(lock_);
    zombieAge_ = age;
}

std::vector<std::string> TSpoolerJobsWatcher::WatchedPrinters() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return watchedNames_;
}

// True once the start attempt is over, whether or not it succeeded; it does not tell that any
// printer is watched.
bool TSpoolerJobsWatcher::Started() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return startDone_;
}

void TSpoolerJobsWatcher::SignalQueue()
{
    std::lock_guard<std::mutex> guard(lock_);
    queueSignalled_ = true;
    queueEvent_.notify_all();
}

void TSpoolerJobsWatcher::Run()
{
    bool started = false;
    try {
        StartWatch();
        started = true;
    } catch (const std::exception& e) {
        Error(e.what());
    }
    {
        std::lock_guard<std::mutex> guard(lock_);
        startDone_ = true;
    }
    // A failed start ends the thread: the watcher then delivers nothing.
    if (started)
        WatchLoop();
}

// Works in two passes: the first only counts, so that too many printers are refused before any is
// opened, and the second opens them. An exception from here ends the watcher's thread, while a
// problem with a single printer is logged and the printer skipped.
void TSpoolerJobsWatcher::StartWatch()
{
    const std::vector<std::string> printers = source_->PrinterNames();

    size_t counted = 0;
    for (const std::string& name : printers) {
        bool redirected = false;
        try {
            redirected = source_->IsRemoteSessionPrinter(name);
        } catch (const std::exception& e) {
            // A printer whose check failed counts towards the limit, so the count can be too high
            // but not too low because of errors.
            Error("Print Jobs Watcher: error checking redirected printer `" + name + "`: " + e.what() +
                  ". Treating as non-redirected.");
        }
        if (!redirected)
            ++counted;
    }
    if (counted > kMaxWatchedPrinters)
        throw std::runtime_error(
            "Could not start watcher. Printers quantity exceeds the maximum the watcher can handle");

    std::vector<size_t> watched;
    std::vector<std::string> names;
    // A slot is the printer's index in the full list and keeps its gaps: if the second of three
    // printers is redirected, watched is {0, 2}. names is filled in step with it, and PollChanges
    // relies on equal positions in both.
    for (size_t slot = 0; slot < printers.size(); ++slot) {
        if (Terminated())
            return; // the watcher is being destroyed: what was opened is closed there
        const std::string& name = printers[slot];
        try {
            if (source_->IsRemoteSessionPrinter(name)) {
                Info("Print Jobs Watcher: skipping redirected printer: `" + name + "`");
                continue;
            }
        } catch (const std::exception& e) {
            const std::string message = e.what();
            // These two codes mean that the spooler itself is unavailable, so trying the remaining
            // printers is pointless. The check reports failure only by exception, which is why the
            // code is looked for in the message text.
            if (message.find("1722") != std::string::npos || message.find("1726") != std::string::npos)
                throw;
            Info("Print Jobs Watcher: skipping inaccessible printer (check failed): `" + name + "`: " + message);
            continue;
        }
        {
            // Recorded before Open, so that Shutdown also closes the slot if the start breaks off
            // at any later point.
            std::lock_guard<std::mutex> guard(lock_);
            openedSlots_.push_back(slot);
        }
        const uint32_t openError = source_->Open(slot, name);
        if (openError != 0) {
            const std::string code = std::to_string(openError);
            if (openError == 1722 || openError == 1726)
                throw std::runtime_error("Print Jobs Watcher: Print Spooler is unavailable or failed (OS Error: " +
                                         code + "). Cannot open printer: `" + name + "`. Aborting watcher init.");
            if (openError == 9 || openError == 26 || openError == 203)
                Info("Print Jobs Watcher: skipping unavailable printer (OS Error: " + code + "): `" + name + "`");
            else
                Error("Error in Print Jobs Watcher. Cannot open printer: `" + name + "` OS Error: " + code +
                      ". Description: " + source_->ErrorText(openError));
            continue;
        }
        const uint32_t watchError = source_->Watch(slot);
        if (watchError != 0) {
            if (watchError == 6)
                Info("Print Jobs Watcher: skipping unavailable printer (handle gone, OS Error: 6): `" + name + "`");
            else
                Error("Error in Print Jobs Watcher. Cannot get notification handle for printer: `" + name +
                      "` OS Error: " + std::to_string(watchError) + ". Description: " + source_->ErrorText(watchError));
            continue;
        }
        watched.push_back(slot);
        names.push_back(name);
    }

    if (watched.empty()) {
        // The loop still asks about jobs and closes old subscriptions.
        Warning(kNotRunning);
        return;
    }
    // Checking terminated_ and creating the notification thread under one lock means that after
    // Shutdown has set the flag no new thread appears. One created earlier is joined there, after
    // this thread has ended.
    std::lock_guard<std::mutex> guard(lock_);
    watchedSlots_ = watched;
    watchedNames_ = names;
    if (!terminated_)
        notifier_ = StackThread([this] { NotificationLoop(); });
}

// Handles one status per turn. queueSignalled_ stays true while more are queued, so the next wait
// returns at once: three queued statuses take three turns, and only the third, which finds the
// queue empty, goes on to old subscriptions and silent jobs.
void TSpoolerJobsWatcher::WatchLoop()
{
    std::unique_lock<std::mutex> guard(lock_);
    while (!terminated_) {
        // Woken by a status, or after the poll interval: silent jobs and old
        // subscriptions are then looked after too.
        queueEvent_.wait_for(guard, pollInterval_, [this] { return queueSignalled_ || terminated_; });
        // Released for the rest of the turn, because the delivery and the two checks below take
        // lock_ themselves.
        guard.unlock();
        std::optional<TPrintJobStatus> item = queue_.Pop();
        bool empty = false;
        {
            std::lock_guard<std::mutex> reset(lock_);
            // The notification thread pushes before it signals, under this
            // lock: a pushed item is never left behind a reset signal.
            if (queue_.Count() == 0) {
                queueSignalled_ = false;
                empty = true;
            }
        }
        if (item && item->Id && item->Id->HasValue) {
            const uint32_t id = item->Id->Value;
            if (id == kStopMarkerId)
                return;
            const uint32_t flags = item->ChangeReason && item->ChangeReason->HasValue ? item->ChangeReason->Value : 0;
            {
                // News postpones the query: QuerySilentJobs leaves the job alone until a full poll
                // interval has passed since this moment.
                std::lock_guard<std::mutex> news(lock_);
                auto it = subscriptions_.find(id);
                if (it != subscriptions_.end())
                    it->second.LastNews = TClock::now();
            }
            BroadcastUpdate(id, *item, IsFinalUpdate(flags, item->State));
        }
        if (empty) {
            CloseZombieSubscriptions();
            QuerySilentJobs();
        }
        guard.lock();
    }
}

// Takes everything merged in one poll before starting the next, so a job yields at most one queued
// status per printer and round. terminated_ is checked again under the lock before each push, so
// nothing is queued once Shutdown has set it.
void TSpoolerJobsWatcher::NotificationLoop()
{
    TPendingStatuses pending;
    while (!Terminated()) {
        PollChanges(pending);
        std::vector<TPrintJobStatus> statuses = pending.Take();
        for (TPrintJobStatus& status : statuses) {
            std::lock_guard<std::mutex> guard(lock_);
            if (terminated_)
                break;
            queue_.Push(std::move(status));
            queueSignalled_ = true;
            queueEvent_.notify_all();
        }
    }
}

// Does one round: waits for any printer, then fetches at most one notification from each signalled
// slot. It works on copies of the lists, so lock_ is free during the wait and Shutdown can get in
// to stop it.
void TSpoolerJobsWatcher::PollChanges(TPendingStatuses& pending)
{
    std::vector<size_t> slots;
    std::vector<std::string> names;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (terminated_)
            return;
        slots = watchedSlots_;
        names = watchedNames_;
    }
    const int signalled = source_->WaitAny(slots);
    if (signalled < 0 || static_cast<size_t>(signalled) >= slots.size())
        return; // stopped
    // The signalled handle and every later one that is signalled too.
    for (size_t j = static_cast<size_t>(signalled); j < slots.size(); ++j) {
        if (Terminated())
            return;
        if (!source_->IsSignalled(slots[j], 1))
            continue;
        TSpoolerJobSource::TNotification notification;
        if (!source_->Next(slots[j], false, notification))
            continue;
        // A discarded notification is not merged; it is cleared and fetched again with the flag
        // set. If that fails the round ends, but what earlier slots contributed stays in pending
        // and is still queued.
        if (notification.Discarded) {
            notification = {};
            if (!source_->Next(slots[j], true, notification))
                return;
        }
        pending.Merge(slots[j], names[j], notification);
    }
}

// Ids are collected first and delivered after the lock is released, since BroadcastUpdate locks
// again and erases the entry. Running before QuerySilentJobs, it spares the source a query for a
// job that has just been closed.
void TSpoolerJobsWatcher::CloseZombieSubscriptions()
{
    std::vector<uint32_t> ids;
    {
        std::lock_guard<std::mutex> guard(lock_);
        const TClock::time_point now = TClock::now();
        for (const auto& [id, entry] : subscriptions_) {
            if (now - entry.Created >= zombieAge_)
                ids.push_back(id);
        }
    }
    for (uint32_t id : ids) {
        TPrintJobStatus status;
        status.Id = TNullable<uint32_t>(id);
        status.State = TNullable<uint32_t>(kSubscriptionTimeoutState);
        status.StateDescription = TNullable<std::string>("SUBSCRIPTION_TIMEOUT");
        status.DateCompleted = TNullable<TDateTime>(NowUTC());
        Warning("Print Jobs Watcher: closing zombie subscription for job " + std::to_string(id) +
                " (no terminal event received within 10 minutes).");
        BroadcastUpdate(id, status, true);
    }
}

// Covers jobs for which no notification comes. The loop may turn far more often than the interval,
// so lastQuery_ limits the rounds; within a round only jobs without news for a full interval are
// asked about.
void TSpoolerJobsWatcher::QuerySilentJobs()
{
    std::vector<uint32_t> ids;
    {
        std::lock_guard<std::mutex> guard(lock_);
        const TClock::time_point now = TClock::now();
        if (now - lastQuery_ < pollInterval_)
            return;
        lastQuery_ = now;
        for (const auto& [id, entry] : subscriptions_) {
            if (now - entry.LastNews >= pollInterval_)
                ids.push_back(id);
        }
    }
    for (uint32_t id : ids) {
        if (Terminated())
            return;
        TPrintJobStatus status;
        // Starting from Failed means that an exception is treated like a failed query: the
        // subscription stays and nothing is delivered.
        TSpoolerJobSource::TJobQuery result = TSpoolerJobSource::TJobQuery::Failed;
        try {
            result = source_->QueryJob(id, status);
        } catch (const std::exception& e) {
            Error(std::string("Print Jobs Watcher: cannot read job ") + std::to_string(id) + ": " + e.what());
        }
        if (result == TSpoolerJobSource::TJobQuery::Failed)
            continue; // asked again at the next turn
        if (result == TSpoolerJobSource::TJobQuery::NotFound) {
            // The spooler deletes a job once it is done with it (unless it
            // keeps it): a job it no longer knows has ended.
            status = TPrintJobStatus();
            status.Id = TNullable<uint32_t>(id);
            status.State = TNullable<uint32_t>(kJobStatusDeleted);
            status.StateDescription = TNullable<std::string>(JoinFlagNames(JobStatusToStrings(kJobStatusDeleted)));
            status.DateCompleted = TNullable<TDateTime>(NowUTC());
            BroadcastUpdate(id, status, true);
            continue;
        }
        status.Id = TNullable<uint32_t>(id);
        {
            std::lock_guard<std::mutex> guard(lock_);
            // Looked up again because the lock was released during the query and the job may have
            // been unsubscribed since.
            auto it = subscriptions_.find(id);
            if (it == subscriptions_.end())
                continue;
            if (it->second.LastQueried && *it->second.LastQueried == status)
                continue; // nothing new since the last query
            // Remembered so that a job in an unchanged state, queried again every interval,
            // reaches its handlers only when some value differs.
            it->second.LastQueried = status;
        }
        // A query carries no change flags, hence 0: only the deleted bit in the state can make
        // this update final.
        BroadcastUpdate(id, status, IsFinalUpdate(0, status.State));
    }
}

// Calls a copy of the handlers without the lock, so a handler may itself subscribe or unsubscribe.
// One added during the delivery is not called for this update. After a final update the entry is
// erased with all its handlers.
void TSpoolerJobsWatcher::BroadcastUpdate(uint32_t jobId, const TPrintJobStatus& status, bool final)
{
    std::vector<THandler> handlers;
    {
        std::lock_guard<std::mutex> guard(lock_);
        auto it = subscriptions_.find(jobId);
        if (it == subscriptions_.end())
            return;
        handlers = it->second.Handlers;
        // Set under the same lock as the copy, so Unsubscribe either erases the entry before the
        // copy is made or sees the delivery and waits for it. One value is enough because
        // deliveries run one after another on the watcher's thread.
        delivering_ = jobId;
    }
    for (const THandler& handler : handlers) {
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (!subscriptions_.count(jobId))
                break; // an earlier handler of this delivery unsubscribed the job
        }
        // Holds the owner until its handler has returned. A handler whose owner has expired is
        // skipped; one subscribed without an owner is always called.
        std::shared_ptr<void> keep;
        if (handler.HasOwner) {
            keep = handler.Owner.lock();
            if (!keep)
                continue;
        }
        try {
            if (handler.Event)
                handler.Event(jobId, status, final);
        } catch (const std::exception& e) {
            // Exceptions stop here, so one failing handler neither keeps the next ones from their
            // update nor ends the thread.
            Error(std::string("Print Jobs Watcher: a job update failed: ") + e.what());
        } catch (...) {
            Error("Print Jobs Watcher: a job update failed");
        }
    }
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Reset before the notification, because Unsubscribe checks this value when it wakes and
        // would otherwise go on waiting.
        delivering_.reset();
        if (final)
            subscriptions_.erase(jobId);
    }
    delivered_.notify_all();
}

} // namespace orvn
