// The main thread's serving step for long work: what waits there runs when the
// step comes due, only on the main thread, and nested steps stay shallow.
#include "core/MainThread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

namespace orvn {
namespace {

class YieldToMainThreadTest : public ::testing::Test {
protected:
    void SetUp() override { SetMainThread(&main_); }
    void TearDown() override { SetMainThread(nullptr); }
    // Past the step's interval, whatever it is on this machine's clock.
    static void LetItComeDue() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }

    QueueMainThread main_;
};

TEST_F(YieldToMainThreadTest, RunsWhatWaitsOnlyOnTheMainThread)
{
    int ran = 0;
    main_.Post([&] { ++ran; });
    LetItComeDue();
    std::thread([] { YieldToMainThread(); }).join();
    EXPECT_EQ(0, ran);
    YieldToMainThread();
    EXPECT_EQ(1, ran);
}

// Every served call yields again and queues one more: the nesting ends at a
// small depth instead of growing with the queue.
TEST_F(YieldToMainThreadTest, NestedStepsStayShallow)
{
    int depth = 0;
    int deepest = 0;
    int served = 0;
    std::function<void()> step = [&] {
        ++served;
        deepest = std::max(deepest, ++depth);
        main_.Post(step);
        LetItComeDue();
        YieldToMainThread();
        --depth;
    };
    main_.Post(step);
    LetItComeDue();
    YieldToMainThread();
    EXPECT_GT(deepest, 1);
    EXPECT_LE(deepest, 16);
    EXPECT_EQ(served, deepest);
}

} // namespace
} // namespace orvn
