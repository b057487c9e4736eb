// A print job end to end: a page sends a binary raw job to the real agent over
// TLS; the agent spools it to the private cupsd and reports it to its end.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>
#include <nlohmann/json.hpp>

#include "printing/PrintJobsWatcher.h"
#include "tests/printing/CupsTest.h"
#include "tests/printing/jobs/JobTestSupport.h"
#include "tests/support/AgentProcess.h"
#include "tests/support/WSClient.h"

using namespace orvn::test;
using json = nlohmann::ordered_json;

TEST(AgentPrintJob, ARawJobFromAPageIsSpooledByteExactAndReportedToItsEnd)
{
    ORVN_REQUIRE_CUPS();
    TempDir tmp; // the agent's temporary folder, where its job folders go
    AgentProcess agent;
    const uint16_t port = FreePort();
    agent.WriteConfig({{"Port", std::to_string(port)}});
    agent.WriteAllowList("localhost:8000\n");
    agent.SetEnv("TMPDIR", tmp.Str());
    agent.Start({"-d"});
    ASSERT_TRUE(agent.WaitListening(port)) << agent.Stderr();

    auto client = std::make_unique<WSClient>();
    WSClient& ws = *client;
    ASSERT_EQ(ws.Connect("127.0.0.1", port, "/", "http://localhost:8000"), 101);
    ASSERT_TRUE(ws.Read()); // greeting

    std::string data(256 * 1024, '\0');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>((i * 7919) >> 3);
    const std::string id = "e2ejob01";
    ws.SendBinary(std::string("cpj\x02", 4) + JobPayload("", data, R"({"type":1,"name":"orvn-raw"})") +
                  std::string(2, '\0') + id);

    std::vector<json> got;
    while (got.empty() || !got.back().contains("last")) {
        auto message = ws.Read(std::chrono::seconds(30));
        ASSERT_TRUE(message) << "no answer after " << got.size() << " messages\n" << agent.Log();
        ASSERT_TRUE(message->Text);
        got.push_back(json::parse(message->Data));
    }
    ASSERT_GE(got.size(), 4u);
    EXPECT_EQ(R"({"id":"e2ejob01","type":"message","data":{"result":"Parsing OK. Starting printing"}})",
              got.front().dump());
    EXPECT_EQ(R"({"id":"e2ejob01","type":"message","data":{"result":"ClientPrintJob done"}})",
              got[got.size() - 2].dump());
    EXPECT_EQ(R"({"id":"e2ejob01","type":"message","last":true})", got.back().dump());
    uint32_t jobId = 0;
    for (size_t i = 1; i + 2 < got.size(); ++i) {
        const json& status = got[i]["data"];
        ASSERT_TRUE(status.contains("id") && status.contains("state")) << status.dump();
        jobId = status["id"].get<uint32_t>();
    }
    EXPECT_TRUE(orvn::IsFinalJobState(got[got.size() - 3]["data"]["state"].get<uint32_t>()));
    EXPECT_TRUE(data == SpooledFile(static_cast<int>(jobId))) << "the spooled data differs";
    // The job's folder went before "done"; the frame's own file goes with the connection.
    for (const auto& e : std::filesystem::directory_iterator(tmp.Path()))
        EXPECT_NE(0u, e.path().filename().string().rfind("pfg", 0)) << "left behind: " << e.path();
    // Nothing follows the last envelope.
    EXPECT_FALSE(ws.Read(std::chrono::milliseconds(1500)));
    client.reset();
    for (int i = 0; i < 100 && !std::filesystem::is_empty(tmp.Path()); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(std::filesystem::is_empty(tmp.Path()));
}
