#include "printing/PrintJobsWatcher.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include <cups/cups.h>
#include <gtest/gtest.h>

#include "tests/printing/CupsTest.h"
#include "tests/support/HttpTestServer.h"
#include "tests/support/TestEnv.h"

// The IPP requests of this process, counted on their way to libcups: the
// Get-Job-Attributes of each job id and the Get-Notifications pulls.
namespace {
// Guards both counters below: the watcher's thread and the test thread can send requests at the
// same time.
std::mutex g_requestsLock;
std::map<int, int> g_jobQueries;
int g_pulls = 0;
} // namespace

// A definition in the test program is found before the one in the shared library, so calls from
// the watcher land here. The signature has to match the one in cups.h exactly.
extern "C" ipp_t* cupsDoRequest(http_t* http, ipp_t* request, const char* resource)
{
    using TReal = ipp_t* (*)(http_t*, ipp_t*, const char*);
    // RTLD_NEXT skips this definition and finds the next one, which is the one in libcups; a plain
    // lookup would find this function again and recurse. The static is initialised once, even with
    // two threads calling.
    static const auto real = reinterpret_cast<TReal>(dlsym(RTLD_NEXT, "cupsDoRequest"));
    {
        // The lock covers only the counting. Held across the real request, it would make one
        // thread's slow server call block the other's.
        std::lock_guard<std::mutex> guard(g_requestsLock);
        if (ippGetOperation(request) == IPP_OP_GET_JOB_ATTRIBUTES) {
            // A request without an integer job-id is passed on uncounted.
            if (ipp_attribute_t* id = ippFindAttribute(request, "job-id", IPP_TAG_INTEGER))
                ++g_jobQueries[ippGetInteger(id, 0)];
        } else if (ippGetOperation(request) == IPP_OP_GET_NOTIFICATIONS) {
            ++g_pulls;
        }
    }
    // cupsDoRequest frees the request it is given, so the operation and the job id must be read
    // before this call.
    return real(http, request, resource);
}

namespace orvn {
namespace {

using namespace std::chrono_literals;

// Answers 0 for an id that was never asked about, because operator[] inserts a zero entry. Counts
// run on for the whole process and are not reset between tests.
int JobQueries(int id)
{
    std::lock_guard<std::mutex> guard(g_requestsLock);
    return g_jobQueries[id];
}

// The pause after each query of a job: 20 ms, and a sixteenth of the job's
// age on top, never above the interval nor below a millisecond.
TEST(PrintJobsWatcherTest, TheQueryPauseGrowsWithTheJobsAge)
{
    struct Row {
        std::chrono::milliseconds Age, Interval, Pause;
    };
    const Row rows[] = {{0ms, 1000ms, 20ms},      {160ms, 1000ms, 30ms},   {1600ms, 1000ms, 120ms},
                        {7680ms, 1000ms, 500ms},  {15680ms, 1000ms, 1000ms}, {60s, 1000ms, 1000ms},
                        {1600ms, 50ms, 50ms},     {0ms, 0ms, 1ms},         {3200ms, 30s, 220ms}};
    for (const Row& r : rows)
        EXPECT_EQ(r.Pause, TPrintJobsWatcher::QueryPause(r.Age, r.Interval))
            << "age " << r.Age.count() << " ms, interval " << r.Interval.count() << " ms";
}

TEST(PrintJobsWatcherTest, StateNamesFinalStatesAndPrinterNames)
{
    // 2 and 10 lie just outside the known range 3 to 9, and -1 checks a negative value; all three
    // must give "unknown".
    const std::pair<int, const char*> names[] = {{3, "pending"},   {4, "pending-held"}, {5, "processing"},
                                                 {6, "processing-stopped"}, {7, "canceled"}, {8, "aborted"},
                                                 {9, "completed"}, {2, "unknown"},  {10, "unknown"}, {-1, "unknown"}};
    for (const auto& [state, name] : names) {
        EXPECT_EQ(name, GetJobStateDescription(state)) << state;
        // States 6 to 9 count as final, so processing-stopped ends a watch too. The cast turns -1
        // into 4294967295, which must not be taken for a final state.
        EXPECT_EQ(state >= 6 && state <= 9, IsFinalJobState(static_cast<uint32_t>(state))) << state;
    }
    EXPECT_EQ("office", PrinterNameFromJobUri("ipp://localhost/printers/office"));
    EXPECT_EQ("office", PrinterNameFromJobUri("IPP://LocalHost/Printers/office"));
    EXPECT_EQ("ipp://localhost:631/printers/office", PrinterNameFromJobUri("ipp://localhost:631/printers/office"));
    EXPECT_EQ("ipp://printhost/printers/office", PrinterNameFromJobUri("ipp://printhost/printers/office"));
}

// What a subscriber received, for waiting on it from the test thread.
struct Recorder {
    struct Delivery {
        uint32_t JobId;
        TPrintJobStatus Status;
        bool Final;
    };
    // Guards Deliveries, which the watcher's thread appends to while the test thread reads.
    std::mutex Mutex;
    std::condition_variable Changed;
    std::vector<Delivery> Deliveries;

    // The callback keeps a bare pointer to this Recorder, so the Recorder has to outlive the last
    // delivery made to it.
    TPrintJobUpdateEvent Handler()
    {
        return [this](uint32_t jobId, const TPrintJobStatus& status, bool final) {
            std::lock_guard<std::mutex> lock(Mutex);
            Deliveries.push_back({jobId, status, final});
            Changed.notify_all();
        };
    }
    // The predicate is tested before the first wait, so a delivery that came earlier is not
    // missed. It runs with Mutex held and must not call Copy, which would lock the same mutex
    // again. On a timeout the result is the predicate's last answer.
    bool WaitFor(const std::function<bool(const std::vector<Delivery>&)>& done, std::chrono::milliseconds timeout = 30s)
    {
        std::unique_lock<std::mutex> lock(Mutex);
        return Changed.wait_for(lock, timeout, [&] { return done(Deliveries); });
    }
    bool WaitFinal(std::chrono::milliseconds timeout = 30s)
    {
        return WaitFor([](const std::vector<Delivery>& d) { return !d.empty() && d.back().Final; }, timeout);
    }
    // Hands out a copy, so that a test can walk through the list while deliveries go on.
    std::vector<Delivery> Copy()
    {
        std::lock_guard<std::mutex> lock(Mutex);
        return Deliveries;
    }
};

// Spools a few raw bytes to queue; answers the CUPS job id.
int SubmitJob(const std::string& queue, bool hold = false)
{
    // The file has to exist only until cupsPrintFile2 returns, as that call sends its contents to
    // the server.
    test::TempDir dir;
    std::string file = dir.Str() + "/job.raw";
    test::WriteFile(file, "orvane test job\n");
    cups_option_t* options = nullptr;
    int count = cupsAddOption("raw", "", 0, &options);
    if (hold) {
        // cupsAddOption returns the new number of options, which has to be carried on to the print
        // call and to cupsFreeOptions. The hold keeps the job in state 4 until the test cancels
        // it.
        count = cupsAddOption("job-hold-until", "indefinite", count, &options);
    }
    int id = cupsPrintFile2(CUPS_HTTP_DEFAULT, queue.c_str(), file.c_str(), "orvane watcher test", count, options);
    cupsFreeOptions(count, options);
    // A fatal ASSERT cannot be used in a function that returns a value, so callers check the id
    // themselves before they go on.
    EXPECT_GT(id, 0) << "CUPS refused the job: " << cupsLastErrorString();
    return id;
}

class PrintJobsWatcherCupsTest : public ::testing::Test {
protected:
    void SetUp() override { ORVN_REQUIRE_CUPS(); }
    test::TempHome home_;
};

TEST_F(PrintJobsWatcherCupsTest, FollowsAJobToItsFinalState)
{
    struct Case {
        const char* Queue;
        uint32_t FinalState;
        const char* Description;
    };
    // One queue for each way a job can end, so that 9, 7 and 8 are all seen as final states coming
    // from the server.
    const Case cases[] = {
        {"orvn-job-ok", 9, "completed"},
        {"orvn-job-cancel", 7, "canceled"},
        {"orvn-job-abort", 8, "aborted"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Queue);
        auto watcher = std::make_shared<TPrintJobsWatcher>(nullptr);
        watcher->SetPollInterval(200ms);
        watcher->Start();
        int id = SubmitJob(c.Queue);
        ASSERT_GT(id, 0);
        Recorder recorder;
        watcher->Subscribe(static_cast<uint32_t>(id), recorder.Handler());
        ASSERT_TRUE(recorder.WaitFinal());
        // 600 ms is three poll intervals of 200 ms, enough for a watcher that went on polling to
        // show itself.
        std::this_thread::sleep_for(600ms); // nothing may follow the final delivery
        std::vector<Recorder::Delivery> got = recorder.Copy();
        ASSERT_FALSE(got.empty());
        EXPECT_FALSE(watcher->IsSubscribed(static_cast<uint32_t>(id)));
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(static_cast<uint32_t>(id), got[i].JobId);
            // Exactly the last delivery carries the final flag: with three deliveries, only i = 2
            // satisfies i + 1 == 3.
            EXPECT_EQ(i + 1 == got.size(), got[i].Final);
            if (i > 0) {
                EXPECT_FALSE(got[i].Status == got[i - 1].Status) << "an unchanged status was sent again";
            }
        }
        const TPrintJobStatus& last = got.back().Status;
        EXPECT_EQ(c.FinalState, last.State->GetValue());
        EXPECT_EQ(c.Description, last.StateDescription->GetValue());
        EXPECT_EQ("orvane watcher test", last.DocumentName->GetValue());
        EXPECT_NE(std::string::npos, last.PrinterName->GetValue().find(c.Queue));
        EXPECT_EQ(cupsUser(), last.UserName->GetValue());
        EXPECT_TRUE(last.DateCreation->HasValue);
        EXPECT_TRUE(last.DateCompleted->HasValue);
        EXPECT_GE(last.DateCreation->Value.Year, 2024);
        TJSONObject json = TPrintJobStatusToJSON(last);
        std::vector<std::string> keys;
        for (auto it = json.begin(); it != json.end(); ++it) {
            keys.push_back(it.key());
        }
        // The keys are compared in iteration order, so a changed order fails as well as a missing
        // key. The document, printer and user names checked above are part of the status but have
        // no key in the JSON.
        EXPECT_EQ((std::vector<std::string>{"id", "state", "state-description", "completed-pages", "date-completed",
                                            "date-creation", "date-processing", "total-pages", "priority"}),
                  keys);
        // A value that is not known stays in the object as null; the key is not dropped.
        EXPECT_TRUE(json["priority"].is_null());
        EXPECT_EQ('Z', json["date-creation"].get<std::string>().back());
    }
}

TEST_F(PrintJobsWatcherCupsTest, UnchangedStatusIsSentOnceAndBothHandlersGetIt)
{
    auto watcher = std::make_shared<TPrintJobsWatcher>(nullptr);
    watcher->SetPollInterval(100ms);
    watcher->Start();
    // A held job does not change by itself, so any second delivery before the cancel would be a
    // repeat of the same status.
    int id = SubmitJob("orvn-job-ok", true);
    ASSERT_GT(id, 0);
    Recorder first, second;
    watcher->Subscribe(static_cast<uint32_t>(id), first.Handler());
    watcher->Subscribe(static_cast<uint32_t>(id), second.Handler());
    ASSERT_TRUE(first.WaitFor([](const auto& d) { return !d.empty(); }));
    std::this_thread::sleep_for(1500ms); // many polls of a held job
    ASSERT_EQ(1u, first.Copy().size());
    EXPECT_EQ(4u, first.Copy()[0].Status.State->GetValue());
    EXPECT_FALSE(first.Copy()[0].Final);
    EXPECT_TRUE(second.WaitFor([](const auto& d) { return d.size() == 1; }));

    // The last argument, 0, cancels the job without purging it, so its record stays on the server
    // and the watcher can still read state 7.
    ASSERT_EQ(1, cupsCancelJob2(CUPS_HTTP_DEFAULT, nullptr, id, 0) == IPP_STATUS_OK ? 1 : 0) << cupsLastErrorString();
    ASSERT_TRUE(first.WaitFinal());
    ASSERT_TRUE(second.WaitFinal());
    EXPECT_EQ(7u, first.Copy().back().Status.State->GetValue());
    // One delivery for the held state and one for the cancelled state; the second subscriber gets
    // the same sequence as the first.
    EXPECT_EQ(2u, second.Copy().size());
}

TEST_F(PrintJobsWatcherCupsTest, UnsubscribeDropsEveryHandlerOfTheJob)
{
    auto watcher = std::make_shared<TPrintJobsWatcher>(nullptr);
    watcher->SetPollInterval(100ms);
    watcher->Start();
    int id = SubmitJob("orvn-job-ok", true);
    ASSERT_GT(id, 0);
    Recorder a, b;
    watcher->Subscribe(static_cast<uint32_t>(id), a.Handler());
    watcher->Subscribe(static_cast<uint32_t>(id), b.Handler());
    ASSERT_TRUE(a.WaitFor([](const auto& d) { return !d.empty(); }));
    ASSERT_TRUE(b.WaitFor([](const auto& d) { return !d.empty(); }));
    // One call with the job id removes both subscriptions; there is no way here to drop only one
    // of them.
    watcher->Unsubscribe(id);
    watcher->Unsubscribe(123456789); // not subscribed: nothing
    EXPECT_FALSE(watcher->IsSubscribed(static_cast<uint32_t>(id)));
    cupsCancelJob2(CUPS_HTTP_DEFAULT, nullptr, id, 0);
    // Six poll intervals after the cancel. Both counts must still be 1, the held status, although
    // the job has changed in the meantime.
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(1u, a.Copy().size());
    EXPECT_EQ(1u, b.Copy().size());
}

TEST_F(PrintJobsWatcherCupsTest, AJobCupsDoesNotKnowEndsAfterABound)
{
    auto watcher = std::make_shared<TPrintJobsWatcher>(nullptr);
    watcher->SetPollInterval(100ms);
    // Three misses at 100 ms apart span two pauses, about 200 ms, which is where the lower limit
    // of 180 ms below comes from, with a little slack.
    watcher->SetMissingJobLimit(3);
    watcher->Start();
    Recorder recorder;
    // Taken before Subscribe, so the measured time cannot come out shorter than the watch itself.
    const auto subscribed = std::chrono::steady_clock::now();
    watcher->Subscribe(987654321u, recorder.Handler());
    ASSERT_TRUE(recorder.WaitFinal());
    // The bound counts poll intervals, not the quick queries of a young job.
    EXPECT_GE(std::chrono::steady_clock::now() - subscribed, 180ms);
    std::vector<Recorder::Delivery> got = recorder.Copy();
    ASSERT_EQ(1u, got.size());
    // The closing status of an unknown job still names the id that was subscribed; its state has
    // no value and its description reads "unknown".
    EXPECT_EQ(987654321u, got[0].Status.Id->GetValue());
    EXPECT_FALSE(got[0].Status.State->HasValue);
    EXPECT_EQ(R"({"id":987654321,"state":null,"state-description":"unknown","completed-pages":null,)"
              R"("date-completed":null,"date-creation":null,"date-processing":null,"total-pages":null,"priority":null})",
              JSONToText(TPrintJobStatusToJSON(got[0].Status)));
    // The subscription ends right after the final delivery returns.
    for (int i = 0; i < 100 && watcher->IsSubscribed(987654321u); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(watcher->IsSubscribed(987654321u));
}

// A new job is asked about at once, not when the watcher's current pause ends,
// and its changes reach the handler soon while it is young.
TEST_F(PrintJobsWatcherCupsTest, ANewJobIsQueriedAtOnceAndOftenWhileYoung)
{
    auto watcher = std::make_shared<TPrintJobsWatcher>(nullptr);
    // A pause far longer than the bounds below: what arrives within them did
    // not wait for it.
    watcher->SetPollInterval(30s);
    watcher->Start();
    const int id = SubmitJob("orvn-job-ok", true);
    ASSERT_GT(id, 0);
    std::this_thread::sleep_for(200ms); // the watcher now waits in its pause
    Recorder recorder;
    auto subscribed = std::chrono::steady_clock::now();
    watcher->Subscribe(static_cast<uint32_t>(id), recorder.Handler());
    ASSERT_TRUE(recorder.WaitFor([](const auto& d) { return !d.empty(); }));
    EXPECT_LT(std::chrono::steady_clock::now() - subscribed, 10s) << "the first status waited for the pause";
    EXPECT_EQ(4u, recorder.Copy().front().Status.State->GetValue()); // pending-held

    cupsCancelJob2(CUPS_HTTP_DEFAULT, nullptr, id, 0);
    const auto cancelled = std::chrono::steady_clock::now();
    ASSERT_TRUE(recorder.WaitFinal());
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled, 10s) << "a young job's end waited a whole pause";
    EXPECT_EQ(7u, recorder.Copy().back().Status.State->GetValue());
}

// Where the server sends job events, watched jobs are not asked about again
// and again: one pull for all of them says when one changed, and that one is
// asked about at once.
TEST_F(PrintJobsWatcherCupsTest, JobsWithServerEventsAreAskedAboutWhenTheyChange)
{
    auto watcher = std::make_shared<TPrintJobsWatcher>(nullptr);
    watcher->Start();
    const int first = SubmitJob("orvn-job-ok", true);
    const int second = SubmitJob("orvn-job-ok", true);
    ASSERT_GT(first, 0);
    ASSERT_GT(second, 0);
    Recorder a;
    Recorder b;
    watcher->Subscribe(static_cast<uint32_t>(first), a.Handler());
    watcher->Subscribe(static_cast<uint32_t>(second), b.Handler());
    ASSERT_TRUE(a.WaitFor([](const auto& d) { return !d.empty(); }));
    ASSERT_TRUE(b.WaitFor([](const auto& d) { return !d.empty(); }));
    // The pull counter is shared by the whole process, so only its growth from this point on says
    // anything about this watcher.
    int pullsBefore = 0;
    {
        std::lock_guard<std::mutex> guard(g_requestsLock);
        pullsBefore = g_pulls;
    }
    // The limit of 5 also covers the queries made when the jobs were first subscribed, since
    // JobQueries counts those as well.
    std::this_thread::sleep_for(1500ms);
    // Young jobs without events would have been asked about dozens of times.
    EXPECT_LE(JobQueries(first), 5);
    EXPECT_LE(JobQueries(second), 5);
    {
        std::lock_guard<std::mutex> guard(g_requestsLock);
        // Without this check a watcher that had simply stopped working would also pass the two
        // limits above.
        EXPECT_GT(g_pulls, pullsBefore);
    }

    cupsCancelJob2(CUPS_HTTP_DEFAULT, nullptr, first, 0);
    const auto cancelled = std::chrono::steady_clock::now();
    ASSERT_TRUE(a.WaitFinal());
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled, 600ms) << "the change waited for the regular query";
    // An event for one job must not lead to a delivery for the other, which is still held and
    // keeps its single status.
    EXPECT_EQ(1u, b.Copy().size()) << "the other job has not changed";
    cupsCancelJob2(CUPS_HTTP_DEFAULT, nullptr, second, 0);
    EXPECT_TRUE(b.WaitFinal());
}

TEST_F(PrintJobsWatcherCupsTest, UnsubscribeWaitsForADeliveryInProgress)
{
    auto watcher = std::make_shared<TPrintJobsWatcher>(nullptr);
    watcher->SetPollInterval(100ms);
    watcher->Start();
    int id = SubmitJob("orvn-job-ok", true);
    ASSERT_GT(id, 0);
    // Both flags are written on the watcher's thread and read on the test thread, hence the
    // atomics.
    std::atomic<bool> inside{false};
    std::atomic<bool> done{false};
    watcher->Subscribe(static_cast<uint32_t>(id), [&](uint32_t, const TPrintJobStatus&, bool) {
        inside = true;
        // Keeps the delivery running long enough for the test to catch it: the loop below looks
        // every 5 ms, so Unsubscribe is called with most of the 500 ms still to go. done is set
        // only after the sleep, so it proves that Unsubscribe waited.
        std::this_thread::sleep_for(500ms);
        done = true;
    });
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!inside && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(inside);
    watcher->Unsubscribe(id);
    EXPECT_TRUE(done) << "Unsubscribe returned while the delivery still ran";
    cupsCancelJob2(CUPS_HTTP_DEFAULT, nullptr, id, 0);
}

TEST_F(PrintJobsWatcherCupsTest, HandlerMayEndItsOwnWatchAndGoneOwnersAreNotCalled)
{
    auto watcher = std::make_shared<TPrintJobsWatcher>(nullptr);
    watcher->SetPollInterval(100ms);
    watcher->Start();
    int id = SubmitJob("orvn-job-ok", true);
    ASSERT_GT(id, 0);

    // A subscriber that is gone before the first delivery is never called.
    auto owner = std::make_shared<int>(1);
    std::atomic<int> goneCalls{0};
    // The third argument ties the subscription to an owner through a weak pointer, which does not
    // keep the owner alive.
    watcher->Subscribe(static_cast<uint32_t>(id), [&](uint32_t, const TPrintJobStatus&, bool) { ++goneCalls; },
                       std::weak_ptr<void>(owner));
    // Drops the last strong reference, so the weak pointer has expired and goneCalls must stay at
    // 0.
    owner.reset();

    // A subscriber that unsubscribes from inside its delivery does not hang the watcher.
    std::atomic<int> calls{0};
    watcher->Subscribe(static_cast<uint32_t>(id), [&](uint32_t job, const TPrintJobStatus&, bool) {
        ++calls;
        // Called on the delivering thread, where waiting for the delivery in progress would mean
        // waiting for itself. It ends the whole job's watch, so calls stops at 1.
        watcher->Unsubscribe(static_cast<int32_t>(job));
    });
    auto deadline = std::chrono::steady_clock::now() + 30s;
    // Waits for the subscription to go, not for calls to rise, because the count goes up before
    // Unsubscribe has run. The deadline turns a hang into a failed check.
    while (watcher->IsSubscribed(static_cast<uint32_t>(id)) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_FALSE(watcher->IsSubscribed(static_cast<uint32_t>(id)));
    EXPECT_EQ(1, calls.load());
    EXPECT_EQ(0, goneCalls.load());
    cupsCancelJob2(CUPS_HTTP_DEFAULT, nullptr, id, 0);
}

// A loopback TCP relay to the real cupsd that can be started late, so that the
// watcher first finds no server and later does.
class LateRelay {
public:
    LateRelay()
    {
        port_ = test::DeadPort(); // nothing listens there until Open
        std::string server = std::getenv("CUPS_SERVER");
        target_ = static_cast<uint16_t>(std::stoi(server.substr(server.rfind(':') + 1)));
    }
    ~LateRelay()
    {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        if (listener_ >= 0) {
            close(listener_);
        }
    }
    uint16_t Port() const { return port_; }
    void Open()
    {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port_);
        ASSERT_EQ(0, bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
        ASSERT_EQ(0, listen(listener_, 8));
        thread_ = std::thread([this] { Serve(); });
    }

private:
    // Accepts until stop_ is set and gives each connection a thread of its own, so that one client
    // can hold several connections at once.
    void Serve()
    {
        std::vector<std::thread> pumps;
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            // Covers both a timeout and an error; either way the loop goes back to look at stop_.
            if (poll(&p, 1, 50) <= 0) {
                continue;
            }
            int client = accept(listener_, nullptr, nullptr);
            if (client < 0) {
                continue;
            }
            pumps.emplace_back([this, client] { Pump(client); });
        }
        // Every pump uses members of this object, so they are all joined before Serve ends and the
        // destructor can go on.
        for (std::thread& t : pumps) {
            t.join();
        }
    }
    // Copies bytes in both directions between one client and the server until either side closes
    // or stop_ is set. It owns the client socket and closes it on every path, also when the server
    // cannot be reached.
    void Pump(int client)
    {
        int server = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(target_);
        if (connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
            char buffer[16384];
            pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
            while (!stop_) {
                if (poll(fds, 2, 50) <= 0) {
                    continue;
                }
                bool closed = false;
                for (int i = 0; i < 2; ++i) {
                    // A hangup or error is handled like readable data: the read then returns 0 or
                    // -1 and marks the connection as closed.
                    if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
                        ssize_t n = read(fds[i].fd, buffer, sizeof(buffer));
                        // 1 - i is the other end: 0 sends to 1 and 1 to 0. An incomplete send
                        // counts as closed. MSG_NOSIGNAL turns a write to a closed peer into an
                        // error, where SIGPIPE would end the test process.
                        if (n <= 0 || send(fds[1 - i].fd, buffer, static_cast<size_t>(n), MSG_NOSIGNAL) != n) {
                            closed = true;
                        }
                    }
                }
                if (closed) {
                    break;
                }
            }
        }
        close(server);
        close(client);
    }

    uint16_t port_ = 0;
    uint16_t target_ = 0;
    int listener_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST_F(PrintJobsWatcherCupsTest, ConnectionFailureIsRetriedNextCycle)
{
    // Submitted while CUPS_SERVER still names the real server; through the closed relay port the
    // job could not be spooled.
    int id = SubmitJob("orvn-job-ok", true);
    ASSERT_GT(id, 0);
    LateRelay relay;
    std::string server = std::getenv("CUPS_SERVER");
    // The watcher's thread takes the server name when it starts.
    setenv("CUPS_SERVER", ("127.0.0.1:" + std::to_string(relay.Port())).c_str(), 1);
    auto watcher = std::make_shared<TPrintJobsWatcher>(nullptr);
    watcher->SetPollInterval(100ms);
    Recorder recorder;
    watcher->Subscribe(static_cast<uint32_t>(id), recorder.Handler());
    watcher->Start();
    std::this_thread::sleep_for(500ms); // several cycles without a server
    // Put back only after the pause, when the watcher's thread has already taken the relay's
    // address. The cancel below and later tests need the real one.
    setenv("CUPS_SERVER", server.c_str(), 1);
    // A server that cannot be reached is not the same as an unknown job: the failed cycles must
    // not produce a final status or end the watch.
    EXPECT_TRUE(recorder.Copy().empty());
    relay.Open();
    EXPECT_TRUE(recorder.WaitFor([](const auto& d) { return !d.empty(); }))
        << "the watcher gave up after the connection failure";
    EXPECT_TRUE(watcher->IsSubscribed(static_cast<uint32_t>(id)));
    cupsCancelJob2(CUPS_HTTP_DEFAULT, nullptr, id, 0);
    EXPECT_TRUE(recorder.WaitFinal());
    // Lets go of the watcher while recorder still exists. By scope order recorder would be
    // destroyed first, and the handler holds a pointer to it.
    watcher.reset();
}

} // namespace
} // namespace orvn
