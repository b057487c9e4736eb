#include "ui/WatcherResetTimer.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/MainThread.h"

namespace orvn {
namespace {

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

// The form's timer at a tenth of its pace: 500 ms for 5000.
class WatcherResetTimerTest : public ::testing::Test {
protected:
    WatcherResetTimerTest() { SetMainThread(&main_); }
    ~WatcherResetTimerTest() override { SetMainThread(nullptr); }

    // Reported from another thread, as the printers watcher does.
    void ReportFromWatcher(TWatcherResetTimer& timer, uint32_t changes)
    {
        std::thread watcher([&] { timer.PrinterChanged(changes); });
        watcher.join();
    }

    void RunFor(std::chrono::milliseconds time)
    {
        main_.RunUntil([] { return false; }, time);
    }

    QueueMainThread main_;
    std::vector<TClock::time_point> ticks_;
};

TEST_F(WatcherResetTimerTest, TwoAdditionsGiveOneReplacementAfterTheSecond)
{
    TWatcherResetTimer timer(500, [&] { ticks_.push_back(TClock::now()); });
    timer.Activate();
    ReportFromWatcher(timer, 1);
    RunFor(300ms);
    const TClock::time_point second = TClock::now();
    ReportFromWatcher(timer, 4 | 2); // a deletion arms too
    RunFor(1200ms);
    ASSERT_EQ(ticks_.size(), 1u);
    EXPECT_GE(ticks_[0] - second, 480ms);
    EXPECT_LT(ticks_[0] - second, 900ms);
    EXPECT_FALSE(timer.Armed());
}

TEST_F(WatcherResetTimerTest, OtherChangesAndChangesBeforeActivationDoNothing)
{
    TWatcherResetTimer timer(100, [&] { ticks_.push_back(TClock::now()); });
    ReportFromWatcher(timer, 1); // during the first server start
    RunFor(300ms);
    timer.Activate();
    ReportFromWatcher(timer, 2); // a printer's settings
    ReportFromWatcher(timer, 8); // a failed connection
    RunFor(300ms);
    EXPECT_TRUE(ticks_.empty());
    EXPECT_FALSE(timer.Armed());

    // A tick still queued when the timer goes is dropped.
    auto gone = std::make_unique<TWatcherResetTimer>(50, [&] { ticks_.push_back(TClock::now()); });
    gone->Activate();
    gone->Restart();
    gone.reset();
    RunFor(200ms);
    EXPECT_TRUE(ticks_.empty());
}

} // namespace
} // namespace orvn
