#include "printing/PrintersWatcher.h"

#include <gtest/gtest.h>

namespace orvn {
namespace {

// Exposes the delivery that the Windows body drives from spooler changes.
class DeliveringWatcher : public TPrintersWatcher {
public:
    DeliveringWatcher() : TPrintersWatcher(nullptr) {}
    using TPrintersWatcher::Deliver;
};

TEST(PrintersWatcherTest, DeliversByMaskAndUnsubscribesWholeMasks)
{
    DeliveringWatcher watcher;
    watcher.Start();
    std::vector<std::string> calls;
    auto record = [&calls](const char* who) {
        return [&calls, who](uint32_t changes, const TExtendedInfoPrinter& info, bool last) {
            EXPECT_FALSE(last);
            calls.push_back(std::string(who) + ":" + std::to_string(changes) + ":" + info.Name.Value);
        };
    };
    EXPECT_TRUE(watcher.Subscribe(kPrinterChangeAdd, record("add")));
    EXPECT_TRUE(watcher.Subscribe(0xFFFFFFFAu, record("other")));
    EXPECT_TRUE(watcher.Subscribe(kPrinterChangeDelete, record("del1")));
    EXPECT_TRUE(watcher.Subscribe(kPrinterChangeDelete, record("del2")));
    TExtendedInfoPrinter info;
    info.Name.SetValue("p");

    watcher.Deliver(kPrinterChangeAdd, info);
    watcher.Deliver(kPrinterChangeSet, info);
    watcher.Deliver(kPrinterChangeDelete, info);
    EXPECT_EQ((std::vector<std::string>{"add:1:p", "other:2:p", "del1:4:p", "del2:4:p"}), calls);

    calls.clear();
    watcher.Unsubscribe(kPrinterChangeDelete);
    watcher.Deliver(kPrinterChangeDelete | kPrinterChangeAdd, info);
    EXPECT_EQ((std::vector<std::string>{"add:5:p"}), calls);
}

TEST(PrintersWatcherTest, GoneOwnersAreNotCalledAndRefreshDeliversNothing)
{
    DeliveringWatcher watcher;
    int calls = 0;
    auto owner = std::make_shared<int>(0);
    watcher.Subscribe(7, [&](uint32_t, const TExtendedInfoPrinter&, bool) { ++calls; }, std::weak_ptr<void>(owner));
    owner.reset();
    watcher.Deliver(kPrinterChangeSet, TExtendedInfoPrinter{});
    EXPECT_EQ(0, calls);

    int any = 0;
    watcher.Subscribe(0xFFFFFFFFu, [&](uint32_t, const TExtendedInfoPrinter&, bool) { ++any; });
    EXPECT_NO_THROW(watcher.RefreshPrinters());
    watcher.OnDefaultPrinterUpdate("x");
    EXPECT_EQ(0, any);
}

TEST(PrintersWatcherTest, HandlerMayUnsubscribeDuringItsDelivery)
{
    DeliveringWatcher watcher;
    int calls = 0;
    watcher.Subscribe(2, [&](uint32_t, const TExtendedInfoPrinter&, bool) {
        ++calls;
        watcher.Unsubscribe(2);
    });
    watcher.Deliver(2, TExtendedInfoPrinter{});
    watcher.Deliver(2, TExtendedInfoPrinter{});
    EXPECT_EQ(1, calls);
}

} // namespace
} // namespace orvn
