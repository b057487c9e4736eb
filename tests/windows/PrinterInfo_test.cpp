// Printer information through orvn.exe under Wine: the entries of Wine's
// spooler over the private cupsd, the WMI details with the property names a
// page may ask for, the change subscriptions and cancelling a printer's jobs.
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/WineAgent_posix.h"

using namespace orvn::test;
using namespace std::chrono_literals;
using json = nlohmann::ordered_json;

namespace {

// Asks one shared agent about printers and compares its JSON answers, each test on a fresh
// connection. Send wraps a request and Next reads one envelope; Ask joins them for requests that
// give one reply and then a last envelope. Subscriptions use Send and Next directly, because they
// get no last envelope until they are closed. The JSON type keeps insertion order, so comparing
// whole envelopes also checks the order of their keys.
class PrinterInfo : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Without both settings no agent is started and agent_ stays null; SetUp then names the
        // missing one.
        if (WinExe() && std::getenv("CUPS_SERVER"))
            agent_ = new WineAgent();
    }
    static void TearDownTestSuite()
    {
        delete agent_;
        agent_ = nullptr;
    }
    void SetUp() override
    {
        ASSERT_NE(WinExe(), nullptr) << "ORVN_WIN_EXE names the cross-built orvn.exe";
        ASSERT_NE(std::getenv("CUPS_SERVER"), nullptr) << "the private cupsd must run before Wine starts";
        // The null check must precede Failure(), which is called through the pointer.
        ASSERT_NE(agent_, nullptr);
        ASSERT_EQ(agent_->Failure(), "");
        ws_ = agent_->Connect();
        ASSERT_NE(ws_, nullptr);
    }
    void TearDown() override
    {
        // GoogleTest runs TearDown even after a fatal failure in SetUp, so there may be no
        // connection to close.
        if (ws_)
            ws_->Close();
    }

    void Send(const std::string& id, const std::string& type, const json& data)
    {
        // The request data travels as JSON text inside the JSON envelope: {"printer_icon":2} is
        // sent as the string "{\"printer_icon\":2}".
        ws_->SendText(json{{"id", id}, {"type", type}, {"data", data.dump()}}.dump());
    }
    json Next()
    {
        auto m = ws_->Read(60s);
        // A timeout gives a null value, which equals none of the expected envelopes, so a missing
        // answer fails the comparison.
        return m ? json::parse(m->Data) : json();
    }
    // The reply of a finished request, after checking its "last" envelope.
    json Ask(const std::string& id, const std::string& type, const json& data)
    {
        Send(id, type, data);
        json reply = Next();
        // The very next envelope must be the last one. A request that sends two replies fails
        // here, and its leftover envelope would be taken for the answer to the following request.
        EXPECT_EQ(Next(), (json{{"id", id}, {"type", "message"}, {"last", true}})) << type;
        return reply;
    }

    static WineAgent* agent_;
    std::unique_ptr<WSClient> ws_;
};

WineAgent* PrinterInfo::agent_ = nullptr;

TEST_F(PrinterInfo, CompleteListOfTheSpoolersQueues)
{
    const json reply = Ask("c1", "printers_complete_list", {{"printer_icon", 2}});
    ASSERT_EQ(reply["type"], "message") << reply.dump();
    const json& list = reply["data"]["result"];
    ASSERT_TRUE(list.is_array() && !list.empty()) << reply.dump();
    EXPECT_EQ(list[0]["name"], "orvn-laser");
    EXPECT_EQ(list[0]["default"], true);
    bool fixture = false;
    for (const json& entry : list) {
        // The flag stays true once the queue is found, so its place in the list does not matter;
        // only the default printer's place is fixed, at the front.
        fixture = fixture || entry["name"] == "orvn-fixture";
        EXPECT_EQ(entry["port"], "CUPS:" + entry["name"].get<std::string>()) << entry.dump();
        EXPECT_GT(entry["XDPI"].get<int>(), 0) << entry.dump();
        EXPECT_TRUE(entry["papers"].is_array()) << entry.dump();
        EXPECT_TRUE(entry["status"].is_string());
        EXPECT_TRUE(entry["icon"].is_string()) << entry.dump();
        // The manufacturer is the one optional key: an entry has 21 keys with it and 20 without,
        // so a key added or dropped elsewhere fails the test.
        EXPECT_EQ(entry.size(), entry.contains("manufacturer") ? 21u : 20u) << entry.dump();
    }
    EXPECT_TRUE(fixture) << reply.dump();
    EXPECT_FALSE(list[0]["papers"].empty()) << list[0].dump();

    // An unknown name is not a request error: the reply is still a list, and its entry carries the
    // error text.
    const json missing = Ask("c2", "printers_complete_list", {{"printer_name", "orvn-no-such-queue"}});
    const json& entry = missing["data"]["result"][0];
    EXPECT_EQ(entry["error"], "Printer \"orvn-no-such-queue\" doesn't exist.");
    EXPECT_EQ(entry.size(), 21u) << "name, error and every key empty: " << entry.dump();
    EXPECT_EQ(entry["customPapers"], json::array());
}

TEST_F(PrinterInfo, ExtendedDetailsRefuseWhatIsNoPrinterProperty)
{
    const json ok = Ask("e1", "printers_complete_list", {{"detail_level", 1}, {"extended_attributes", "Name,PortName"}});
    ASSERT_EQ(ok["type"], "message") << ok.dump();
    // Wine's WMI serves no Win32_Printer rows.
    EXPECT_TRUE(ok["data"]["result"].is_array()) << ok.dump();

    // The text has no comma, so it counts as a single property name, and the error quotes it back
    // whole. The refusal still ends with a last envelope, which Ask checks.
    const json refused = Ask("e2", "printers_complete_list",
                             {{"detail_level", 1}, {"extended_attributes", "Name FROM Win32_Process WHERE Name"}});
    EXPECT_EQ(refused, (json{{"id", "e2"},
                             {"type", "error"},
                             {"data", "\"Name FROM Win32_Process WHERE Name\" is not a printer property"}}));
}

TEST_F(PrinterInfo, SubscriptionStaysOpenUntilClosed)
{
    Send("s1", "on_printer_deletion", json::object());
    EXPECT_EQ(Next(), (json{{"id", "s1"}, {"type", "message"}, {"data", {{"result", "OK"}}}}));
    // Closing reuses the id of the subscription and gets only the last envelope, with no result
    // before it.
    Send("s1", "on_printer_deletion", {{"close", true}});
    EXPECT_EQ(Next(), (json{{"id", "s1"}, {"type", "message"}, {"last", true}}));
}

TEST_F(PrinterInfo, DeleteJobs)
{
    // Without a printer name the request succeeds with an empty object instead of an error.
    EXPECT_EQ(Ask("d1", "printer_delete_jobs", json::object()),
              (json{{"id", "d1"}, {"type", "message"}, {"data", json::object()}}));
    EXPECT_EQ(Ask("d2", "printer_delete_jobs", {{"printer_name", "orvn-no-such-queue"}}),
              (json{{"id", "d2"}, {"type", "error"}, {"data", "Printer \"orvn-no-such-queue\" doesn't exist."}}));
    // Neither answer accepted below says that the printer doesn't exist, so "default" must not be
    // looked up as an unknown queue.
    const json own = Ask("d3", "printer_delete_jobs", {{"printer_name", "default"}});
    // Wine's spooler lists no jobs (EnumJobs is a stub that fails without an
    // error code); Windows cancels the user's own jobs and answers {}.
    if (own["type"] == "error")
        EXPECT_EQ(own["data"], "Could not delete print jobs. Error code: 0") << own.dump();
    else
        EXPECT_EQ(own, (json{{"id", "d3"}, {"type", "message"}, {"data", json::object()}}));
}

} // namespace
