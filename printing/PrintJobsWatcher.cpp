#include "printing/PrintJobsWatcher.h"

#include <algorithm>

#include <cups/cups.h>

#include "core/EventLog.h"

namespace orvn {

namespace {

char LowerAscii(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string LowerText(std::string s)
{
    for (char& c : s) {
        c = LowerAscii(c);
    }
    return s;
}

http_t* Http(void* connection)
{
    return static_cast<http_t*>(connection);
}

// An IPP dateTime (RFC 2579) as plain fields: year, month, day, hour, minutes,
// seconds; the tenths and the UTC offset are not read (CUPS sends UTC).
TDateTime DateFromIpp(const ipp_uchar_t* date)
{
    TDateTime dt{};
    dt.Year = date[0] * 256 + date[1];
    dt.Month = date[2];
    dt.Day = date[3];
    dt.Hour = date[4];
    dt.Minute = date[5];
    dt.Second = date[6];
    dt.Millisecond = 0;
    return dt;
}

ipp_attribute_t* FindOf(ipp_t* response, const char* name, std::initializer_list<ipp_tag_t> tags)
{
    ipp_attribute_t* attr = ippFindAttribute(response, name, IPP_TAG_ZERO);
    if (!attr || ippGetCount(attr) < 1) {
        return nullptr;
    }
    ipp_tag_t tag = ippGetValueTag(attr);
    for (ipp_tag_t wanted : tags) {
        if (tag == wanted) {
            return attr;
        }
    }
    return nullptr;
}

std::optional<TNullable<std::string>> TextOf(ipp_t* response, const char* name,
                                             std::initializer_list<ipp_tag_t> tags)
{
    TNullable<std::string> value;
    if (ipp_attribute_t* attr = FindOf(response, name, tags)) {
        const char* text = ippGetString(attr, 0, nullptr);
        value.SetValue(text ? text : "");
    }
    return value;
}

std::optional<TNullable<uint32_t>> NumberOf(ipp_t* response, const char* name)
{
    TNullable<uint32_t> value;
    if (ipp_attribute_t* attr = FindOf(response, name, {IPP_TAG_INTEGER})) {
        int n = ippGetInteger(attr, 0);
        if (n >= 0) {
            value.SetValue(static_cast<uint32_t>(n));
        }
    }
    return value;
}

std::optional<TNullable<TDateTime>> DateOf(ipp_t* response, const char* name)
{
    TNullable<TDateTime> value;
    if (ipp_attribute_t* attr = FindOf(response, name, {IPP_TAG_DATE})) {
        if (const ipp_uchar_t* date = ippGetDate(attr, 0)) {
            value.SetValue(DateFromIpp(date));
        }
    }
    return value;
}

// How long a server that gave no subscription is polled before it is asked again.
constexpr std::chrono::seconds kSubscriptionRetry{60};

const char* const kRequested[] = {"job-id",
                                  "job-name",
                                  "job-state",
                                  "date-time-at-creation",
                                  "date-time-at-processing",
                                  "date-time-at-completed",
                                  "job-media-sheets",
                                  "job-media-sheets-completed",
                                  "job-printer-uri",
                                  "job-originating-user-name",
                                  "job-more-info",
                                  "job-detailed-status-messages"};

} // namespace

std::string GetJobStateDescription(int32_t state)
{
    switch (state) {
    case 3:
        return "pending";
    case 4:
        return "pending-held";
    case 5:
        return "processing";
    case 6:
        return "processing-stopped";
    case 7:
        return "canceled";
    case 8:
        return "aborted";
    case 9:
        return "completed";
    default:
        return "unknown";
    }
}

bool IsFinalJobState(uint32_t state)
{
    return state >= 6 && state <= 9;
}

std::string PrinterNameFromJobUri(const std::string& uri)
{
    static const std::string prefix = "ipp://localhost/printers/";
    size_t at = LowerText(uri).find(prefix);
    if (at == std::string::npos) {
        return uri;
    }
    return uri.substr(0, at) + uri.substr(at + prefix.size());
}

TPrintJobsWatcher::TPrintJobsWatcher(TEventLog* logger) : logger_(logger) {}

TPrintJobsWatcher::~TPrintJobsWatcher()
{
    {
        std::lock_guard<std::mutex> guard(lock_);
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.Joinable()) {
        thread_.Join();
    }
    if (connection_) {
        httpClose(Http(connection_));
        connection_ = nullptr;
    }
}

void TPrintJobsWatcher::Start()
{
    std::lock_guard<std::mutex> guard(lock_);
    if (started_ || stop_) {
        return;
    }
    started_ = true;
    thread_ = StackThread([this] { Run(); });
}

void TPrintJobsWatcher::Subscribe(uint32_t jobId, TPrintJobUpdateEvent handler)
{
    Subscribe(jobId, THandler{std::move(handler), {}, false});
}

void TPrintJobsWatcher::Subscribe(uint32_t jobId, TPrintJobUpdateEvent handler, std::weak_ptr<void> owner)
{
    Subscribe(jobId, THandler{std::move(handler), std::move(owner), true});
}

void TPrintJobsWatcher::Subscribe(uint32_t jobId, THandler handler)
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

void TPrintJobsWatcher::Unsubscribe(int32_t jobId)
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

bool TPrintJobsWatcher::IsSubscribed(uint32_t jobId) const
{
    std::lock_guard<std::mutex> guard(lock_);
    return subscriptions_.count(jobId) != 0;
}

void TPrintJobsWatcher::SetMissingJobLimit(int cycles)
{
    std::lock_guard<std::mutex> guard(lock_);
    missingLimit_ = cycles < 1 ? 1 : cycles;
}

void TPrintJobsWatcher::SetPollInterval(std::chrono::milliseconds interval)
{
    std::lock_guard<std::mutex> guard(lock_);
    interval_ = interval;
}

void TPrintJobsWatcher::Log(const std::string& message)
{
    if (logger_) {
        logger_->Error(message);
    }
}

std::chrono::milliseconds TPrintJobsWatcher::QueryPause(std::chrono::steady_clock::duration age,
                                                        std::chrono::milliseconds interval)
{
    using std::chrono::milliseconds;
    // A sixteenth of the job's age: a status reaches the page at most a few
    // per cent of the job's time late, and a job watched for a while costs
    // one query per interval.
    const milliseconds pause = milliseconds(20) + std::chrono::duration_cast<milliseconds>(age) / 16;
    return std::max(milliseconds(1), std::min(pause, interval));
}

void TPrintJobsWatcher::Run()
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

TPrintJobsWatcher::TClock::time_point TPrintJobsWatcher::PollOnce()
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
    if (!connection_) {
        connection_ = httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1, 30000, nullptr);
        if (!connection_) {
            // Retried at the next cycle; said once per outage.
            if (!connectionFailed_) {
                Log(std::string("Unable to connect to CUPS server: ") + ippErrorString(cupsLastError()));
            }
            connectionFailed_ = true;
            return postponeAll();
        }
        connectionFailed_ = false;
    }
    if (pull) {
        PullEvents(now);
        if (!connection_) {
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
        TQuery result = QueryJob(id, status);
        if (result == TQuery::Failed) {
            // The connection broke: open a new one at the next cycle.
            httpClose(Http(connection_));
            connection_ = nullptr;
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

void TPrintJobsWatcher::CoverJob(uint32_t jobId)
{
    // One subscription on the server itself: a printer's own one misses the
    // changes of its jobs that are not processing (held, pending, cancelled).
    const std::string serverUri = "ipp://localhost/";
    auto printer = printerEvents_.find(serverUri);
    if (printer == printerEvents_.end()) {
        TPrinterEvents events;
        events.RetryAt = TClock::now() + kSubscriptionRetry;
        ipp_t* request = ippNewRequest(IPP_OP_CREATE_PRINTER_SUBSCRIPTIONS);
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, serverUri.c_str());
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
        static const char* const kEvents[] = {"job-state-changed", "job-progress"};
        ippAddStrings(request, IPP_TAG_SUBSCRIPTION, IPP_TAG_KEYWORD, "notify-events",
                      static_cast<int>(std::size(kEvents)), nullptr, kEvents);
        ippAddString(request, IPP_TAG_SUBSCRIPTION, IPP_TAG_KEYWORD, "notify-pull-method", nullptr, "ippget");
        // Ends on the server by itself should the agent not end it.
        ippAddInteger(request, IPP_TAG_SUBSCRIPTION, IPP_TAG_INTEGER, "notify-lease-duration", 3600);
        if (ipp_t* response = cupsDoRequest(Http(connection_), request, "/")) {
            ipp_attribute_t* id = ippFindAttribute(response, "notify-subscription-id", IPP_TAG_INTEGER);
            if (ippGetStatusCode(response) <= IPP_STATUS_OK_CONFLICTING && id && ippGetInteger(id, 0) > 0) {
                events.SubscriptionId = ippGetInteger(id, 0);
            }
            ippDelete(response);
        }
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

void TPrintJobsWatcher::PullEvents(TClock::time_point now)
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
    ipp_t* request = ippNewRequest(IPP_OP_GET_NOTIFICATIONS);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, "ipp://localhost/");
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    ippAddIntegers(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-subscription-ids",
                   static_cast<int>(subscriptions.size()), subscriptions.data());
    ippAddIntegers(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-sequence-numbers",
                   static_cast<int>(sequences.size()), sequences.data());
    ipp_t* response = cupsDoRequest(Http(connection_), request, "/");
    if (!response) {
        httpClose(Http(connection_)); // broken: a new one at the next cycle
        connection_ = nullptr;
        return;
    }
    std::vector<uint32_t> changed;
    const bool refused = ippGetStatusCode(response) > IPP_STATUS_OK_CONFLICTING;
    if (refused) {
        // Gone or refused (a lease ran out, the server restarted): every job
        // is polled again, and no new subscription is made.
        for (auto& entry : printerEvents_) {
            entry.second.SubscriptionId = 0;
            entry.second.RetryAt = now + kSubscriptionRetry;
            changed.insert(changed.end(), entry.second.Jobs.begin(), entry.second.Jobs.end());
        }
    } else {
        // One event per attribute group: its subscription, number and job.
        int subscription = 0;
        int sequence = 0;
        uint32_t job = 0;
        auto flush = [&] {
            for (auto& entry : printerEvents_) {
                if (subscription > 0 && entry.second.SubscriptionId == subscription) {
                    entry.second.NextSequence = std::max(entry.second.NextSequence, sequence + 1);
                }
            }
            if (job > 0) {
                changed.push_back(job);
            }
            subscription = sequence = 0;
            job = 0;
        };
        ipp_tag_t group = IPP_TAG_ZERO;
        for (ipp_attribute_t* attr = ippFirstAttribute(response); attr; attr = ippNextAttribute(response)) {
            const char* name = ippGetName(attr);
            if (!name || ippGetGroupTag(attr) != group) {
                flush();
                group = ippGetGroupTag(attr);
            }
            if (!name || group != IPP_TAG_EVENT_NOTIFICATION || ippGetValueTag(attr) != IPP_TAG_INTEGER) {
                continue;
            }
            const std::string key = name;
            if (key == "notify-subscription-id") {
                subscription = ippGetInteger(attr, 0);
            } else if (key == "notify-sequence-number") {
                sequence = ippGetInteger(attr, 0);
            } else if (key == "notify-job-id" || key == "job-id") {
                job = static_cast<uint32_t>(std::max(0, ippGetInteger(attr, 0)));
            }
        }
        flush();
    }
    ippDelete(response);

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

void TPrintJobsWatcher::DropPrinterEvents(bool all)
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
        if (subscription <= 0 || !connection_) {
            continue;
        }
        ipp_t* request = ippNewRequest(IPP_OP_CANCEL_SUBSCRIPTION);
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
        ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-subscription-id", subscription);
        ippDelete(cupsDoRequest(Http(connection_), request, "/"));
    }
}

TPrintJobsWatcher::TQuery TPrintJobsWatcher::QueryJob(uint32_t jobId, TPrintJobStatus& status)
{
    ipp_t* request = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, "ipp://localhost");
    ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                  static_cast<int>(std::size(kRequested)), nullptr, kRequested);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", static_cast<int>(jobId));
    ipp_t* response = cupsDoRequest(Http(connection_), request, "/");
    if (!response) {
        return TQuery::Failed;
    }
    ipp_attribute_t* idAttr = FindOf(response, "job-id", {IPP_TAG_INTEGER});
    if (!idAttr) {
        ippDelete(response);
        return TQuery::NotReported;
    }
    status.Id = TNullable<uint32_t>(static_cast<uint32_t>(ippGetInteger(idAttr, 0)));
    status.DocumentName = TextOf(response, "job-name", {IPP_TAG_NAME, IPP_TAG_NAMELANG});
    status.Priority = TNullable<uint32_t>();
    status.State = TNullable<uint32_t>();
    status.StateDescription = TNullable<std::string>();
    if (ipp_attribute_t* state = FindOf(response, "job-state", {IPP_TAG_ENUM})) {
        int value = ippGetInteger(state, 0);
        if (value >= 0) {
            status.State->SetValue(static_cast<uint32_t>(value));
        }
        status.StateDescription->SetValue(GetJobStateDescription(value));
    }
    status.DateCreation = DateOf(response, "date-time-at-creation");
    status.DateProcessing = DateOf(response, "date-time-at-processing");
    status.DateCompleted = DateOf(response, "date-time-at-completed");
    status.TotalPages = NumberOf(response, "job-media-sheets");
    status.CompletedPages = NumberOf(response, "job-media-sheets-completed");
    status.PrinterName = TNullable<std::string>();
    if (ipp_attribute_t* uri = FindOf(response, "job-printer-uri", {IPP_TAG_URI})) {
        const char* text = ippGetString(uri, 0, nullptr);
        status.PrinterName->SetValue(PrinterNameFromJobUri(text ? text : ""));
    }
    status.UserName = TextOf(response, "job-originating-user-name", {IPP_TAG_NAME, IPP_TAG_NAMELANG});
    status.TotalBytes = TNullable<uint32_t>();
    status.PrintedBytes = TNullable<uint32_t>();
    if (ipp_attribute_t* detail = FindOf(response, "job-detailed-status-messages",
                                         {IPP_TAG_TEXT, IPP_TAG_TEXTLANG, IPP_TAG_NAME, IPP_TAG_NAMELANG})) {
        const char* text = ippGetString(detail, 0, nullptr);
        status.StateDescription->SetValue(text ? text : "");
    }
    ippDelete(response);
    return TQuery::Found;
}

void TPrintJobsWatcher::Broadcast(uint32_t jobId, const TPrintJobStatus& status, bool final)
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

} // namespace orvn
