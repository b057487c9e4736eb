// A page's raw print job through orvn.exe under Wine: Wine's spooler sends no
// job notifications, so the job's end comes from asking the spooler about
// the job; the page still gets its statuses, "done" and the last envelope.
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/WineAgent_posix.h"
#include "tests/support/WSClient.h"

using namespace orvn::test;
using namespace std::chrono_literals;
using json = nlohmann::ordered_json;

namespace {

// The print-job payload: its length (32-bit, little-endian), the bytes, the
// printer target's JSON; the frame adds its id (8 characters) after two zero
// bytes.
std::string JobFrame(const std::string& data, const std::string& printer, const std::string& id)
{
    std::string length(4, '\0');
    const uint32_t n = static_cast<uint32_t>(data.size());
    for (int i = 0; i < 4; ++i)
        length[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
    return std::string("cpj\x02", 4) + length + data + printer + std::string(2, '\0') + id;
}

class JobStatusTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (WinExe() && std::getenv("CUPS_SERVER"))
            agent_ = std::make_unique<WineAgent>();
    }
    static void TearDownTestSuite() { agent_.reset(); }

    void SetUp() override
    {
        ASSERT_NE(WinExe(), nullptr) << "ORVN_WIN_EXE names the cross-built orvn.exe";
        ASSERT_NE(std::getenv("CUPS_SERVER"), nullptr) << "the private cupsd must run before Wine starts";
        ASSERT_TRUE(agent_);
        ASSERT_EQ(agent_->Failure(), "");
    }

    // Every message of the request up to its last envelope.
    static std::vector<json> ReadToLast(WSClient& ws)
    {
        std::vector<json> got;
        while (got.empty() || !got.back().contains("last")) {
            auto message = ws.Read(60s);
            if (!message) {
                ADD_FAILURE() << "no answer after " << got.size() << " messages";
                break;
            }
            got.push_back(json::parse(message->Data));
        }
        return got;
    }

    static std::unique_ptr<WineAgent> agent_;
};

std::unique_ptr<WineAgent> JobStatusTest::agent_;

TEST_F(JobStatusTest, RawJobGetsItsStatusesAndEnds)
{
    auto ws = agent_->Connect();
    ASSERT_TRUE(ws);
    std::string data;
    for (int i = 0; i < 4096; ++i)
        data += static_cast<char>(i * 31);
    ws->SendBinary(JobFrame(data, R"({"type":1,"name":"orvn-raw"})", "wjob0001"));

    const std::vector<json> got = ReadToLast(*ws);
    ASSERT_GE(got.size(), 4u) << json(got).dump();
    EXPECT_EQ(got.front().dump(), R"({"id":"wjob0001","type":"message","data":{"result":"Parsing OK. Starting printing"}})");
    EXPECT_EQ(got[got.size() - 2].dump(), R"({"id":"wjob0001","type":"message","data":{"result":"ClientPrintJob done"}})");
    EXPECT_EQ(got.back().dump(), R"({"id":"wjob0001","type":"message","last":true})");
    // The statuses between them: the last one ends the job (the spooler has
    // deleted it once it went to CUPS).
    for (size_t i = 1; i + 2 < got.size(); ++i) {
        const json& status = got[i]["data"];
        ASSERT_TRUE(status.contains("id") && status.contains("state")) << status.dump();
        EXPECT_GT(status["id"].get<int64_t>(), 0) << status.dump();
    }
    const json& last = got[got.size() - 3]["data"];
    EXPECT_EQ(last["state"].get<uint32_t>() & 0x100u, 0x100u) << last.dump();
    EXPECT_EQ(last["state-description"], "DELETED") << last.dump();
    // Nothing follows the last envelope.
    EXPECT_FALSE(ws->Read(1500ms));
}

TEST_F(JobStatusTest, TwoJobsOfOnePageEndEachOnItsOwn)
{
    auto ws = agent_->Connect();
    ASSERT_TRUE(ws);
    ws->SendBinary(JobFrame("first job\n", R"({"type":1,"name":"orvn-raw"})", "wjobA001"));
    const std::vector<json> first = ReadToLast(*ws);
    ws->SendBinary(JobFrame("second job\n", R"({"type":1,"name":"orvn-raw"})", "wjobB001"));
    const std::vector<json> second = ReadToLast(*ws);
    ASSERT_GE(first.size(), 4u) << json(first).dump();
    ASSERT_GE(second.size(), 4u) << json(second).dump();
    EXPECT_EQ(first[first.size() - 2]["data"]["result"], "ClientPrintJob done");
    EXPECT_EQ(second[second.size() - 2]["data"]["result"], "ClientPrintJob done");
    // Two spooler jobs, two ids.
    EXPECT_NE(first[1]["data"]["id"], second[1]["data"]["id"]);
}

} // namespace
