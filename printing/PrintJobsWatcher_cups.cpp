// The job source of the watcher over CUPS: IPP requests on one connection.
#include "printing/PrintJobsWatcher.h"

#include <algorithm>
#include <iterator>

#include <cups/cups.h>

namespace orvn {

namespace {

// An IPP dateTime (RFC 2579) as plain fields: year, month, day, hour, minutes,
// seconds; the tenths and the UTC offset are not read (CUPS sends UTC).
TDateTime DateFromIpp(const ipp_uchar_t* date)
{
    TDateTime dt{};
    // The year takes two bytes, high byte first: 7 and 232 give 7 * 256 + 232 = 2024. The other
    // fields are one byte each.
    dt.Year = date[0] * 256 + date[1];
    dt.Month = date[2];
    dt.Day = date[3];
    dt.Hour = date[4];
    dt.Minute = date[5];
    dt.Second = date[6];
    dt.Millisecond = 0;
    return dt;
}

// Looks the attribute up by name alone and then checks its value type, so an attribute that is
// missing, empty or of another type gives nullptr. That covers replies such as "no-value", which a
// date has while its moment has not come. The result points into response and is valid only until
// that is deleted.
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

// The outer optional is engaged in every case; a missing attribute shows as an inner value that is
// not set. Of several values only the first is read. NumberOf and DateOf follow the same form.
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
        // A negative number stays unset, since the cast would turn -1 into 4294967295.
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

// The server is asked for these attributes only, so one that QueryJob reads has to be listed here
// or its field stays without a value.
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

// Owns one HTTP connection that the requests share. cupsDoRequest frees the request whether it
// succeeds or not, so only responses are deleted here. The request methods do not connect by
// themselves: the watcher calls Connect first and checks Connected before it cancels.
class TCupsJobSource : public TPrintJobSource {
public:
    ~TCupsJobSource() override { Disconnect(); }

    bool Connect(std::string& error) override
    {
        // An open connection is kept, so calling Connect again costs nothing. A new one is opened
        // in blocking mode with a limit of 30000 ms.
        if (!http_) {
            http_ = httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1, 30000, nullptr);
        }
        if (!http_) {
            error = std::string("Unable to connect to CUPS server: ") + ippErrorString(cupsLastError());
        }
        return http_ != nullptr;
    }

    bool Connected() const override { return http_ != nullptr; }

    void Disconnect() override
    {
        if (http_) {
            httpClose(http_);
            http_ = nullptr;
        }
    }

    TQuery QueryJob(uint32_t jobId, TPrintJobStatus& status) override
    {
        ipp_t* request = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, "ipp://localhost");
        ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                      static_cast<int>(std::size(kRequested)), nullptr, kRequested);
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
        ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", static_cast<int>(jobId));
        ipp_t* response = cupsDoRequest(http_, request, "/");
        // No response at all counts as a broken connection; the watcher then disconnects and
        // postpones its jobs. An IPP error still arrives as a response and is judged below.
        if (!response) {
            return TQuery::Failed;
        }
        // The job id in the answer, not the status code, decides whether the job is known: an
        // error answer describes no job and so lacks it.
        ipp_attribute_t* idAttr = FindOf(response, "job-id", {IPP_TAG_INTEGER});
        if (!idAttr) {
            ippDelete(response);
            return TQuery::NotReported;
        }
        status.Id = TNullable<uint32_t>(static_cast<uint32_t>(ippGetInteger(idAttr, 0)));
        status.DocumentName = TextOf(response, "job-name", {IPP_TAG_NAME, IPP_TAG_NAMELANG});
        status.Priority = TNullable<uint32_t>();
        // State and StateDescription must hold an inner value before the -> calls below may set
        // it. Without a usable "job-state" State stays unset, and the watcher delivers nothing for
        // this query.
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
        // Runs after the state was read because its first message replaces the state's name as the
        // description. State itself keeps the number, so the test for a final state is not
        // affected.
        if (ipp_attribute_t* detail = FindOf(response, "job-detailed-status-messages",
                                             {IPP_TAG_TEXT, IPP_TAG_TEXTLANG, IPP_TAG_NAME, IPP_TAG_NAMELANG})) {
            const char* text = ippGetString(detail, 0, nullptr);
            status.StateDescription->SetValue(text ? text : "");
        }
        ippDelete(response);
        return TQuery::Found;
    }

    // No answer, a refusal and a missing id all give 0; the watcher then goes on polling and asks
    // again later.
    int SubscribeJobEvents(const std::string& uri) override
    {
        int subscription = 0;
        ipp_t* request = ippNewRequest(IPP_OP_CREATE_PRINTER_SUBSCRIPTIONS);
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
        static const char* const kEvents[] = {"job-state-changed", "job-progress"};
        ippAddStrings(request, IPP_TAG_SUBSCRIPTION, IPP_TAG_KEYWORD, "notify-events",
                      static_cast<int>(std::size(kEvents)), nullptr, kEvents);
        ippAddString(request, IPP_TAG_SUBSCRIPTION, IPP_TAG_KEYWORD, "notify-pull-method", nullptr, "ippget");
        // Ends on the server by itself should the agent not end it.
        ippAddInteger(request, IPP_TAG_SUBSCRIPTION, IPP_TAG_INTEGER, "notify-lease-duration", 3600);
        if (ipp_t* response = cupsDoRequest(http_, request, "/")) {
            ipp_attribute_t* id = ippFindAttribute(response, "notify-subscription-id", IPP_TAG_INTEGER);
            // Status codes 0 to 2 count as success here, and the id must be positive because 0
            // stands for no subscription.
            if (ippGetStatusCode(response) <= IPP_STATUS_OK_CONFLICTING && id && ippGetInteger(id, 0) > 0) {
                subscription = ippGetInteger(id, 0);
            }
            ippDelete(response);
        }
        return subscription;
    }

    // The two vectors run in parallel: sequences[i] is the first event wanted from
    // subscriptions[i], so they must have the same length. After event 7 the watcher passes 8 and
    // does not get event 7 again.
    TPull PullEvents(const std::vector<int>& subscriptions, const std::vector<int>& sequences,
                     std::vector<TJobEvent>& events) override
    {
        ipp_t* request = ippNewRequest(IPP_OP_GET_NOTIFICATIONS);
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, "ipp://localhost/");
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
        ippAddIntegers(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-subscription-ids",
                       static_cast<int>(subscriptions.size()), subscriptions.data());
        ippAddIntegers(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-sequence-numbers",
                       static_cast<int>(sequences.size()), sequences.data());
        ipp_t* response = cupsDoRequest(http_, request, "/");
        if (!response) {
            return TPull::Failed;
        }
        // Unlike Failed, Refused leaves the connection usable: the watcher gives up the
        // subscriptions and polls the jobs over it.
        if (ippGetStatusCode(response) > IPP_STATUS_OK_CONFLICTING) {
            ippDelete(response);
            return TPull::Refused;
        }
        // One event per attribute group: its subscription, number and job.
        TJobEvent event;
        // Stores the event gathered so far and starts an empty one. Groups that named neither a
        // subscription nor a job add nothing, so extra calls do no harm.
        auto flush = [&] {
            if (event.Subscription > 0 || event.Job > 0) {
                events.push_back(event);
            }
            event = TJobEvent{};
        };
        ipp_tag_t group = IPP_TAG_ZERO;
        for (ipp_attribute_t* attr = ippFirstAttribute(response); attr; attr = ippNextAttribute(response)) {
            const char* name = ippGetName(attr);
            // A nameless attribute separates two groups of the same kind. Without this test,
            // events for jobs 41 and 42 in neighbouring groups would share one tag and merge into
            // a single event for job 42.
            if (!name || ippGetGroupTag(attr) != group) {
                flush();
                group = ippGetGroupTag(attr);
            }
            if (!name || group != IPP_TAG_EVENT_NOTIFICATION || ippGetValueTag(attr) != IPP_TAG_INTEGER) {
                continue;
            }
            const std::string key = name;
            if (key == "notify-subscription-id") {
                event.Subscription = ippGetInteger(attr, 0);
            } else if (key == "notify-sequence-number") {
                event.Sequence = ippGetInteger(attr, 0);
            } else if (key == "notify-job-id" || key == "job-id") {
                // A negative id becomes 0, which means no job, instead of a huge unsigned number.
                event.Job = static_cast<uint32_t>(std::max(0, ippGetInteger(attr, 0)));
            }
        }
        // No attribute follows the last group to trigger its flush, so it is stored here.
        flush();
        ippDelete(response);
        return TPull::Ok;
    }

    void CancelSubscription(const std::string& uri, int subscription) override
    {
        ipp_t* request = ippNewRequest(IPP_OP_CANCEL_SUBSCRIPTION);
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
        ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-subscription-id", subscription);
        // The answer is dropped unread, and ippDelete accepts the null of a failed request. A
        // subscription that could not be cancelled ends with its lease.
        ippDelete(cupsDoRequest(http_, request, "/"));
    }

private:
    // Null while disconnected; Connect, Connected and Disconnect rely on that.
    http_t* http_ = nullptr;
};

} // namespace

std::unique_ptr<TPrintJobSource> CreatePrintJobSource()
{
    // The source starts without a connection; the watcher opens it when it first has something to
    // ask.
    return std::make_unique<TCupsJobSource>();
}

} // namespace orvn
