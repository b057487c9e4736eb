/*
 * Drives the printers watcher with a scripted spooler and checks which subscribers receive a
 * change, in what order, on which thread, and what is logged. A test fills a state object shared
 * with the fake source; the watcher waits on it, fetches a notification, turns it into a snapshot
 * and delivers it to handlers whose mask matches. Other tests skip the source and its thread and
 * call the watcher directly, so results are ready when the call returns. The later ones cover
 * subscriber lifetime: leaving by mask or by owner, leaving from inside a delivery, and waiting
 * for a delivery in progress. Handlers may run on the watcher's thread, so what they touch must
 * outlive the watcher.
 */
#include "printing/PrintersWatcher.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "core/EventLog.h"
#include "printing/DefaultPrinterWatcher.h"
#include "printing/PrinterChangeSource.h"
#include "tests/support/TestEnv.h"

namespace orvn {
namespace {

using namespace std::chrono_literals;

// Every bit except 1 and 4, so a pure addition (1) or deletion (4) does not match, while a setting
// change (2) and a failed connection (8) do. A combined change such as 6 still matches through its
// bit 2.
constexpr uint32_t kModification = 0xFFFFFFFAu;

// A spooler whose notifications the test queues; the watcher's thread takes
// them one by one.
class FakeSource : public TPrinterChangeSource {
public:
    // Shared by the test and the source, because the watcher owns the source and the test needs to
    // reach the state afterwards. Lock guards what changes while the thread runs. The two failures
    // are read without it, so they have to be set before the watcher starts.
    struct TState {
        std::mutex Lock;
        std::condition_variable Changed;
        std::deque<std::optional<TPrinterNotification>> Queue; // nullopt: a failed fetch
        std::optional<TPrinterNotification> Refreshed;          // what a refresh fetch brings
        // The refresh argument of each Fetch in call order, failed fetches included.
        std::vector<bool> FetchRefresh;
        bool Stopped = false;
        std::optional<TError> OpenFailure;
        std::optional<TError> WatchFailure;
        // name -> remote session (true/false); a missing name raises.
        std::map<std::string, bool> Remote;
    };

    explicit FakeSource(std::shared_ptr<TState> state) : state_(std::move(state)) {}

    bool OpenServer(TError& error) override { return Fail(state_->OpenFailure, error); }
    bool WatchServer(TError& error) override { return Fail(state_->WatchFailure, error); }
    // Leaves the notification in the queue for Fetch to take. Stopped is looked at first, so a
    // stop wins over notifications still queued.
    TWait Wait(TError&) override
    {
        std::unique_lock<std::mutex> guard(state_->Lock);
        state_->Changed.wait(guard, [this] { return state_->Stopped || !state_->Queue.empty(); });
        return state_->Stopped ? TWait::Stopped : TWait::Notified;
    }
    // A refresh fetch answers from Refreshed and leaves the queue alone. An ordinary fetch takes
    // the front entry and needs a non-empty queue, which a Notified result from Wait ensures. On
    // failure the caller's notification stays unchanged.
    bool Fetch(bool refresh, TPrinterNotification& notification) override
    {
        std::lock_guard<std::mutex> guard(state_->Lock);
        state_->FetchRefresh.push_back(refresh);
        std::optional<TPrinterNotification> next;
        if (refresh) {
            next = state_->Refreshed;
        } else {
            next = std::move(state_->Queue.front());
            state_->Queue.pop_front();
        }
        if (next) {
            notification = *next;
        }
        return next.has_value();
    }
    bool IsRemoteSessionPrinter(const std::string& name) override
    {
        std::lock_guard<std::mutex> guard(state_->Lock);
        auto it = state_->Remote.find(name);
        if (it == state_->Remote.end()) {
            // Stands for a check that fails, as opposed to one that answers no; the watcher treats
            // the two differently in its log.
            throw Exception("spooler gone");
        }
        return it->second;
    }
    void Stop() override
    {
        std::lock_guard<std::mutex> guard(state_->Lock);
        // Set under the lock so that a thread between testing the condition and going to sleep
        // cannot miss the wake-up.
        state_->Stopped = true;
        state_->Changed.notify_all();
    }

private:
    // True means success: with no failure stored the error is left untouched, otherwise it is
    // copied out and the result is false.
    static bool Fail(const std::optional<TError>& failure, TError& error)
    {
        if (failure) {
            error = *failure;
        }
        return !failure;
    }

    std::shared_ptr<TState> state_;
};

TPrinterNotifyItem Text(uint16_t field, const std::string& text)
{
    TPrinterNotifyItem item;
    item.Field = field;
    item.Text = text;
    return item;
}

TPrinterNotifyItem Number(uint16_t field, uint32_t number)
{
    TPrinterNotifyItem item;
    item.Field = field;
    item.Number = number;
    return item;
}

// With hasData false the numbers are still filled in, so a test can tell that they are ignored and
// not merely absent.
TPrinterNotifyItem DevMode(int16_t quality, int16_t yResolution, bool hasData = true)
{
    TPrinterNotifyItem item;
    item.Field = pnfDevMode;
    item.HasDevMode = hasData;
    item.PrintQuality = quality;
    item.YResolution = yResolution;
    return item;
}

TPrinterNotification Notification(uint32_t changes, std::vector<TPrinterNotifyItem> items)
{
    TPrinterNotification n;
    n.Changes = changes;
    n.Items = std::move(items);
    return n;
}

// What a subscriber saw, in one line: "mask<-changes:fields".
std::string Describe(uint32_t mask, uint32_t changes, const TExtendedInfoPrinter& info)
{
    std::string text = std::to_string(mask) + "<-" + std::to_string(changes) + ":";
    // Only fields that hold a value are written, in the fixed order below and not in the order of
    // the items. An unexpected field therefore changes the text and fails the comparison. Mask 7
    // receiving change 1 with just a name gives "7<-1:Name=Office;".
    auto add = [&text](const char* key, const std::string& value) { text += std::string(key) + "=" + value + ";"; };
    if (info.Name.HasValue) add("Name", info.Name.Value);
    if (info.DriverName.HasValue) add("DriverName", info.DriverName.Value);
    if (info.Parameters.HasValue) add("Parameters", info.Parameters.Value);
    if (info.IsDefault.HasValue) add("IsDefault", info.IsDefault.Value ? "true" : "false");
    if (info.HorizontalResolution.HasValue) add("HorizontalResolution", std::to_string(info.HorizontalResolution.Value));
    if (info.VerticalResolution.HasValue) add("VerticalResolution", std::to_string(info.VerticalResolution.Value));
    if (info.Attributes.HasValue) add("Attributes", std::to_string(info.Attributes.Value));
    if (info.JobCountSinceLastReset.HasValue) add("JobCountSinceLastReset", std::to_string(info.JobCountSinceLastReset.Value));
    // One loop serves both times; the address tells which key to print. Numbers are not padded, so
    // five past one would read "1:5".
    for (auto* time : {&info.StartTime, &info.UntilTime}) {
        if (time->HasValue) {
            const TDateTime& t = time->Value;
            add(time == &info.StartTime ? "StartTime" : "UntilTime",
                std::to_string(t.Year) + "-" + std::to_string(t.Month) + "-" + std::to_string(t.Day) + " " +
                    std::to_string(t.Hour) + ":" + std::to_string(t.Minute));
        }
    }
    return text;
}

// What reaches the system log, from any thread.
struct TLogLines {
    std::mutex Lock;
    std::vector<std::string> Lines;

    // Returns a copy, so the caller can compare it while other threads keep writing.
    std::vector<std::string> Get()
    {
        std::lock_guard<std::mutex> guard(Lock);
        return Lines;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> guard(Lock);
        Lines.clear();
    }
    // Polls for about ten seconds (1000 steps of 10 ms) and takes the lock only inside Get, so
    // writers are not held up. The last check decides the result, which makes a timeout return
    // false.
    bool WaitFor(size_t count)
    {
        for (int i = 0; i < 1000 && Get().size() < count; ++i) {
            std::this_thread::sleep_for(10ms);
        }
        return Get().size() >= count;
    }
};

// Writes into lines owned by someone else, which must live longer than the log. Each entry is the
// type's text, a space and the message, as in "INFO Printers Watcher: ...".
class RecordingLog : public TSystemLog {
public:
    explicit RecordingLog(TLogLines* lines) : lines_(lines) {}
    void Write(TEventType type, const std::string& message) override
    {
        std::lock_guard<std::mutex> guard(lines_->Lock);
        lines_->Lines.push_back(std::string(TEventLog::TypeText(type)) + " " + message);
    }

private:
    TLogLines* lines_;
};

// An active event log that records its lines (its file goes to a fresh home).
class RecordedLog {
public:
    // The factory hands out the address of a member, so this object must stay where it was built
    // for as long as the log is in use.
    RecordedLog() : log_([this](const std::string&) { return std::make_unique<RecordingLog>(&lines_); })
    {
        log_.SetActive(true);
    }
    TEventLog* Log() { return &log_; }
    TLogLines& Lines() { return lines_; }

private:
    // Declaration order matters: the home and the lines exist before the log is built and are
    // destroyed after it.
    test::TempHome home_;
    TLogLines lines_;
    TEventLog log_;
};

// The watcher over a fake spooler with the subscribers of the main form (7)
// and of the three printer-change requests (1, FFFFFFFA, 4).
class PrintersWatcherSourceTest : public ::testing::Test {
protected:
    PrintersWatcherSourceTest()
    {
        // Office is a local printer and Remote belongs to a remote session; asking about another
        // name raises.
        state_->Remote = {{"Office", false}, {"Remote", true}};
        watcher_ = std::make_unique<TPrintersWatcher>(log_.Log(), std::make_unique<FakeSource>(state_), nullptr);
        // Expected lists follow this order, since subscribers are called in the order in which
        // they subscribed: 7, then 1, then the modification mask, then 4.
        for (uint32_t mask : {7u, 1u, kModification, 4u}) {
            watcher_->Subscribe(mask, [this, mask](uint32_t changes, const TExtendedInfoPrinter& info, bool last) {
                EXPECT_FALSE(last);
                std::lock_guard<std::mutex> guard(lock_);
                seen_.push_back(Describe(mask, changes, info));
                // Kept so that a test can tell deliveries on the watcher's thread from those made
                // on the calling thread.
                threads_.push_back(std::this_thread::get_id());
                arrived_.notify_all();
            });
        }
    }

    std::vector<std::string> Seen()
    {
        std::lock_guard<std::mutex> guard(lock_);
        return seen_;
    }

    // Wakes the source's Wait; without a started watcher the entry just stays queued.
    void Queue(std::optional<TPrinterNotification> n)
    {
        std::lock_guard<std::mutex> guard(state_->Lock);
        state_->Queue.push_back(std::move(n));
        state_->Changed.notify_all();
    }

    // Waits up to ten seconds for at least count deliveries. The exact list is compared
    // afterwards, so a surplus that has already arrived is noticed too.
    bool WaitSeen(size_t count)
    {
        std::unique_lock<std::mutex> guard(lock_);
        return arrived_.wait_for(guard, 10s, [&] { return seen_.size() >= count; });
    }

    RecordedLog log_;
    std::shared_ptr<FakeSource::TState> state_ = std::make_shared<FakeSource::TState>();
    std::mutex lock_;
    std::condition_variable arrived_;
    std::vector<std::string> seen_;
    std::vector<std::thread::id> threads_;
    // Last: its thread delivers to the members above until it is gone.
    std::unique_ptr<TPrintersWatcher> watcher_;
};

// The only field of a refresh delivery. It comes with change 2, so of the fixture's masks 7 and
// the modification mask receive it, while 1 and 4 do not.
const std::string kRefresh = "Parameters=Printers_List_Refreshed;";

TEST_F(PrintersWatcherSourceTest, NotificationsBecomeSnapshotsForTheMatchingMasks)
{
    struct TCase {
        const char* What;
        TPrinterNotification Notification;
        std::vector<std::string> Expected;
        std::vector<std::string> Log;
    };
    // A subscriber is called when its mask shares a bit with the change, and it gets the whole
    // change. Delete with Set is 4 + 2 = 6, which matches 7, the modification mask and 4, but not
    // 1. A quality of -1 is sign-extended to 32 bits and reads 4294967295 as unsigned. Times are
    // minutes of the day: 90 becomes 1:30 and 23 * 60 + 59 = 1439 becomes 23:59. Attributes 0x240
    // print as 576.
    const TCase cases[] = {
        {"an added printer: the refresh first, then the addition",
         Notification(kPrinterChangeAdd, {Text(pnfPrinterName, "Office"), Text(pnfDriverName, "PS Driver"),
                                          Text(3 /* port, read past */, "LPT1:")}),
         {"7<-2:" + kRefresh, std::to_string(kModification) + "<-2:" + kRefresh,
          "7<-1:Name=Office;DriverName=PS Driver;", "1<-1:Name=Office;DriverName=PS Driver;"},
         {}},
        {"a deleted remote-session printer: the refresh only",
         Notification(kPrinterChangeDelete, {Text(pnfPrinterName, "Remote")}),
         {"7<-2:" + kRefresh, std::to_string(kModification) + "<-2:" + kRefresh},
         {"INFO Printers Watcher: ignoring ADD/DELETE event for redirected printer: `Remote`"}},
        {"a deletion whose check raises is delivered",
         Notification(kPrinterChangeDelete | kPrinterChangeSet, {Text(pnfPrinterName, "Gone")}),
         {"7<-2:" + kRefresh, std::to_string(kModification) + "<-2:" + kRefresh, "7<-6:Name=Gone;",
          std::to_string(kModification) + "<-6:Name=Gone;", "4<-6:Name=Gone;"},
         {"INFO Printers Watcher: skipping refresh for `Gone` (IsRedirectedPrinter failed: spooler gone)",
          "ERROR Printers Watcher: error checking redirected printer `Gone`: spooler gone. Treating as non-redirected."}},
        {"settings with a DEVMODE alone: a refresh, the resolutions widened with their sign",
         Notification(kPrinterChangeSet, {DevMode(-1, 600)}),
         {"7<-2:" + kRefresh, std::to_string(kModification) + "<-2:" + kRefresh,
          "7<-2:HorizontalResolution=4294967295;VerticalResolution=600;",
          std::to_string(kModification) + "<-2:HorizontalResolution=4294967295;VerticalResolution=600;"},
         {}},
        {"a DEVMODE without data and a remote printer's name ask for no refresh",
         Notification(kPrinterChangeSet, {Text(pnfPrinterName, "Remote"), DevMode(300, 300, false),
                                          Number(pnfAttributes, 0x240), Number(pnfCJobs, 12),
                                          Number(pnfStartTime, 90), Number(pnfUntilTime, 23 * 60 + 59),
                                          Text(pnfParameters, "-x")}),
         {"7<-2:Name=Remote;Parameters=-x;Attributes=576;JobCountSinceLastReset=12;StartTime=1899-12-30 1:30;"
          "UntilTime=1899-12-30 23:59;",
          std::to_string(kModification) + "<-2:Name=Remote;Parameters=-x;Attributes=576;JobCountSinceLastReset=12;"
                                          "StartTime=1899-12-30 1:30;UntilTime=1899-12-30 23:59;"},
         {}},
        {"a DEVMODE of a remote-session printer asks for no refresh",
         Notification(kPrinterChangeSet, {Text(pnfPrinterName, "Remote"), DevMode(200, 200)}),
         {"7<-2:Name=Remote;HorizontalResolution=200;VerticalResolution=200;",
          std::to_string(kModification) + "<-2:Name=Remote;HorizontalResolution=200;VerticalResolution=200;"},
         {}},
        {"a failed connection reaches the masks that hold bit 8",
         Notification(kPrinterChangeFailedConnection, {Text(pnfPrinterName, "Remote")}),
         {std::to_string(kModification) + "<-8:Name=Remote;"},
         {}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.What);
        {
            // One watcher serves all the cases, so both records are emptied before each; otherwise
            // a case would see what the one before it left.
            std::lock_guard<std::mutex> guard(lock_);
            seen_.clear();
        }
        log_.Lines().Clear();
        // Called directly, with no thread started: the deliveries and log lines are complete on
        // return and need no waiting.
        watcher_->HandleNotification(c.Notification);
        EXPECT_EQ(c.Expected, Seen());
        EXPECT_EQ(c.Log, log_.Lines().Get());
    }
}

TEST_F(PrintersWatcherSourceTest, DevModeOfANamedPrinterWhoseCheckRaisesIsLogged)
{
    // With the entry gone the check raises for this name. It is made once for the name and once
    // for the DEVMODE, and each failure leaves its own line.
    state_->Remote.erase("Remote");
    watcher_->HandleNotification(Notification(kPrinterChangeSet, {Text(pnfPrinterName, "Remote"), DevMode(1, 1)}));
    EXPECT_EQ((std::vector<std::string>{
                  "INFO Printers Watcher: skipping refresh for `Remote` (IsRedirectedPrinter failed: spooler gone)",
                  "INFO Printers Watcher: skipping DEVMODE refresh (IsRedirectedPrinter failed: spooler gone)"}),
              log_.Lines().Get());
    EXPECT_EQ(2u, Seen().size()); // the change itself, no refresh
}

TEST_F(PrintersWatcherSourceTest, TheThreadDeliversFetchedNotificationsAndRefetchesDiscardedData)
{
    watcher_->Start();
    TPrinterNotification lost = Notification(kPrinterChangeSet, {Text(pnfPrinterName, "Stale")});
    // Marks the data as incomplete, so the watcher has to fetch again with refresh set. The name
    // Stale must not reach a subscriber.
    lost.Discarded = true;
    state_->Refreshed = Notification(kPrinterChangeAdd, {Text(pnfPrinterName, "Office")});
    Queue(std::nullopt); // a failed fetch is skipped
    Queue(lost);
    // The refetched addition yields four deliveries: the refresh to masks 7 and the modification
    // mask, then the addition to 7 and 1.
    ASSERT_TRUE(WaitSeen(4));
    EXPECT_EQ((std::vector<std::string>{"7<-2:" + kRefresh, std::to_string(kModification) + "<-2:" + kRefresh,
                                        "7<-1:Name=Office;", "1<-1:Name=Office;"}),
              Seen());
    for (std::thread::id id : threads_) {
        EXPECT_NE(std::this_thread::get_id(), id); // on the watcher's thread
    }
    // The watcher's thread is still running and may use the state, hence the lock. The flags stand
    // for the failed fetch, the discarded one and the refetch.
    std::lock_guard<std::mutex> guard(state_->Lock);
    EXPECT_EQ((std::vector<bool>{false, false, true}), state_->FetchRefresh);
}

TEST_F(PrintersWatcherSourceTest, DestructionWaitsForTheNotificationInProgress)
{
    std::promise<void> entered;
    std::promise<void> release;
    std::atomic<bool> returned{false};
    // Runs on the watcher's thread and holds the delivery open until released. The flag is set
    // only after a further pause, so a destructor that did not wait would return while it is still
    // false.
    watcher_->Subscribe(2, [&](uint32_t, const TExtendedInfoPrinter&, bool) {
        entered.set_value();
        release.get_future().wait();
        std::this_thread::sleep_for(50ms);
        returned = true;
    });
    watcher_->Start();
    // A remote-session printer's setting causes no refresh, so the handler runs exactly once. A
    // second call would throw, because a promise can be set, and its future taken, only once.
    Queue(Notification(kPrinterChangeSet, {Text(pnfPrinterName, "Remote")}));
    entered.get_future().wait();
    // Destruction blocks until the handler ends, so it runs on a thread of its own and leaves this
    // one free to release the handler.
    std::thread destroyer([&] { watcher_.reset(); });
    release.set_value();
    destroyer.join();
    EXPECT_TRUE(returned);
}

TEST(PrintersWatcherTest, ASpoolerThatCannotBeOpenedIsLoggedTwiceAndRefreshesStillCome)
{
    RecordedLog log;
    auto state = std::make_shared<FakeSource::TState>();
    state->OpenFailure = TPrinterChangeSource::TError{1722, "The RPC server is unavailable."};
    {
        TPrintersWatcher watcher(log.Log(), std::make_unique<FakeSource>(state), nullptr);
        std::vector<std::thread::id> calls;
        watcher.Subscribe(2, [&](uint32_t changes, const TExtendedInfoPrinter& info, bool) {
            EXPECT_EQ(kPrinterChangeSet, changes);
            EXPECT_EQ(kPrintersListRefreshed, info.Parameters.Value);
            // The list has no lock; this relies on refreshes being delivered on the thread that
            // asks for them, which the comparison of ids confirms.
            calls.push_back(std::this_thread::get_id());
        });
        watcher.Subscribe(2, [&](uint32_t, const TExtendedInfoPrinter&, bool) { calls.push_back(std::this_thread::get_id()); });
        watcher.Start();
        // Both lines must be in before the refresh, which shows that refreshes still work once the
        // source has failed.
        ASSERT_TRUE(log.Lines().WaitFor(2));
        watcher.RefreshPrinters();
        EXPECT_EQ((std::vector<std::thread::id>(2, std::this_thread::get_id())), calls);
    }
    // Compared after the watcher is gone, so its thread can add nothing more. The vector is built
    // as two copies of the same line.
    EXPECT_EQ((std::vector<std::string>(
                  2, "ERROR In PrintersWatcher OS Error: 1722. Description: The RPC server is unavailable.")),
              log.Lines().Get());

    log.Lines().Clear();
    state = std::make_shared<FakeSource::TState>();
    // Opening succeeds here and watching fails, which is logged once. Error code 0 is still
    // reported, so the code alone does not decide whether there was a failure.
    state->WatchFailure = TPrinterChangeSource::TError{0, "Done."};
    TPrintersWatcher watcher(log.Log(), std::make_unique<FakeSource>(state), nullptr);
    watcher.Start();
    ASSERT_TRUE(log.Lines().WaitFor(1));
    EXPECT_EQ((std::vector<std::string>{"ERROR In PrintersWatcher OS Error: 0. Description: Done."}), log.Lines().Get());
}

TEST(PrintersWatcherTest, DefaultPrinterUpdateRefreshesFirst)
{
    // The source is never started, but it has to be there: without one, a default printer update
    // delivers nothing.
    TPrintersWatcher watcher(nullptr, std::make_unique<FakeSource>(std::make_shared<FakeSource::TState>()), nullptr);
    std::vector<std::string> seen;
    watcher.Subscribe(kModification, [&](uint32_t changes, const TExtendedInfoPrinter& info, bool) {
        seen.push_back(Describe(kModification, changes, info));
    });
    watcher.OnDefaultPrinterUpdate("Office");
    // Both deliveries carry change 2. The refresh comes first, so a subscriber can reread its list
    // before it learns which printer is the default.
    EXPECT_EQ((std::vector<std::string>{std::to_string(kModification) + "<-2:" + kRefresh,
                                        std::to_string(kModification) + "<-2:Name=Office;IsDefault=true;"}),
              seen);
}

TEST(PrintersWatcherTest, DeliversByMaskAndUnsubscribesWholeMasks)
{
    // Without a source Start has nothing to watch, yet subscribing and notifying by hand still
    // work.
    TPrintersWatcher watcher(nullptr, nullptr, nullptr);
    watcher.Start();
    std::vector<std::string> calls;
    auto record = [&calls](const char* who) {
        return [&calls, who](uint32_t changes, const TExtendedInfoPrinter& info, bool last) {
            EXPECT_FALSE(last);
            calls.push_back(std::string(who) + ":" + std::to_string(changes) + ":" + info.Name.Value);
        };
    };
    EXPECT_TRUE(watcher.Subscribe(kPrinterChangeAdd, record("add")));
    EXPECT_TRUE(watcher.Subscribe(kModification, record("other")));
    EXPECT_TRUE(watcher.Subscribe(kPrinterChangeDelete, record("del1")));
    EXPECT_TRUE(watcher.Subscribe(kPrinterChangeDelete, record("del2")));
    TExtendedInfoPrinter info;
    info.Name.SetValue("p");

    watcher.NotifySubscribers(kPrinterChangeAdd, info, false);
    watcher.NotifySubscribers(kPrinterChangeSet, info, false);
    watcher.NotifySubscribers(kPrinterChangeDelete, info, false);
    // The two deletion handlers share a mask and are both called, in the order of subscription.
    EXPECT_EQ((std::vector<std::string>{"add:1:p", "other:2:p", "del1:4:p", "del2:4:p"}), calls);

    calls.clear();
    watcher.Unsubscribe(kPrinterChangeDelete);
    watcher.Unsubscribe(64); // no entry: nothing happens
    // The change is 4 + 1 = 5. The addition handler matches through bit 1 and is given the full 5,
    // not just its own bit. The modification mask has neither bit, and both deletion handlers left
    // with their mask.
    watcher.NotifySubscribers(kPrinterChangeDelete | kPrinterChangeAdd, info, false);
    EXPECT_EQ((std::vector<std::string>{"add:5:p"}), calls);
}

TEST(PrintersWatcherTest, WithoutPlatformChangesRefreshAndDefaultUpdateDeliverNothing)
{
    TPrintersWatcher watcher(nullptr, nullptr, nullptr);
    int any = 0;
    // Has every bit set, so silence here cannot be due to a mask that does not match.
    watcher.Subscribe(0xFFFFFFFFu, [&](uint32_t, const TExtendedInfoPrinter&, bool) { ++any; });
    EXPECT_NO_THROW(watcher.RefreshPrinters());
    watcher.OnDefaultPrinterUpdate("x");
    EXPECT_EQ(0, any);
}

TEST(PrintersWatcherTest, OwnersLeaveOneByOneAndGoneOwnersAreNotCalled)
{
    TPrintersWatcher watcher(nullptr, nullptr, nullptr);
    std::vector<std::string> calls;
    auto first = std::make_shared<int>(1);
    auto second = std::make_shared<int>(2);
    auto third = std::make_shared<int>(3);
    for (auto* owner : {&first, &second, &third}) {
        const int n = **owner;
        // The handler copies the number and does not hold the owner; capturing the shared pointer
        // would keep the owner alive and it would never expire.
        watcher.Subscribe(2, [&calls, n](uint32_t, const TExtendedInfoPrinter&, bool) { calls.push_back(std::to_string(n)); },
                          std::weak_ptr<void>(*owner));
    }
    // The first leaves from its destructor (its owner already expired).
    std::weak_ptr<void> firstOwner = first;
    first.reset();
    // The weak pointer has already expired, as it has when an owner leaves from its destructor,
    // and is still accepted. The second owner's entry under the same mask stays.
    watcher.Unsubscribe(2, firstOwner);
    third.reset(); // never left: skipped
    watcher.NotifySubscribers(2, TExtendedInfoPrinter{}, false);
    EXPECT_EQ((std::vector<std::string>{"2"}), calls);
}

TEST(PrintersWatcherTest, HandlerMayUnsubscribeDuringItsDelivery)
{
    TPrintersWatcher watcher(nullptr, nullptr, nullptr);
    int calls = 0;
    watcher.Subscribe(2, [&](uint32_t, const TExtendedInfoPrinter&, bool) {
        ++calls;
        // Leaving from inside the delivery must neither deadlock nor disturb the call in progress.
        // The second notification then finds no entry, so the count stays at 1.
        watcher.Unsubscribe(2);
    });
    watcher.NotifySubscribers(2, TExtendedInfoPrinter{}, false);
    watcher.NotifySubscribers(2, TExtendedInfoPrinter{}, false);
    EXPECT_EQ(1, calls);
}

// Deliveries run on the watcher's thread and on the main thread at once: a
// handler leaving from its own delivery must not wait for the other thread's,
// while a removal from outside waits for a delivery to that handler.
TEST(PrintersWatcherTest, RemovalWaitsOnlyForDeliveriesToTheRemovedHandlerOnOtherThreads)
{
    TPrintersWatcher watcher(nullptr, nullptr, nullptr);
    std::promise<void> busyEntered;
    std::promise<void> releaseBusy;
    std::shared_future<void> released = releaseBusy.get_future().share();
    std::atomic<bool> busyDone{false};
    auto owner = std::make_shared<int>(0);
    // Subscribed with an owner so that it can be removed by owner later. It stays inside its
    // delivery until released, then pauses before setting the flag, so a removal that returned too
    // early would be noticed.
    watcher.Subscribe(1, [&](uint32_t, const TExtendedInfoPrinter&, bool) {
        busyEntered.set_value();
        released.wait();
        std::this_thread::sleep_for(50ms);
        busyDone = true;
    }, owner);

    std::thread other;
    int selfCalls = 0;
    watcher.Subscribe(2, [&](uint32_t, const TExtendedInfoPrinter&, bool) {
        ++selfCalls;
        // Another thread starts delivering while this delivery runs ...
        other = std::thread([&] { watcher.NotifySubscribers(1, TExtendedInfoPrinter{}, false); });
        // Makes sure that the other delivery really is in progress before this handler leaves;
        // otherwise there would be nothing to wait for wrongly.
        busyEntered.get_future().wait();
        // ... and leaving from inside this one does not wait for it.
        watcher.Unsubscribe(2);
    });
    watcher.NotifySubscribers(2, TExtendedInfoPrinter{}, false);
    EXPECT_EQ(1, selfCalls);
    // The busy handler has not been released yet. Had the removal above waited for it, the test
    // would have hung there.
    EXPECT_FALSE(busyDone);

    // The release comes from another thread because the removal below blocks this one. The delay
    // gives that removal time to start waiting first.
    std::thread release([&] {
        std::this_thread::sleep_for(50ms);
        releaseBusy.set_value();
    });
    watcher.Unsubscribe(1, owner);
    EXPECT_TRUE(busyDone); // the removal returned after the delivery to it
    release.join();
    // The joins come before the promises, the flag and the watcher go out of scope, as both
    // threads use them by reference.
    other.join();
}

TEST(DefaultPrinterWatcherTest, NameIsTheTrimmedTextBeforeTheFirstComma)
{
    // A comma in first position does not count as a separator, so that text comes back whole,
    // while a blank before the comma gives an empty name after trimming. Tabs are trimmed like
    // spaces, and text without a comma is the name itself. UTF-8 bytes pass through unchanged; the
    // literals are split before the 5 because a hex escape would otherwise take it in as another
    // digit.
    const std::pair<const char*, const char*> cases[] = {
        {"Office Laser,winspool,Ne01:", "Office Laser"},
        {"  Office Laser \t,winspool", "Office Laser"},
        {",winspool,Ne01:", ",winspool,Ne01:"},
        {" ,winspool", ""},
        {"\t,winspool", ""},
        {"Solo", "Solo"},
        {"", ""},
        {"Caf\xc3\xa9 \xe2\x84\x96" "5,winspool", "Caf\xc3\xa9 \xe2\x84\x96" "5"},
    };
    for (const auto& [device, name] : cases) {
        EXPECT_EQ(name, DefaultPrinterFromDevice(device)) << device;
    }
}

} // namespace
} // namespace orvn
