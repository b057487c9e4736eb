#include "printing/PrintJobsWatcher.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>

#include "core/EventLog.h"
#include "core/StackThread.h"

namespace orvn {

const bool kPrintJobsWatcherTakesPrintersAtStart = false;

namespace {

// How long a server that gave no subscription is polled before it is asked again.
constexpr std::chrono::seconds kSubscriptionRetry{60};

} // namespace

struct TPrintJobsWatcher::TImpl {
    explicit TImpl(TEventLog* logger);
    ~TImpl();
    void Start();
    void Shutdown();
    void Subscribe(uint32_t jobId, TPrintJobUpdateEvent handler);
    void Subscribe(uint32_t jobId, TPrintJobUpdateEvent handler, std::weak_ptr<void> owner);
    void Unsubscribe(int32_t jobId);
    bool IsSubscribed(uint32_t jobId) const;
    void SetMissingJobLimit(int cycles);
    void SetPollInterval(std::chrono::milliseconds interval);

    struct THandler {
        TPrintJobUpdateEvent Event;
        std::weak_ptr<void> Owner;
        bool HasOwner = false;
    };
    using TQuery = TPrintJobSource::TQuery;
    using TClock = std::chrono::steady_clock;
    // When a job was subscribed and is due for its next query, and how many
    // poll intervals in a row CUPS has not reported it.
    struct TSchedule {
        TClock::time_point Since;
        TClock::time_point Due;
        TClock::time_point LastMiss;
        int Missing = 0;
        // The server's subscription covers the job: its changes come as events.
        bool Covered = false;
    };
    // A subscription to job events (by the URI subscribed to); the watcher's
    // thread only.
    struct TPrinterEvents {
        int SubscriptionId = 0; // 0: the server offers none for it
        int NextSequence = 1;
        // Without a subscription: when to ask for one again.
        TClock::time_point RetryAt{};
        std::vector<uint32_t> Jobs;
    };

    void Subscribe(uint32_t jobId, THandler handler);
    void Run();
    // Queries the jobs that are due; answers when the next one is.
    TClock::time_point PollOnce();
    // Has the job's changes come as events (subscribing once for all jobs).
    void CoverJob(uint32_t jobId);
    // One Get-Notifications for all jobs: the jobs with news are due now.
    void PullEvents(TClock::time_point now);
    // Ends the subscriptions no watched job needs any more (all with all).
    void DropPrinterEvents(bool all);
    void Broadcast(uint32_t jobId, const TPrintJobStatus& status, bool final);
    void Log(const std::string& message);

    TEventLog* logger_;
    mutable std::mutex lock_;
    std::condition_variable wake_;
    std::map<uint32_t, TPrintJobStatus> lastStatus_;
    std::map<uint32_t, std::vector<THandler>> subscriptions_;
    std::map<uint32_t, TSchedule> schedule_;
    bool stop_ = false;
    bool woken_ = false; // a new job is due at once
    bool started_ = false;
    std::optional<uint32_t> delivering_;
    int missingLimit_ = 10;
    std::chrono::milliseconds interval_{1000};
    std::unique_ptr<TPrintJobSource> source_; // used by the thread only
    std::map<std::string, TPrinterEvents> printerEvents_; // the thread only
    TClock::time_point pullDue_{};
    bool connectionFailed_ = false;
    StackThread thread_;
};

TPrintJobsWatcher::TImpl::TImpl(TEventLog* logger) : logger_(logger), source_(CreatePrintJobSource())
{
}

TPrintJobsWatcher::TImpl::~TImpl()
{
    Shutdown();
}

void TPrintJobsWatcher::TImpl::Shutdown()
{
    {
        std::lock_guard<std::mutex> guard(lock_);
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.Joinable() && !thread_.IsCurrent()) {
        thread_.Join();
    }
    {
        std::lock_guard<std::mutex> guard(lock_);
        subscriptions_.clear();
        lastStatus_.clear();
        schedule_.clear();
    }
    wake_.notify_all();
    if (!thread_.Joinable()) {
        source_->Disconnect();
    }
}

void TPrintJobsWatcher::TImpl::Start()
{
    std::lock_guard<std::mutex> guard(lock_);
    if (started_ || stop_) {
        return;
    }
    started_ = true;
    thread_ = StackThread([this] { Run(); });
}

void TPrintJobsWatcher::TImpl::Subscribe(uint32_t jobId, TPrintJobUpdateEvent handler)
{
    Subscribe(jobId, THandler{std::move(handler), {}, false});
}

void TPrintJobsWatcher::TImpl::Subscribe(uint32_t jobId, TPrintJobUpdateEvent handler, std::weak_ptr<void> owner)
{
    Subscribe(jobId, THandler{std::move(handler), std::move(owner), true});
}

void TPrintJobsWatcher::TImpl::Subscribe(uint32_t jobId, THandler handler)
{
    {
        std::lock_guard<std::mutex> guard(lock_);
        subscriptions_[jobId].push_back(std::move(handler));
        if (schedule_.count(jobId)) {
            return; // another handler of a watched job: its schedule stays
        }
        const TClock::time_point now = TClock::now();
        schedule_[jobId] = TSchedule{now, now, now, 0};
        woken_ = true;
    }
    // A new job is asked about at once, not at the end of the current pause.
    wake_.notify_all();
}

void TPrintJobsWatcher::TImpl::Unsubscribe(int32_t jobId)
{
    if (jobId < 0) {
        return;
    }
    uint32_t id = static_cast<uint32_t>(jobId);
    std::unique_lock<std::mutex> guard(lock_);
    subscriptions_.erase(id);
    lastStatus_.erase(id);
    schedule_.erase(id);
    if (thread_.IsCurrent()) {
        return; // from inside a delivery: it cannot wait for itself
    }
    wake_.wait(guard, [&] { return delivering_ != id; });
}

bool TPrintJobsWatcher::TImpl::IsSubscribed(uint32_t jobId) const
{
    std::lock_guard<std::mutex> guard(lock_);
    return subscriptions_.count(jobId) != 0;
}

void TPrintJobsWatcher::TImpl::SetMissingJobLimit(int cycles)
{
    std::lock_guard<std::mutex> guard(lock_);
    missingLimit_ = cycles < 1 ? 1 : cycles;
}

void TPrintJobsWatcher::TImpl::SetPollInterval(std::chrono::milliseconds interval)
{
    std::lock_guard<std::mutex> guard(lock_);
    interval_ = interval;
}

void TPrintJobsWatcher::TImpl::Log(const std::string& message)
{
    if (logger_) {
        logger_->Error(message);
    }
}

void TPrintJobsWatcher::TImpl::Run()
{
    std::unique_lock<std::mutex> guard(lock_);
    while (!stop_) {
        woken_ = false;
        const std::chrono::milliseconds interval = interval_;
        guard.unlock();
        TClock::time_point next = TClock::now() + interval;
        try {
            next = PollOnce();
        } catch (const std::exception& e) {
            // A failing cycle never ends the watch: the next one tries again.
            Log(std::string("Print jobs watcher: ") + e.what());
        }
        guard.lock();
        wake_.wait_until(guard, next, [this] { return stop_ || woken_; });
    }
    guard.unlock();
    try {
        DropPrinterEvents(true);
    } catch (...) {
        // The server ends them when their lease runs out.
    }
}

TPrintJobsWatcher::TImpl::TClock::time_point TPrintJobsWatcher::TImpl::PollOnce()
{
    const TClock::time_point now = TClock::now();
    std::vector<uint32_t> ids;
    int limit = 0;
    std::chrono::milliseconds interval{};
    TClock::time_point next{};
    bool subscribed = false;
    for (const auto& entry : printerEvents_) {
        subscribed = subscribed || entry.second.SubscriptionId > 0;
    }
    const bool pull = subscribed && pullDue_ <= now;
    auto dueJobs = [&] {
        std::lock_guard<std::mutex> guard(lock_);
        interval = interval_;
        limit = missingLimit_;
        next = now + interval;
        ids.clear();
        for (const auto& [id, schedule] : schedule_) {
            if (schedule.Due <= now) {
                ids.push_back(id);
            } else {
                next = std::min(next, schedule.Due);
            }
        }
    };
    dueJobs();
    if (ids.empty() && !pull) {
        return subscribed ? std::min(next, pullDue_) : next;
    }
    // Without a server every job waits a whole interval for the next try.
    auto postponeAll = [&] {
        std::lock_guard<std::mutex> guard(lock_);
        const TClock::time_point later = TClock::now() + interval;
        for (auto& entry : schedule_) {
            entry.second.Due = std::max(entry.second.Due, later);
        }
        pullDue_ = std::max(pullDue_, later);
        return later;
    };
    if (!source_->Connected()) {
        std::string error;
        if (!source_->Connect(error)) {
            // Retried at the next cycle; said once per outage.
            if (!connectionFailed_) {
                Log(error);
            }
            connectionFailed_ = true;
            return postponeAll();
        }
        connectionFailed_ = false;
    }
    if (pull) {
        PullEvents(now);
        if (!source_->Connected()) {
            return postponeAll();
        }
        dueJobs(); // with the jobs the events named
    }
    for (uint32_t id : ids) {
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (stop_) {
                return next;
            }
            if (!subscriptions_.count(id)) {
                continue; // ended meanwhile
            }
        }
        TPrintJobStatus status;
        const TQuery result = source_->QueryJob(id, status);
        if (result == TQuery::Failed) {
            // The connection broke: open a new one at the next cycle.
            source_->Disconnect();
            return postponeAll();
        }
        bool give_up = false;
        bool cover = false;
        {
            std::lock_guard<std::mutex> guard(lock_);
            auto schedule = schedule_.find(id);
            if (schedule == schedule_.end()) {
                continue;
            }
            const TClock::time_point queried = TClock::now();
            TSchedule& s = schedule->second;
            // A job the server sends events of is asked about when they say
            // so, and once an interval in case one was missed.
            s.Due = queried + (s.Covered ? interval : QueryPause(queried - s.Since, interval));
            cover = !s.Covered && result == TQuery::Found;
            next = std::min(next, s.Due);
            if (result == TQuery::NotReported) {
                // Counted once per interval however often the job is asked about.
                if (s.Missing == 0 || queried - s.LastMiss >= interval) {
                    ++s.Missing;
                    s.LastMiss = queried;
                }
                give_up = s.Missing >= limit;
            } else {
                s.Missing = 0;
            }
        }
        if (cover) {
            CoverJob(id);
        }
        if (result == TQuery::NotReported) {
            if (give_up) {
                TPrintJobStatus gone;
                gone.Id = TNullable<uint32_t>(id);
                gone.DocumentName = TNullable<std::string>();
                gone.Priority = TNullable<uint32_t>();
                gone.State = TNullable<uint32_t>();
                gone.StateDescription = TNullable<std::string>(GetJobStateDescription(0));
                gone.DateCreation = TNullable<TDateTime>();
                gone.DateProcessing = TNullable<TDateTime>();
                gone.DateCompleted = TNullable<TDateTime>();
                gone.TotalPages = TNullable<uint32_t>();
                gone.CompletedPages = TNullable<uint32_t>();
                gone.PrinterName = TNullable<std::string>();
                gone.UserName = TNullable<std::string>();
                gone.TotalBytes = TNullable<uint32_t>();
                gone.PrintedBytes = TNullable<uint32_t>();
                Broadcast(id, gone, true);
            }
            continue;
        }
        if (!status.State || !status.State->HasValue) {
            continue; // no state: nothing to tell this cycle
        }
        bool changed = false;
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (!subscriptions_.count(id)) {
                continue;
            }
            auto last = lastStatus_.find(id);
            if (last == lastStatus_.end() || !(last->second == status)) {
                lastStatus_[id] = status;
                changed = true;
            }
        }
        if (changed) {
            Broadcast(id, status, IsFinalJobState(status.State->Value));
        }
    }
    DropPrinterEvents(false);
    {
        std::lock_guard<std::mutex> guard(lock_);
        for (const auto& entry : schedule_) {
            next = std::min(next, entry.second.Due);
        }
    }
    for (const auto& entry : printerEvents_) {
        if (entry.second.SubscriptionId > 0) {
            next = std::min(next, pullDue_);
        }
    }
    return next;
}

void TPrintJobsWatcher::TImpl::CoverJob(uint32_t jobId)
{
    // One subscription on the server itself: a printer's own one misses the
    // changes of its jobs that are not processing (held, pending, cancelled).
    const std::string serverUri = "ipp://localhost/";
    auto printer = printerEvents_.find(serverUri);
    if (printer == printerEvents_.end()) {
        TPrinterEvents events;
        events.RetryAt = TClock::now() + kSubscriptionRetry;
        events.SubscriptionId = source_->SubscribeJobEvents(serverUri);
        printer = printerEvents_.emplace(serverUri, std::move(events)).first;
    }
    if (printer->second.SubscriptionId <= 0) {
        return; // not offered: the job stays polled
    }
    std::vector<uint32_t>& jobs = printer->second.Jobs;
    if (std::find(jobs.begin(), jobs.end(), jobId) == jobs.end()) {
        jobs.push_back(jobId);
    }
    std::lock_guard<std::mutex> guard(lock_);
    auto schedule = schedule_.find(jobId);
    if (schedule != schedule_.end()) {
        const TClock::time_point now = TClock::now();
        schedule->second.Covered = true;
        // Asked once more: a change before the subscription sent no event.
        schedule->second.Due = now;
        pullDue_ = std::min(std::max(pullDue_, now), now + QueryPause({}, interval_));
    }
}

void TPrintJobsWatcher::TImpl::PullEvents(TClock::time_point now)
{
    std::vector<int> subscriptions;
    std::vector<int> sequences;
    for (const auto& entry : printerEvents_) {
        if (entry.second.SubscriptionId > 0) {
            subscriptions.push_back(entry.second.SubscriptionId);
            sequences.push_back(entry.second.NextSequence);
        }
    }
    if (subscriptions.empty()) {
        return;
    }
    std::vector<TPrintJobSource::TJobEvent> events;
    const TPrintJobSource::TPull pulled = source_->PullEvents(subscriptions, sequences, events);
    if (pulled == TPrintJobSource::TPull::Failed) {
        source_->Disconnect(); // broken: a new one at the next cycle
        return;
    }
    std::vector<uint32_t> changed;
    const bool refused = pulled == TPrintJobSource::TPull::Refused;
    if (refused) {
        // Gone or refused (a lease ran out, the server restarted): every job
        // is polled again, and no new subscription is made.
        for (auto& entry : printerEvents_) {
            entry.second.SubscriptionId = 0;
            entry.second.RetryAt = now + kSubscriptionRetry;
            changed.insert(changed.end(), entry.second.Jobs.begin(), entry.second.Jobs.end());
        }
    } else {
        for (const TPrintJobSource::TJobEvent& event : events) {
            for (auto& entry : printerEvents_) {
                if (event.Subscription > 0 && entry.second.SubscriptionId == event.Subscription) {
                    entry.second.NextSequence = std::max(entry.second.NextSequence, event.Sequence + 1);
                }
            }
            if (event.Job > 0) {
                changed.push_back(event.Job);
            }
        }
    }

    std::lock_guard<std::mutex> guard(lock_);
    for (uint32_t job : changed) {
        auto schedule = schedule_.find(job);
        if (schedule != schedule_.end()) {
            schedule->second.Due = now;
        }
    }
    // As often as the youngest of the jobs needs it.
    TClock::duration youngest = TClock::duration::max();
    for (const auto& entry : schedule_) {
        if (entry.second.Covered) {
            youngest = std::min(youngest, now - entry.second.Since);
        }
    }
    if (refused) {
        for (auto& entry : schedule_) {
            entry.second.Covered = false;
        }
    }
    pullDue_ = now + (youngest == TClock::duration::max() ? interval_ : QueryPause(youngest, interval_));
}

void TPrintJobsWatcher::TImpl::DropPrinterEvents(bool all)
{
    std::vector<std::pair<std::string, int>> ended;
    {
        std::lock_guard<std::mutex> guard(lock_);
        for (auto it = printerEvents_.begin(); it != printerEvents_.end();) {
            std::vector<uint32_t>& jobs = it->second.Jobs;
            jobs.erase(std::remove_if(jobs.begin(), jobs.end(), [&](uint32_t job) { return !schedule_.count(job); }),
                       jobs.end());
            // A server without subscriptions stays known as one for a
            // while, so that it is not asked for one again and again.
            const bool retry = it->second.SubscriptionId <= 0 && it->second.RetryAt <= TClock::now();
            if (all || retry || (jobs.empty() && it->second.SubscriptionId > 0)) {
                ended.emplace_back(it->first, it->second.SubscriptionId);
                it = printerEvents_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const auto& [uri, subscription] : ended) {
        if (subscription <= 0 || !source_->Connected()) {
            continue;
        }
        source_->CancelSubscription(uri, subscription);
    }
}

void TPrintJobsWatcher::TImpl::Broadcast(uint32_t jobId, const TPrintJobStatus& status, bool final)
{
    std::vector<THandler> handlers;
    {
        std::lock_guard<std::mutex> guard(lock_);
        auto it = subscriptions_.find(jobId);
        if (it == subscriptions_.end()) {
            return;
        }
        handlers = it->second;
        delivering_ = jobId;
    }
    for (const THandler& handler : handlers) {
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (!subscriptions_.count(jobId)) {
                break; // unsubscribed by an earlier handler of this delivery
            }
        }
        std::shared_ptr<void> keep;
        if (handler.HasOwner) {
            keep = handler.Owner.lock();
            if (!keep) {
                continue;
            }
        }
        try {
            handler.Event(jobId, status, final);
        } catch (const std::exception& e) {
            Log(std::string("Print jobs watcher: a job update failed: ") + e.what());
        } catch (...) {
            Log("Print jobs watcher: a job update failed");
        }
    }
    {
        std::lock_guard<std::mutex> guard(lock_);
        delivering_.reset();
    }
    wake_.notify_all();
    if (final) {
        Unsubscribe(static_cast<int32_t>(jobId));
    }
}

// ---------------------------------------------------------------- the watcher

TPrintJobsWatcher::TPrintJobsWatcher(TEventLog* logger)
    : generation_(NextPrintJobsWatcherGeneration()), impl_(std::make_unique<TImpl>(logger))
{
}

TPrintJobsWatcher::~TPrintJobsWatcher() = default;

void TPrintJobsWatcher::Start() { impl_->Start(); }

void TPrintJobsWatcher::Shutdown() { impl_->Shutdown(); }

void TPrintJobsWatcher::Subscribe(uint32_t jobId, TPrintJobUpdateEvent handler)
{
    impl_->Subscribe(jobId, std::move(handler));
}

void TPrintJobsWatcher::Subscribe(uint32_t jobId, TPrintJobUpdateEvent handler, std::weak_ptr<void> owner)
{
    impl_->Subscribe(jobId, std::move(handler), std::move(owner));
}

void TPrintJobsWatcher::Unsubscribe(int32_t jobId) { impl_->Unsubscribe(jobId); }

bool TPrintJobsWatcher::IsSubscribed(uint32_t jobId) const { return impl_->IsSubscribed(jobId); }

void TPrintJobsWatcher::SetMissingJobLimit(int cycles) { impl_->SetMissingJobLimit(cycles); }

void TPrintJobsWatcher::SetPollInterval(std::chrono::milliseconds interval) { impl_->SetPollInterval(interval); }

} // namespace orvn
