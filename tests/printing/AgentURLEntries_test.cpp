// URL entries of a print file group end to end: what a page learns when it
// points the agent at services of this machine.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <nlohmann/json.hpp>

#include "tests/printing/jobs/JobTestSupport.h"
#include "tests/support/AgentProcess.h"
#include "tests/support/HttpTestServer.h"
#include "tests/support/WSClient.h"

using namespace orvn::test;
using json = nlohmann::ordered_json;

namespace {

// Sends a file group whose one file is to be fetched from url and answers
// the error envelope the job ends with (empty when none came). The id has 8
// characters.
std::string PrintFromURL(WSClient& ws, const std::string& id, const std::string& url)
{
    const std::string group = MakeZip({{"metadata.json", R"([{"file_name":"f.pdf","copies":1,"file_content_type":4}])"},
                                       {"f.pdf", R"({"url":")" + url + R"("})"}});
    ws.SendBinary(std::string("cpj\x02", 4) + JobPayload("", group, R"({"type":1,"name":"orvn-raw"})") +
                  std::string(2, '\0') + id);
    std::string error;
    while (auto message = ws.Read(std::chrono::seconds(60))) {
        if (message->Data.find("\"type\":\"error\"") != std::string::npos)
            error = message->Data;
        if (message->Data.find("\"last\":true") != std::string::npos)
            break;
    }
    return error;
}

} // namespace

TEST(AgentURLEntries, InternalServicesLookLikeClosedPortsToThePage)
{
    HttpTestServer internal([](const THttpRequest&, int) { return THttpReply{HttpResponse(401, "who are you")}; });
    HttpTestServer listed([](const THttpRequest&, int) { return THttpReply{HttpResponse(404, "missing")}; });
    AgentProcess agent;
    const uint16_t port = FreePort();
    agent.WriteConfig({{"Port", std::to_string(port)}});
    agent.WriteAllowList("localhost:8000\n127.0.0.1:" + std::to_string(listed.Port()) + "\n");
    agent.Start({});
    ASSERT_TRUE(agent.WaitListening(port)) << agent.Stderr();
    WSClient ws;
    ASSERT_EQ(ws.Connect("127.0.0.1", port, "/", "http://localhost:8000"), 101);
    ASSERT_TRUE(ws.Read()); // greeting

    const auto refused = PrintFromURL(ws, "refused1", internal.BaseURL() + "/admin");
    const auto closed = PrintFromURL(ws, "closed01", "http://127.0.0.1:" + std::to_string(DeadPort()) + "/admin");
    EXPECT_EQ(internal.Connections(), 0);
    EXPECT_NE(refused.find("Job cancelled: Could not download f.pdf\\\""), std::string::npos) << refused;
    // The two answers differ in their request id only.
    EXPECT_EQ(std::regex_replace(refused, std::regex("refused1"), "ID"),
              std::regex_replace(closed, std::regex("closed01"), "ID"));

    // A server the allow list names is reached as before.
    const auto named = PrintFromURL(ws, "named001", listed.BaseURL() + "/doc.pdf");
    EXPECT_NE(named.find("Could not download f.pdf: HTTP status 404"), std::string::npos) << named;
    EXPECT_FALSE(ws.Closed());
}

// "localhost" is always this machine: its exact entry opens that port on the
// loopback addresses, whichever of the two names the URL uses.
TEST(AgentURLEntries, ALocalhostEntryReachesThatPortOnThisMachine)
{
    HttpTestServer local([](const THttpRequest&, int) { return THttpReply{HttpResponse(404, "missing")}; });
    HttpTestServer other([](const THttpRequest&, int) { return THttpReply{HttpResponse(404, "missing")}; });
    AgentProcess agent;
    const uint16_t port = FreePort();
    agent.WriteConfig({{"Port", std::to_string(port)}});
    agent.WriteAllowList("localhost:8000\nlocalhost:" + std::to_string(local.Port()) + "\n");
    agent.Start({});
    ASSERT_TRUE(agent.WaitListening(port)) << agent.Stderr();
    WSClient ws;
    ASSERT_EQ(ws.Connect("127.0.0.1", port, "/", "http://localhost:8000"), 101);
    ASSERT_TRUE(ws.Read()); // greeting

    const std::string reached = "Could not download f.pdf: HTTP status 404";
    const auto byName = PrintFromURL(ws, "byname01", "http://localhost:" + std::to_string(local.Port()) + "/doc.pdf");
    EXPECT_NE(byName.find(reached), std::string::npos) << byName;
    const auto byAddress = PrintFromURL(ws, "byaddr01", local.BaseURL() + "/doc.pdf");
    EXPECT_NE(byAddress.find(reached), std::string::npos) << byAddress;
    EXPECT_EQ(local.Requests().size(), 2u);
    // Another port of this machine stays closed to the page.
    const auto elsewhere = PrintFromURL(ws, "other001", "http://localhost:" + std::to_string(other.Port()) + "/doc.pdf");
    EXPECT_NE(elsewhere.find("Job cancelled: Could not download f.pdf\\\""), std::string::npos) << elsewhere;
    EXPECT_EQ(other.Connections(), 0);
}
