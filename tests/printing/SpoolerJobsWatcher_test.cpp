/*
 * Drives the print-job watcher against a spooler held in memory, so that notifications, failures
 * and job records can be set up one at a time. A test fills the shared state before the start,
 * then queues notices or edits records under its lock while the watcher's threads read them
 * through the fake source. What the watcher reports ends up in a locked list of deliveries and in
 * recorded log lines, which are compared as whole texts. Tests poll a condition with a time limit,
 * and use short sleeps to show that nothing more arrives. Status naming and merging are checked
 * directly, without a thread.
 */
#include "printing/SpoolerJobsWatcher.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "core/EventLog.h"
#include "printing/PrintJobsWatcher.h"
#include "tests/support/TestEnv.h"

namespace orvn {
namespace {

using namespace std::chrono_literals;
using TSource = TSpoolerJobSource;

// The first three are bits of a job's status. kSetJob belongs to the change flags, a separate set
// of bits, and is passed as a notice's Flags.
constexpr uint32_t kSpooling = 0x8;
constexpr uint32_t kPrinting = 0x10;
constexpr uint32_t kPrinted = 0x80;
constexpr uint32_t kSetJob = 0x200;

// Time is left as TItem sets it up; a test that needs a particular time fills it in afterwards.
TSource::TItem Item(uint16_t field, uint32_t job, uint32_t number)
{
    TSource::TItem item;
    item.Field = field;
    item.JobId = job;
    item.Number = number;
    return item;
}

// Discarded is left at its default, so a test of lost notifications sets it on the result.
TSource::TNotification Notice(uint32_t flags, std::vector<TSource::TItem> items)
{
    TSource::TNotification n;
    n.Flags = flags;
    n.Items = std::move(items);
    return n;
}

// A spooler in memory: printers with their failures, notifications queued per
// printer, and job records for the direct queries.
class FakeSpooler : public TSource {
public:
    // The defaults describe a local printer that opens and can be watched, so a test names only
    // what goes wrong. An error of 0 means success.
    struct TPrinter {
        std::string Name;
        bool Redirected = false;
        std::string CheckFailure; // the redirect check raises this
        uint32_t OpenError = 0;
        uint32_t WatchError = 0;
    };
    // Shared between the test and the fake, so it can still be inspected after the watcher has
    // destroyed its source. Lock guards the plain members; the counters are atomic so that a test
    // can read them without it.
    struct TState {
        std::mutex Lock;
        std::condition_variable Changed;
        std::vector<TPrinter> Printers;
        // Keyed by slot. The oldest notice is at the front.
        std::map<size_t, std::deque<TNotification>> Notices;
        std::map<size_t, TNotification> Refreshes; // answered to a refresh
        std::map<uint32_t, TPrintJobStatus> Jobs;  // others are not found
        std::set<size_t> Open;
        std::atomic<int> Opens{0};
        std::atomic<int> Closes{0};
        std::atomic<int> Queries{0};
        std::atomic<int> Refreshed{0};
        bool Stopped = false;
        bool HoldOpen = false; // Open waits until this is cleared
        // Tells a test that the watcher's thread has arrived inside Open.
        bool InOpen = false;
    };

    explicit FakeSpooler(std::shared_ptr<TState> state) : s_(std::move(state)) {}

    std::vector<std::string> PrinterNames() override
    {
        std::lock_guard<std::mutex> g(s_->Lock);
        std::vector<std::string> names;
        for (const auto& p : s_->Printers)
            names.push_back(p.Name);
        return names;
    }
    bool IsRemoteSessionPrinter(const std::string& name) override
    {
        std::lock_guard<std::mutex> g(s_->Lock);
        const TPrinter& p = Find(name);
        if (!p.CheckFailure.empty())
            throw std::runtime_error(p.CheckFailure);
        return p.Redirected;
    }
    // InOpen is announced before the wait so that a test can catch the start halfway. The wait
    // releases Lock, which lets the test clear HoldOpen and lets Stop run meanwhile. The slot
    // counts as open even if an error is returned, so Opens and Closes match only when the watcher
    // also closes a printer that failed to open.
    uint32_t Open(size_t slot, const std::string& name) override
    {
        std::unique_lock<std::mutex> g(s_->Lock);
        s_->InOpen = true;
        s_->Changed.notify_all();
        s_->Changed.wait(g, [&] { return !s_->HoldOpen; });
        s_->InOpen = false;
        ++s_->Opens;
        s_->Open.insert(slot);
        return Find(name).OpenError;
    }
    uint32_t Watch(size_t slot) override
    {
        std::lock_guard<std::mutex> g(s_->Lock);
        // The slot doubles as an index into Printers, so skipped printers must keep their numbers:
        // with P0 skipped, P4 still has slot 4 and finds its own error.
        return s_->Printers.at(slot).WatchError;
    }
    void Close(size_t slot) override
    {
        std::lock_guard<std::mutex> g(s_->Lock);
        ++s_->Closes;
        s_->Open.erase(slot);
    }
    // Blocks until a listed slot has a notice or Stop is called. The result is a position in
    // slots, not a slot: with slots {5, 6} and a notice for 6 it is 1. Earlier entries win, and a
    // stop gives -1 even if notices are still queued.
    int WaitAny(const std::vector<size_t>& slots) override
    {
        std::unique_lock<std::mutex> g(s_->Lock);
        int found = -1;
        s_->Changed.wait(g, [&] {
            for (size_t i = 0; i < slots.size(); ++i) {
                if (!s_->Notices[slots[i]].empty()) {
                    found = static_cast<int>(i);
                    return true;
                }
            }
            return s_->Stopped;
        });
        return s_->Stopped ? -1 : found;
    }
    // Answers at once from the queue, ignoring the second argument, and leaves the notice for Next
    // to take.
    bool IsSignalled(size_t slot, uint32_t) override
    {
        std::lock_guard<std::mutex> g(s_->Lock);
        return !s_->Notices[slot].empty();
    }
    // A refresh returns the answer prepared for the slot and leaves the queue alone. An ordinary
    // call takes the oldest notice, or returns false and leaves n untouched when there is none.
    bool Next(size_t slot, bool refresh, TNotification& n) override
    {
        std::lock_guard<std::mutex> g(s_->Lock);
        if (refresh) {
            ++s_->Refreshed;
            n = s_->Refreshes[slot];
            return true;
        }
        auto& q = s_->Notices[slot];
        if (q.empty())
            return false;
        n = q.front();
        q.pop_front();
        return true;
    }
    // Wakes WaitAny, but not an Open held by HoldOpen, whose condition does not look at Stopped.
    void Stop() override
    {
        std::lock_guard<std::mutex> g(s_->Lock);
        s_->Stopped = true;
        s_->Changed.notify_all();
    }
    // Misses are counted too, so Queries shows how often the watcher has asked. When the job is
    // unknown, status is left as the caller passed it.
    TJobQuery QueryJob(uint32_t jobId, TPrintJobStatus& status) override
    {
        std::lock_guard<std::mutex> g(s_->Lock);
        ++s_->Queries;
        auto it = s_->Jobs.find(jobId);
        if (it == s_->Jobs.end())
            return TJobQuery::NotFound;
        status = it->second;
        return TJobQuery::Found;
    }
    std::string ErrorText(uint32_t code) override { return "text of " + std::to_string(code); }

private:
    // Callers already hold Lock, and std::mutex is not recursive, so locking here again would
    // deadlock. The reference may be used only while that lock is held.
    const TPrinter& Find(const std::string& name)
    {
        for (const auto& p : s_->Printers) {
            if (p.Name == name)
                return p;
        }
        throw std::logic_error("no printer " + name);
    }
    std::shared_ptr<TState> s_;
};

// The log object is handed over to TEventLog, so the lines live in a shared vector the test can
// still reach. A line is the type's text, a blank and the message, as in "WARNING Print Jobs
// Watcher is not running."
class RecordingLog : public TSystemLog {
public:
    explicit RecordingLog(std::shared_ptr<std::vector<std::string>> lines) : lines_(std::move(lines)) {}
    void Write(TEventType type, const std::string& message) override
    {
        lines_->push_back(std::string(TEventLog::TypeText(type)) + " " + message);
    }

private:
    std::shared_ptr<std::vector<std::string>> lines_;
};

// One call of a subscription's handler, copied so that it can be checked after the handler has
// returned.
struct Delivery {
    uint32_t Id;
    TPrintJobStatus Status;
    bool Final;
};

class SpoolerJobsWatcherTest : public ::testing::Test {
protected:
    // The factory lambda copies lines_, so lines_ must be declared, and thereby initialised,
    // before log_.
    SpoolerJobsWatcherTest()
        : lines_(std::make_shared<std::vector<std::string>>()),
          log_([lines = lines_](const std::string&) { return std::make_unique<RecordingLog>(lines); }),
          state_(std::make_shared<FakeSpooler::TState>())
    {
        log_.SetActive(true);
    }

    // Takes no lock, so call it before the watcher starts. Numbering begins at P0 on each call; a
    // second call would add duplicate names, and Find returns the first match.
    void AddPrinters(size_t count)
    {
        for (size_t i = 0; i < count; ++i)
            state_->Printers.push_back({"P" + std::to_string(i)});
    }

    // Kept apart from the start so that a test can change settings in between. A second call
    // builds a new source on the same state, so printers and counters carry over. The short poll
    // interval keeps the tests quick.
    void Make()
    {
        watcher_ = std::make_unique<TSpoolerJobsWatcher>(&log_, std::make_unique<FakeSpooler>(state_));
        watcher_->SetPollInterval(20ms);
    }

    // Start returns while the printers are still being opened, so the result must be waited for.
    // Started also becomes true when the start has given up, which lets the failure tests use this
    // helper.
    void StartAndWait()
    {
        watcher_->Start();
        ASSERT_TRUE(WaitUntil([&] { return watcher_->Started(); }));
    }

    // The handler runs on the watcher's thread, hence the lock around the list.
    void Subscribe(uint32_t job)
    {
        watcher_->Subscribe(
            job,
            [this](uint32_t id, const TPrintJobStatus& status, bool final) {
                std::lock_guard<std::mutex> g(lock_);
                deliveries_.push_back({id, status, final});
            },
            {}, false);
    }

    // Notices for one slot are read in the order they were queued; between slots no order is
    // promised.
    void Notify(size_t slot, TSource::TNotification n)
    {
        std::lock_guard<std::mutex> g(state_->Lock);
        state_->Notices[slot].push_back(std::move(n));
        state_->Changed.notify_all();
    }

    // Returns false once the limit has passed. The condition is evaluated without a lock, so it
    // must take the ones it needs itself. A generous limit costs time only when a test fails.
    template <typename F>
    static bool WaitUntil(F done, std::chrono::milliseconds limit = 5000ms)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(2ms);
        }
        return true;
    }

    // Returns a copy, so the caller can look through it while more deliveries come in.
    std::vector<Delivery> Deliveries()
    {
        std::lock_guard<std::mutex> g(lock_);
        return deliveries_;
    }

    bool Logged(const std::string& line)
    {
        for (const auto& l : *lines_) {
            if (l == line)
                return true;
        }
        return false;
    }

    // Declared before log_, so the folder is there before the logger and is removed after it.
    test::TempHome home_; // the logger's file goes to the agent folder
    std::shared_ptr<std::vector<std::string>> lines_;
    TEventLog log_;
    std::shared_ptr<FakeSpooler::TState> state_;
    std::unique_ptr<TSpoolerJobsWatcher> watcher_;
    std::mutex lock_;
    std::vector<Delivery> deliveries_;
};

TEST(SpoolerJobNamesTest, NamesFinalStatesAndSessionPorts)
{
    EXPECT_EQ(JoinFlagNames(JobStatusToStrings(0x1 | 0x10 | 0x2000)), "PAUSED,PRINTING,RETAINED");
    // The top bit reads SUBSCRIPTION_TIMEOUT in a job's status but TIMEOUT among the change flags
    // below, so the two name tables cannot be shared.
    EXPECT_EQ(JoinFlagNames(JobStatusToStrings(0x80000000u | 0x100)), "DELETED,SUBSCRIPTION_TIMEOUT");
    EXPECT_EQ(JoinFlagNames(JobStatusToStrings(0)), "");
    // The spooler's order, not the bits' order; TIMEOUT before SERVER.
    EXPECT_EQ(JoinFlagNames(ChangeFlagsToStrings(0x1 | 0x100 | 0x10000)), "ADD_FORM,ADD_JOB,ADD_PRINTER");
    EXPECT_EQ(JoinFlagNames(ChangeFlagsToStrings(0x80000000u | 0x8000000 | 0x800)), "WRITE_JOB,TIMEOUT,SERVER");

    // An unset optional means the update did not mention the status; a TNullable without a value
    // means it was reported as null. Neither ends a job unless the change itself is a deletion.
    const std::optional<TNullable<uint32_t>> none;
    EXPECT_TRUE(IsFinalUpdate(kChangeDeleteJob, none));
    EXPECT_FALSE(IsFinalUpdate(kSetJob, none));
    EXPECT_FALSE(IsFinalUpdate(kSetJob, TNullable<uint32_t>()));
    // The deleted bit ends the job whatever other bits are set beside it.
    EXPECT_TRUE(IsFinalUpdate(kSetJob, TNullable<uint32_t>(kJobStatusDeleted | kPrinting)));
    EXPECT_FALSE(IsFinalUpdate(kSetJob, TNullable<uint32_t>(kPrinted | 0x1000))); // kept after printing

    // Near misses mark the edges of the match: TS001, TPV2, PRN1 and NX5 have a digit after the
    // prefix, while TSx, TPVX, PRN and NXA do not. " ts7 " shows that case and outer blanks do not
    // matter.
    const std::pair<const char*, bool> ports[] = {
        {"TS001", true},  {"TSx", false},     {" ts7 ", true},      {"TS", false},     {"ICA-3", true},
        {"VPRINT1", true}, {"TPVM:", true},    {"ThinPrint x", true}, {"TPV2", true},    {"TPVX", false},
        {"PRN1", true},    {"PRN", false},     {"HPRGS", true},      {"NX-1", true},    {"NX5", true},
        {"NXA", false},    {"CUPS:q", false},  {"LPT1:", false},     {"", false},
    };
    for (const auto& [port, redirected] : ports)
        EXPECT_EQ(IsRemoteSessionPort(port), redirected) << port;
}

TEST(SpoolerJobNamesTest, OneNotificationMergesPerPrinterAndJob)
{
    TPendingStatuses pending;
    TSource::TItem submitted = Item(TSource::fSubmitted, 7, 0);
    submitted.Time = TDateTime{2026, 12, 27, 4, 5, 6, 7};
    // One notice carries several items for job 7, and they must end up in a single status. The
    // document item is of a kind that is not read.
    pending.Merge(0, "A",
                  Notice(kSetJob, {Item(TSource::fStatus, 7, kSpooling), Item(0x0D /* document */, 7, 99),
                                   Item(TSource::fStatus, 7, kPrinting), Item(TSource::fTotalPages, 7, 3),
                                   submitted, Item(TSource::fUntilTime, 7, 12)}));
    // The same id on another printer is another job.
    pending.Merge(1, "B", Notice(0x100, {Item(TSource::fStatus, 7, 0x1), Item(TSource::fBytesPrinted, 7, 10)}));
    // Take hands over what has been merged and empties the collection, so a status is not
    // delivered twice.
    const std::vector<TPrintJobStatus> taken = pending.Take();
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_TRUE(pending.Empty());

    const TPrintJobStatus& a = taken[0];
    // The two status items add up, 0x8 | 0x10 = 0x18; the later one does not replace the earlier.
    EXPECT_EQ(a.State->Value, kSpooling | kPrinting);
    EXPECT_EQ(a.StateDescription->Value, "SPOOLING,PRINTING");
    EXPECT_EQ(a.PrinterName->Value, "A");
    EXPECT_EQ(a.TotalPages->Value, 3u);
    EXPECT_EQ(a.DateCreation->Value.Second, 6);
    ASSERT_TRUE(a.DateCompleted && a.DateCompleted->HasValue); // no time buffer: now
    EXPECT_GE(a.DateCompleted->Value.Year, 2024);
    // The skipped item leaves the field unset, which differs from a field reported as null.
    EXPECT_FALSE(a.DocumentName.has_value());
    EXPECT_EQ(a.ChangeReasonDescription->Value, "SET_JOB");

    const TPrintJobStatus& b = taken[1];
    EXPECT_EQ(b.State->Value, 0x1u);
    EXPECT_EQ(b.PrinterName->Value, "B");
    EXPECT_EQ(b.PrintedBytes->Value, 10u);
    EXPECT_EQ(b.ChangeReasonDescription->Value, "ADD_JOB");

    // A job whose only items are not read gives no status.
    pending.Merge(0, "A", Notice(kSetJob, {Item(0x03 /* user */, 8, 0)}));
    EXPECT_TRUE(pending.Empty());
}

TEST_F(SpoolerJobsWatcherTest, NotifiedJobEndsWithItsDeletion)
{
    AddPrinters(2);
    state_->Jobs[5] = TPrintJobStatus(); // known to the spooler: queries add nothing new
    state_->Jobs[5].State = TNullable<uint32_t>(kSpooling);
    Make();
    StartAndWait();
    EXPECT_EQ(watcher_->WatchedPrinters(), (std::vector<std::string>{"P0", "P1"}));
    Subscribe(5);
    // Waiting here fixes the order: the queried record comes first, so the notices can be checked
    // from index 1.
    ASSERT_TRUE(WaitUntil([&] { return Deliveries().size() == 1; })); // the first query
    Notify(1, Notice(kSetJob, {Item(TSource::fStatus, 5, kSpooling)}));
    Notify(1, Notice(kSetJob, {Item(TSource::fStatus, 5, kPrinting)}));
    Notify(0, Notice(kSetJob, {Item(TSource::fStatus, 6, kPrinting)})); // not subscribed
    // The change flag makes this one final. The status alone would not, since 0x4 is only
    // DELETING.
    Notify(1, Notice(kChangeDeleteJob, {Item(TSource::fStatus, 5, kPrinting | 0x4)}));
    ASSERT_TRUE(WaitUntil([&] { return !Deliveries().empty() && Deliveries().back().Final; }));
    // Spans three poll intervals, so a repeated or late delivery would show up in the count below.
    std::this_thread::sleep_for(60ms);

    const std::vector<Delivery> got = Deliveries();
    // One queried record and three notices for job 5; the notice for job 6 has no subscriber.
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[1].Status.StateDescription->Value, "SPOOLING");
    EXPECT_EQ(got[2].Status.StateDescription->Value, "PRINTING");
    EXPECT_EQ(got[2].Status.PrinterName->Value, "P1");
    EXPECT_FALSE(got[2].Final);
    EXPECT_EQ(got[3].Status.StateDescription->Value, "DELETING,PRINTING");
    EXPECT_TRUE(got[3].Final);
    EXPECT_FALSE(watcher_->IsSubscribed(5));
}

TEST_F(SpoolerJobsWatcherTest, DiscardedNotificationIsReadAgainWithRefresh)
{
    AddPrinters(1);
    // Only the refreshed answer says the job is deleted, so a final delivery proves that it was
    // read.
    state_->Refreshes[0] = Notice(kSetJob, {Item(TSource::fStatus, 9, kJobStatusDeleted)});
    // The record stays known as spooling, so polling cannot be what ends the job.
    state_->Jobs[9].State = TNullable<uint32_t>(kSpooling);
    Make();
    StartAndWait();
    Subscribe(9);
    TSource::TNotification discarded = Notice(kSetJob, {Item(TSource::fStatus, 9, kPrinting)});
    discarded.Discarded = true;
    Notify(0, discarded);
    ASSERT_TRUE(WaitUntil([&] { return !Deliveries().empty() && Deliveries().back().Final; }));
    EXPECT_EQ(state_->Refreshed.load(), 1);
    EXPECT_EQ(Deliveries().back().Status.StateDescription->Value, "DELETED");
}

// Where the spooler sends no notification (Wine), the job's record tells:
// an unchanged record is sent once, a dropped record ends the job.
TEST_F(SpoolerJobsWatcherTest, SilentJobsAreAskedAboutAndEndWhenTheSpoolerDropsThem)
{
    AddPrinters(1);
    // The printer opens but gives no notification handle. Unlike an unavailable spooler, this
    // leaves the thread running, and jobs are then followed by queries alone.
    state_->Printers[0].WatchError = 50;
    state_->Jobs[3].Id = TNullable<uint32_t>(3);
    state_->Jobs[3].State = TNullable<uint32_t>(kPrinting);
    Make();
    StartAndWait();
    EXPECT_TRUE(watcher_->WatchedPrinters().empty());
    EXPECT_TRUE(Logged("WARNING Print Jobs Watcher is not running."));
    EXPECT_TRUE(Logged("ERROR Error in Print Jobs Watcher. Cannot get notification handle for printer: `P0` OS "
                       "Error: 50. Description: text of 50"));
    Subscribe(3);
    Subscribe(4); // already gone
    // Job 4 ends at its first query, so by now job 3 has been asked about repeatedly, and its
    // unchanged record must still have given a single delivery.
    ASSERT_TRUE(WaitUntil([&] { return state_->Queries >= 6; }));
    {
        std::lock_guard<std::mutex> g(state_->Lock);
        state_->Jobs.erase(3);
    }
    ASSERT_TRUE(WaitUntil([&] { return !watcher_->IsSubscribed(3); }));

    const std::vector<Delivery> got = Deliveries();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].Id, 3u);
    EXPECT_FALSE(got[0].Final);
    EXPECT_EQ(got[1].Id, 4u);
    EXPECT_TRUE(got[1].Final);
    // The spooler has nothing to say about a job it does not know, so the watcher fills in the
    // deleted state, and the completion time checked below, itself.
    EXPECT_EQ(got[1].Status.State->Value, kJobStatusDeleted);
    EXPECT_EQ(got[2].Id, 3u);
    EXPECT_TRUE(got[2].Final);
    EXPECT_EQ(got[2].Status.StateDescription->Value, "DELETED");
    EXPECT_TRUE(got[2].Status.DateCompleted->HasValue);
}

// A job the spooler keeps after printing is closed by its age, without any
// notification coming to wake the loop.
TEST_F(SpoolerJobsWatcherTest, KeptJobIsClosedAfterItsAgeOnTheTimeOut)
{
    AddPrinters(1);
    // A printed status is not final by itself, so without the age limit this subscription would
    // stay open as long as the record does.
    state_->Jobs[11].State = TNullable<uint32_t>(kPrinted);
    Make();
    watcher_->SetZombieAge(300ms);
    StartAndWait();
    // Taken before subscribing, so the measured span includes the whole age and cannot come out
    // too short.
    const auto subscribed = std::chrono::steady_clock::now();
    Subscribe(11);
    ASSERT_TRUE(WaitUntil([&] { return !watcher_->IsSubscribed(11); }));
    EXPECT_GE(std::chrono::steady_clock::now() - subscribed, 300ms);

    const std::vector<Delivery> got = Deliveries();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_FALSE(got[0].Final);
    EXPECT_EQ(got[0].Status.State->Value, kPrinted);
    EXPECT_TRUE(got[1].Final);
    // The timeout state replaces the last known one; the printed bit is not carried along.
    EXPECT_EQ(got[1].Status.State->Value, kSubscriptionTimeoutState);
    EXPECT_EQ(got[1].Status.StateDescription->Value, "SUBSCRIPTION_TIMEOUT");
    EXPECT_TRUE(Logged("WARNING Print Jobs Watcher: closing zombie subscription for job 11 (no terminal event "
                       "received within 10 minutes)."));
}

TEST_F(SpoolerJobsWatcherTest, PrinterLimitAndSkippedPrinters)
{
    // 63 printers: one too many, nothing is watched and nothing delivered.
    AddPrinters(63);
    Make();
    StartAndWait();
    Subscribe(1);
    std::this_thread::sleep_for(80ms);
    EXPECT_TRUE(watcher_->WatchedPrinters().empty());
    EXPECT_TRUE(Deliveries().empty());
    // The number of printers is checked before the first one is opened.
    EXPECT_EQ(state_->Opens.load(), 0);
    EXPECT_TRUE(Logged("ERROR Could not start watcher. Printers quantity exceeds the maximum the watcher can handle"));
    // The first watcher must be gone before its printers are edited, because the changes below
    // take no lock.
    watcher_.reset();

    // A redirected one among them leaves 62: accepted. The others show each
    // way a printer is skipped while the rest are still watched.
    lines_->clear();
    state_->Printers[0].Redirected = true;
    state_->Printers[1].CheckFailure = "access denied";
    // Errors 5 and 203 both skip just this one printer but are logged differently, the first as an
    // error and the second as information.
    state_->Printers[2].OpenError = 5;
    state_->Printers[3].OpenError = 203;
    // Fails one step later than the two above: the printer opens, but its handle is reported gone
    // when the watch is requested.
    state_->Printers[4].WatchError = 6;
    Make();
    StartAndWait();
    const std::vector<std::string> watched = watcher_->WatchedPrinters();
    // P0 to P4 drop out for five different reasons, which leaves 63 - 5 = 58, starting with P5.
    ASSERT_EQ(watched.size(), 58u);
    EXPECT_EQ(watched.front(), "P5");
    EXPECT_TRUE(Logged("INFO Print Jobs Watcher: skipping redirected printer: `P0`"));
    EXPECT_TRUE(Logged("ERROR Print Jobs Watcher: error checking redirected printer `P1`: access denied. Treating "
                       "as non-redirected."));
    EXPECT_TRUE(Logged("INFO Print Jobs Watcher: skipping inaccessible printer (check failed): `P1`: access denied"));
    EXPECT_TRUE(Logged("ERROR Error in Print Jobs Watcher. Cannot open printer: `P2` OS Error: 5. Description: text "
                       "of 5"));
    EXPECT_TRUE(Logged("INFO Print Jobs Watcher: skipping unavailable printer (OS Error: 203): `P3`"));
    EXPECT_TRUE(Logged("INFO Print Jobs Watcher: skipping unavailable printer (handle gone, OS Error: 6): `P4`"));
    watcher_.reset();
    // Holds for the printers that failed to open or to be watched as well as for the watched ones.
    EXPECT_EQ(state_->Opens.load(), state_->Closes.load());
}

TEST_F(SpoolerJobsWatcherTest, UnavailableSpoolerAbortsTheStart)
{
    AddPrinters(3);
    // Windows reports 1722 when the RPC server is unavailable. That concerns the whole spooler and
    // not one printer, so the start ends here instead of skipping P1.
    state_->Printers[1].OpenError = 1722;
    Make();
    StartAndWait();
    EXPECT_TRUE(watcher_->WatchedPrinters().empty());
    EXPECT_TRUE(Logged("ERROR Print Jobs Watcher: Print Spooler is unavailable or failed (OS Error: 1722). Cannot "
                       "open printer: `P1`. Aborting watcher init."));
    Subscribe(2);
    std::this_thread::sleep_for(60ms);
    EXPECT_TRUE(Deliveries().empty()); // the thread ended: nothing more comes
    EXPECT_EQ(state_->Queries.load(), 0);
    watcher_.reset();
    // P0 opened and P1 failed; P2 was never tried. Both attempts are closed again, including P0,
    // which had opened without error.
    EXPECT_EQ(state_->Opens.load(), 2);
    EXPECT_EQ(state_->Closes.load(), 2);
}

TEST_F(SpoolerJobsWatcherTest, UnsubscribeWaitsForTheDeliveryInFlight)
{
    AddPrinters(1);
    state_->Jobs[21].State = TNullable<uint32_t>(kPrinting);
    Make();
    StartAndWait();
    std::mutex m;
    std::condition_variable cv;
    bool inside = false;
    bool release = false;
    std::atomic<bool> returned{false};
    // Subscribes directly, as the handler has to block. It refers to locals of this test, which is
    // valid only because Unsubscribe does not return while a call is running.
    watcher_->Subscribe(
        21,
        [&](uint32_t, const TPrintJobStatus&, bool) {
            std::unique_lock<std::mutex> g(m);
            inside = true;
            cv.notify_all();
            cv.wait(g, [&] { return release; });
            // Still inside the handler: had Unsubscribe returned early, the flag would be set by
            // now.
            EXPECT_FALSE(returned.load()); // the unsubscriber is still waiting
        },
        {}, false);
    {
        std::unique_lock<std::mutex> g(m);
        // The job's record exists, so the first query calls the handler without a notice being
        // sent.
        ASSERT_TRUE(cv.wait_for(g, 5s, [&] { return inside; }));
    }
    std::thread other([&] {
        watcher_->Unsubscribe(21);
        returned = true;
    });
    // Gives the other thread time to reach Unsubscribe and, if it did not wait, to return from it.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(returned.load());
    {
        std::lock_guard<std::mutex> g(m);
        release = true;
    }
    cv.notify_all();
    other.join();
    EXPECT_TRUE(returned.load());
    EXPECT_FALSE(watcher_->IsSubscribed(21));
}

// The watcher destroyed while its thread is still opening printers: the
// destruction waits for the start, closes what it opened and starts no
// notification thread.
TEST_F(SpoolerJobsWatcherTest, DestroyDuringTheStartLeavesNothingOpen)
{
    AddPrinters(4);
    // Must be set before the start, or the first Open could slip through.
    state_->HoldOpen = true;
    Make();
    // StartAndWait cannot be used here: the start does not finish while Open is held.
    watcher_->Start();
    {
        std::unique_lock<std::mutex> g(state_->Lock);
        ASSERT_TRUE(state_->Changed.wait_for(g, 5s, [&] { return state_->InOpen; }));
    }
    // The destructor waits for the start, and only this thread can let the start continue, so
    // destroying the watcher here would deadlock.
    std::thread destroyer([&] { watcher_.reset(); });
    // Open is released only once the stop has been requested; otherwise the start could go on to
    // the next printer first.
    ASSERT_TRUE(WaitUntil([&] {
        std::lock_guard<std::mutex> g(state_->Lock);
        return state_->Stopped;
    }));
    {
        std::lock_guard<std::mutex> g(state_->Lock);
        state_->HoldOpen = false;
        state_->Changed.notify_all();
    }
    destroyer.join();
    // The start notices the stop after P0, so the other three printers are never opened.
    EXPECT_EQ(state_->Opens.load(), 1);
    EXPECT_EQ(state_->Closes.load(), 1);
    EXPECT_TRUE(state_->Open.empty());
}

// A watcher shut down by its owner while a handler still holds it: later
// calls are harmless and nothing is delivered any more.
TEST_F(SpoolerJobsWatcherTest, ShutdownDropsSubscriptionsWithoutCallingThem)
{
    AddPrinters(1);
    state_->Jobs[31].State = TNullable<uint32_t>(kPrinting);
    Make();
    // Replaces the interval set by Make, so a shutdown that waited for the next poll would hang
    // the test.
    watcher_->SetPollInterval(1h);
    StartAndWait();
    watcher_->Shutdown();
    // Subscribing after the shutdown neither registers the job nor calls the handler.
    Subscribe(31);
    watcher_->Unsubscribe(31);
    EXPECT_FALSE(watcher_->IsSubscribed(31));
    EXPECT_TRUE(Deliveries().empty());
    // The watcher object still exists here, so it is Shutdown, not the destructor, that has closed
    // the printers.
    EXPECT_EQ(state_->Opens.load(), state_->Closes.load());
}

} // namespace
} // namespace orvn
