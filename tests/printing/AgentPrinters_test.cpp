// Printer information end to end: a page asks the real agent, which asks the
// private cupsd.
#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "tests/support/AgentProcess.h"
#include "tests/support/WSClient.h"

using namespace orvn::test;

// Each request is answered by a message envelope carrying the result and then by a closing
// envelope with "last":true. Both must be read before the next request, or the following Read
// returns the answer that is left over.
TEST(AgentPrinters, APageListsThePrintersWithTheDefaultFirst)
{
    ASSERT_NE(std::getenv("ORVN_TEST_CUPS"), nullptr)
        << "needs the private cupsd that scripts/test.sh starts (scripts/services.d/cups.sh)";
    AgentProcess agent;
    const uint16_t port = FreePort();
    agent.WriteConfig({{"Port", std::to_string(port)}});
    agent.WriteAllowList("localhost:8000\n");
    agent.Start({"-d"});
    ASSERT_TRUE(agent.WaitListening(port)) << agent.Stderr();

    WSClient ws;
    ASSERT_EQ(ws.Connect("127.0.0.1", port, "/", "http://localhost:8000"), 101);
    ASSERT_TRUE(ws.Read()); // greeting
    // The data field is a string that itself holds JSON, so the parameters further down need
    // escaped quotes.
    ws.SendText(R"({"id":"p1","type":"printers_list","data":"{}"})");
    auto list = ws.Read(std::chrono::seconds(20));
    ASSERT_TRUE(list);
    auto reply = nlohmann::ordered_json::parse(list->Data);
    EXPECT_EQ(reply["id"], "p1");
    EXPECT_EQ(reply["type"], "message");
    ASSERT_TRUE(reply["data"]["result"].is_array()) << list->Data;
    EXPECT_EQ(reply["data"]["result"][0], "orvn-laser");
    auto last = ws.Read();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->Data, R"({"id":"p1","type":"message","last":true})");

    // One printer in detail, and an unknown one as an error entry.
    ws.SendText(R"({"id":7,"type":"printers_complete_list","data":"{\"printer_name\":\"orvn-fixture\"}"})");
    auto detail = ws.Read(std::chrono::seconds(20));
    ASSERT_TRUE(detail);
    auto d = nlohmann::ordered_json::parse(detail->Data);
    // The request sent the number 7 as its id; the reply carries it as the string "7".
    EXPECT_EQ(d["id"], "7");
    EXPECT_EQ(d["data"]["result"][0]["name"], "orvn-fixture");
    EXPECT_EQ(d["data"]["result"][0]["XDPI"], 600);
    // Takes the closing envelope of request 7, so that the next Read gets the answer to request 8.
    ws.Read();
    ws.SendText(R"({"id":"8","type":"printers_complete_list","data":"{\"printer_name\":\"no-such-queue\"}"})");
    auto missing = ws.Read(std::chrono::seconds(20));
    ASSERT_TRUE(missing);
    auto m = nlohmann::ordered_json::parse(missing->Data);
    // An unknown queue is reported inside the result array, in the place where the printer's
    // details would stand.
    EXPECT_TRUE(m["data"]["result"][0].contains("error")) << missing->Data;
}
