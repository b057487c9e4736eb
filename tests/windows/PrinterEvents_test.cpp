// Printer events of orvn.exe under Wine, end to end: a page that subscribes
// to printer changes hears of a new default printer (the user's "Device"
// value, changed with Wine's reg tool) and of "refresh_printers".
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/WineAgent_posix.h"

using namespace orvn::test;
using namespace std::chrono_literals;
using json = nlohmann::json;

namespace {

const char kWindowsKey[] = "HKCU\\Software\\Microsoft\\Windows NT\\CurrentVersion\\Windows";

class PrinterEvents : public ::testing::Test {
protected:
    static void SetUpTestSuite() { agent_ = new WineAgent(); }
    static void TearDownTestSuite()
    {
        delete agent_;
        agent_ = nullptr;
    }

    void SetUp() override
    {
        ASSERT_TRUE(agent_->Failure().empty()) << agent_->Failure();
        ws_ = agent_->Connect();
        ASSERT_TRUE(ws_);
    }

    void Send(const std::string& id, const std::string& type)
    {
        ws_->SendText(json{{"id", id}, {"type", type}, {"data", "{}"}}.dump());
    }

    // The next envelope, or nothing within timeout.
    std::optional<json> Next(std::chrono::milliseconds timeout = 60s)
    {
        auto frame = ws_->Read(timeout);
        if (!frame) {
            return std::nullopt;
        }
        return json::parse(frame->Data);
    }

    int SetDevice(const std::string& value)
    {
        std::string err;
        const int rc = agent_->Wine().RunTool(
            "/usr/bin/wine", {"reg", "add", kWindowsKey, "/v", "Device", "/t", "REG_SZ", "/d", value, "/f"}, 120s, &err);
        EXPECT_EQ(rc, 0) << err;
        return rc;
    }

    static WineAgent* agent_;
    std::unique_ptr<WSClient> ws_;
};

WineAgent* PrinterEvents::agent_ = nullptr;

const json kRefreshed = {{"event", 2}, {"update", {{"Parameters", "Printers_List_Refreshed"}}}};

TEST_F(PrinterEvents, RefreshPrintersAnswersOKAndReachesTheModificationSubscriber)
{
    Send("m1", "on_printer_modification");
    auto subscribed = Next();
    ASSERT_TRUE(subscribed);
    EXPECT_EQ(*subscribed, (json{{"id", "m1"}, {"type", "message"}, {"data", {{"result", "OK"}}}}));

    Send("r1", "refresh_printers");
    // The refresh delivery runs while the request is handled, before its answer.
    std::vector<json> got;
    for (int i = 0; i < 3; ++i) {
        auto next = Next();
        ASSERT_TRUE(next) << "after " << json(got).dump();
        got.push_back(*next);
    }
    EXPECT_EQ(got[0], (json{{"id", "m1"}, {"type", "message"}, {"data", kRefreshed}}));
    EXPECT_EQ(got[1], (json{{"id", "r1"}, {"type", "message"}, {"data", {{"result", "OK"}}}}));
    EXPECT_EQ(got[2], (json{{"id", "r1"}, {"type", "message"}, {"last", true}}));
}

TEST_F(PrinterEvents, ANewDefaultPrinterReachesThePageAfterARefresh)
{
    Send("m2", "on_printer_modification");
    Send("d2", "on_printer_deletion");
    for (const char* id : {"m2", "d2"}) {
        auto subscribed = Next();
        ASSERT_TRUE(subscribed);
        EXPECT_EQ(*subscribed, (json{{"id", id}, {"type", "message"}, {"data", {{"result", "OK"}}}}));
    }

    ASSERT_EQ(SetDevice("orvn-fixture,winspool,CUPS:orvn-fixture"), 0);
    // Wine may have written the value itself as its spooler came up: only the
    // events that follow this change are looked at, in their order.
    std::vector<json> events;
    const json wanted = {{"event", 2}, {"update", {{"IsDefault", true}, {"Name", "orvn-fixture"}}}};
    while (events.empty() || events.back() != wanted) {
        auto next = Next(30s);
        ASSERT_TRUE(next) << "events so far: " << json(events).dump();
        ASSERT_EQ((*next)["id"], "m2") << next->dump(); // nothing for the deletion subscriber
        events.push_back((*next)["data"]);
    }
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[events.size() - 2], kRefreshed);

    // The same printer on another port is no new default printer.
    ASSERT_EQ(SetDevice("orvn-fixture,winspool,CUPS:other"), 0);
    auto more = Next(3s);
    EXPECT_FALSE(more) << more->dump();
}

} // namespace
