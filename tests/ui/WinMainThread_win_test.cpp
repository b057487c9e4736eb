// The main thread over the Win32 message loop, under Wine.
#include "ui/win/WinMainThread.h"

#include <functional>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ui/UnhandledFailure.h"

using namespace orvn;
using namespace std::chrono;

namespace {

// main_ is created on the thread that runs the test, which makes that thread the main one. Run,
// WaitFor and ProcessPending are then called from the test body to serve the queue.
class WinMainThreadTest : public ::testing::Test {
protected:
    void SetUp() override { SetMainThread(&main_); }
    void TearDown() override
    {
        SetMainThread(nullptr);
        SetUnhandledFailureHandler(nullptr);
    }
    WinMainThread main_;
};

TEST_F(WinMainThreadTest, PostedCallsRunInOrderOnTheMainThreadFromAnyThread)
{
    std::vector<int> order;
    std::atomic<bool> allOnMain{true};
    auto record = [&](int n) {
        // n is copied because record returns before the call runs; the rest is captured by
        // reference and lives until the end of the test. order needs no lock, since the calls run
        // one at a time on the main thread.
        return [&, n] {
            allOnMain = allOnMain && main_.IsMainThread();
            order.push_back(n);
        };
    };
    // Queued before the worker exists, so 1 must come first and 2 to 200 follow in posting order.
    main_.Post(record(1));
    std::thread worker([&] {
        EXPECT_FALSE(main_.IsMainThread());
        for (int n = 2; n <= 200; ++n)
            main_.Post(record(n));
        // Quit is posted behind the numbered calls, so the loop ends only after they have run, and
        // Run returns the 7.
        main_.Post([&] { main_.Quit(7); });
    });
    EXPECT_EQ(7, main_.Run());
    worker.join();
    ASSERT_EQ(200u, order.size());
    for (int n = 1; n <= 200; ++n)
        EXPECT_EQ(n, order[static_cast<size_t>(n - 1)]);
    EXPECT_TRUE(allOnMain);
}

TEST_F(WinMainThreadTest, InvokeWaitsForTheMainThreadAndBringsBackItsFailure)
{
    std::string seen;
    bool inlineOnMain = false;
    // Runs before any loop does: on the main thread Invoke has to call directly, as waiting for
    // the queue would mean waiting for itself.
    main_.Invoke([&] { inlineOnMain = main_.IsMainThread(); });
    EXPECT_TRUE(inlineOnMain);

    std::thread worker([&] {
        bool ranOnMain = false;
        main_.Invoke([&] { ranOnMain = main_.IsMainThread(); });
        EXPECT_TRUE(ranOnMain);
        try {
            // Thrown on the main thread and caught here on the worker, with type and text kept;
            // the main loop must survive it to serve the Quit below.
            main_.Invoke([] { throw std::runtime_error("refused on main"); });
            seen = "no failure";
        } catch (const std::runtime_error& e) {
            seen = e.what();
        }
        main_.Quit(0);
    });
    main_.Run();
    worker.join();
    EXPECT_EQ("refused on main", seen);
}

TEST_F(WinMainThreadTest, DelayedCallsRunWhenDueFromEitherThread)
{
    const auto start = steady_clock::now();
    std::vector<std::pair<int, milliseconds>> fired;
    auto at = [&](int n) {
        return [&, n] {
            EXPECT_TRUE(main_.IsMainThread());
            fired.push_back({n, duration_cast<milliseconds>(steady_clock::now() - start)});
            if (fired.size() == 4)
                main_.Quit(0);
        };
    };
    main_.PostDelayed(300, at(300));
    // A negative delay counts as due at once. The calls must fire by due time (0, 60, 150, 300),
    // not in the order they were posted.
    main_.PostDelayed(-5, at(0));
    std::thread worker([&] {
        main_.PostDelayed(150, at(150));
        main_.PostDelayed(60, at(60));
    });
    // The worker can be joined before the loop runs because PostDelayed, unlike Invoke, does not
    // wait for the main thread.
    worker.join();
    main_.Run();
    ASSERT_EQ(4u, fired.size());
    EXPECT_EQ(0, fired[0].first);
    EXPECT_EQ(60, fired[1].first);
    EXPECT_EQ(150, fired[2].first);
    EXPECT_EQ(300, fired[3].first);
    // Never early (timers tick in steps of about 10 ms).
    for (size_t i = 1; i < fired.size(); ++i)
        EXPECT_GE(fired[i].second.count(), fired[i].first - 16) << fired[i].first;
}

TEST_F(WinMainThreadTest, AModalMessageBoxKeepsRunningOtherThreadsHandOffs)
{
    // Wine's ntdll exports wine_get_version and the one of Windows does not, so a found address
    // means Wine.
    if (GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version"))
        GTEST_SKIP() << "Wine's message box at times never enters its loop on a loaded machine (the test then hangs): "
                        "this one runs on real Windows";
    const std::wstring title = L"Orvane modal wait test";
    std::atomic<bool> invoked{false};
    std::atomic<bool> boxOpen{false};
    std::function<void()> closer;
    int closeTries = 0;
    std::thread worker([&] {
        // Waits on the main thread while it sits in the message box's own loop.
        main_.Invoke([&] {
            invoked = true;
            boxOpen = FindWindowW(nullptr, title.c_str()) != nullptr;
        });
        // Pressed once the box is there (a loaded machine may show it late).
        closer = [&] {
            if (HWND box = FindWindowW(nullptr, title.c_str()))
                PostMessageW(box, WM_COMMAND, IDOK, 0);
            else if (++closeTries < 1000)
                main_.PostDelayed(20, closer);
        };
        main_.PostDelayed(20, closer);
    });
    const auto start = steady_clock::now();
    const int pressed = MessageBoxW(nullptr, L"Waiting for a hand-off", title.c_str(), MB_OK);
    worker.join();
    EXPECT_EQ(IDOK, pressed);
    EXPECT_TRUE(invoked);
    EXPECT_TRUE(boxOpen) << "the hand-off ran while the box was open";
    EXPECT_LT(steady_clock::now() - start, seconds(20));
}

TEST_F(WinMainThreadTest, WaitForRunsQueuedCallsAndAPostingCallDoesNotHoldProcessPending)
{
    std::atomic<bool> done{false};
    std::thread worker([&] { main_.Invoke([&] { done = true; }); });
    // The worker is stuck in Invoke until this thread serves the queue, so the wait has to do that
    // itself.
    EXPECT_TRUE(main_.WaitFor([&] { return done.load(); }, seconds(10)));
    worker.join();

    // A call that posts itself again would keep a "run everything" loop busy forever.
    int runs = 0;
    std::function<void()> again = [&] {
        ++runs;
        main_.Post(again);
    };
    main_.Post(again);
    // Must return although the queue never gets empty. The bound of 2000 runs is loose; it only
    // tells a limited pass from an endless one.
    main_.ProcessPending();
    EXPECT_GE(runs, 1);
    EXPECT_LT(runs, 2000);

    // Not the main thread: nothing runs there.
    int before = runs;
    // The call that posts itself is still queued, so there is something this thread could wrongly
    // run.
    std::thread other([&] { main_.ProcessPending(); });
    other.join();
    EXPECT_EQ(before, runs);
}

TEST_F(WinMainThreadTest, AFailingCallGoesToTheFailureHandlerAndTheLoopGoesOn)
{
    std::string failure;
    SetUnhandledFailureHandler([&](std::exception_ptr e) {
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& x) {
            failure = x.what();
        }
    });
    bool after = false;
    // Both the queue and the timer path are made to fail. failure keeps the latest text, so "timer
    // failed" shows that the loop went on after the first exception, and exit code 3 that it
    // survived the second.
    main_.Post([] { throw std::runtime_error("posted call failed"); });
    main_.PostDelayed(1, [] { throw std::runtime_error("timer failed"); });
    main_.PostDelayed(40, [&] {
        after = true;
        main_.Quit(3);
    });
    EXPECT_EQ(3, main_.Run());
    EXPECT_TRUE(after);
    EXPECT_EQ("timer failed", failure);
}

} // namespace
