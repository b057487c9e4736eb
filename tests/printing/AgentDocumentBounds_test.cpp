// Documents that are large for their frame, end to end: the real agent gets
// them over TLS and either prints them or fails that file with its text, while
// a second connection's pings are answered and new connections are greeted
// throughout, the agent keeps running and its peak memory stays bounded.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <thread>

#include <zip.h>

#include "tests/printing/OwnQueueAgent.h"
#include "tests/printing/jobs/JobTestSupport.h"
#include "tests/support/AgentProcess.h"
#include "tests/support/WSClient.h"

namespace orvn::test {
namespace {

using json = nlohmann::ordered_json;

// Generous: the tests run beside others on a loaded machine.
constexpr auto kPingWithin = std::chrono::seconds(5);
constexpr auto kJobWithin = std::chrono::seconds(240);
// The agent with Qt and its libraries takes some hundred megabytes; a
// document that is held or expanded whole takes gigabytes.
constexpr int64_t kMostPeakBytes = 1536LL << 20;

// The peak resident size of a process (VmHWM), in bytes; -1 when unknown.
int64_t PeakBytes(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stoll(line.substr(6)) * 1024;
    }
    return -1;
}

// A ZIP holding small entries and one entry of size zero bytes, read into the
// archive from a sparse file, never held.
std::string ZipWithZeros(const std::vector<ZipEntry>& entries, const std::string& zerosName, int64_t size)
{
    TempDir dir;
    const std::string zeros = dir.Str() + "/zeros";
    WriteFile(zeros, "");
    std::filesystem::resize_file(zeros, static_cast<std::uintmax_t>(size));
    const std::string path = dir.Str() + "/z.zip";
    int err = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    EXPECT_NE(za, nullptr);
    for (const ZipEntry& e : entries)
        zip_file_add(za, e.Name.c_str(), zip_source_buffer(za, e.Content.data(), e.Content.size(), 0),
                     ZIP_FL_ENC_UTF_8);
    zip_source_t* src = zip_source_file(za, zeros.c_str(), 0, -1);
    EXPECT_GE(zip_file_add(za, zerosName.c_str(), src, ZIP_FL_ENC_UTF_8), 0) << zip_strerror(za);
    EXPECT_EQ(zip_close(za), 0) << zip_strerror(za);
    return ReadFile(path);
}

// A PDF of count blank Letter pages, each its own small object.
std::string BlankPdf(int count)
{
    std::ostringstream out;
    std::vector<size_t> offsets;
    out << "%PDF-1.4\n";
    offsets.push_back(static_cast<size_t>(out.tellp()));
    out << "1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n";
    offsets.push_back(static_cast<size_t>(out.tellp()));
    out << "2 0 obj<</Type/Pages/Count " << count << "/Kids[";
    for (int i = 0; i < count; ++i)
        out << (i + 3) << " 0 R ";
    out << "]>>endobj\n";
    for (int i = 0; i < count; ++i) {
        offsets.push_back(static_cast<size_t>(out.tellp()));
        out << (i + 3) << " 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 612 792]>>endobj\n";
    }
    const size_t xref = static_cast<size_t>(out.tellp());
    out << "xref\n0 " << offsets.size() + 1 << "\n0000000000 65535 f \n";
    char entry[32];
    for (size_t at : offsets) {
        std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", at);
        out << entry;
    }
    out << "trailer<</Size " << offsets.size() + 1 << "/Root 1 0 R>>\nstartxref\n" << xref << "\n%%EOF\n";
    return out.str();
}

// Words of random letters, in lines of some dozen words, to about size bytes.
std::string RandomWords(size_t size)
{
    std::mt19937 random(7);
    std::uniform_int_distribution<int> letter('a', 'z');
    std::uniform_int_distribution<int> length(1, 12);
    std::string text;
    text.reserve(size + 64);
    int words = 0;
    while (text.size() < size) {
        for (int n = length(random); n > 0; --n)
            text.push_back(static_cast<char>(letter(random)));
        text.push_back(++words % 14 == 0 ? '\n' : ' ');
    }
    return text;
}

class AgentDocumentBoundsTest : public OwnQueueAgentTest {
protected:
    void SetUp() override
    {
        OwnQueueAgentTest::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(agent_->Running()) << agent_->Stderr();
    }
    void TearDown() override
    {
        EXPECT_TRUE(agent_->Running()) << agent_->Stderr();
        const int64_t peak = PeakBytes(agent_->Pid());
        EXPECT_GT(peak, 0);
        EXPECT_LT(peak, kMostPeakBytes);
    }

    static ::testing::AssertionResult Open(WSClient& ws)
    {
        const int status = ws.Connect("127.0.0.1", port_, "/", "http://localhost:8000");
        if (status != 101)
            return ::testing::AssertionFailure() << "upgrade answered " << status;
        if (!ws.Read(kPingWithin))
            return ::testing::AssertionFailure() << "no greeting within the bound";
        return ::testing::AssertionSuccess();
    }

    static ::testing::AssertionResult Ping(WSClient& ws)
    {
        const auto asked = std::chrono::steady_clock::now();
        ws.SendText(R"({"id":"p","type":"ping","data":"{}"})");
        const auto reply = ws.Read(kPingWithin);
        const auto last = reply ? ws.Read(kPingWithin) : std::nullopt;
        if (!reply || !last)
            return ::testing::AssertionFailure()
                   << "no pong within the bound (after "
                   << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked)
                          .count()
                   << " ms)";
        if (reply->Data.find("pong") == std::string::npos)
            return ::testing::AssertionFailure() << reply->Data;
        return ::testing::AssertionSuccess();
    }

    // Sends a ZIP job and reads its answers up to the last envelope; all the
    // while a second connection pings and, now and then, a new one is greeted.
    std::vector<json> PrintPinging(const std::string& id, const std::string& zip)
    {
        EXPECT_EQ(8u, id.size()) << "request ids are eight characters";
        WSClient job;
        WSClient pinger;
        EXPECT_TRUE(Open(job));
        EXPECT_TRUE(Open(pinger));
        job.SendBinary(std::string("cpj\x02", 4) + JobPayload("", zip, Laser()) + std::string(2, '\0') + id);
        // A read that times out gives its connection up: the job's answers
        // are read on a thread of their own with the whole job's bound.
        std::vector<std::string> got;
        std::atomic<bool> ended{false};
        std::thread reader([&] {
            while (auto message = job.Read(kJobWithin)) {
                got.push_back(message->Data);
                if (json::parse(message->Data).contains("last"))
                    break;
            }
            ended = true;
        });
        for (int round = 0; !ended; ++round) {
            const bool answered = Ping(pinger);
            EXPECT_TRUE(answered) << "round " << round;
            if (round % 5 == 4) {
                WSClient fresh;
                EXPECT_TRUE(Open(fresh)) << "round " << round;
            }
            if (!answered)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        reader.join();
        std::vector<json> parsed;
        for (const std::string& text : got)
            parsed.push_back(json::parse(text));
        EXPECT_TRUE(!parsed.empty() && parsed.back().contains("last")) << "the job did not end\n" << agent_->Log();
        return parsed;
    }

    // The text of the reply before the last envelope.
    static std::string Outcome(const std::vector<json>& got)
    {
        return got.size() >= 2 ? got[got.size() - 2].dump() : std::string();
    }

};

// A text beyond the size cap fails at once; a long text under it prints
// while other connections are served between its steps.
TEST_F(AgentDocumentBoundsTest, LongTextsArePrintedOrRefusedWhileOthersAreServed)
{
    auto got = PrintPinging("bigtext1", MakeZip({{"metadata.json", R"([{"file_name":"big.txt","file_type":6,"copies":1}])"},
                                                {"big.txt", RandomWords(24u << 20)}}));
    EXPECT_NE(std::string::npos, Outcome(got).find("big.txt: The text file is larger than 16 MiB")) << Outcome(got);

    got = PrintPinging("longtext", MakeZip({{"metadata.json", R"([{"file_name":"long.txt","file_type":6,"copies":1}])"},
                                            {"long.txt", RandomWords(8u << 20)}}));
    EXPECT_EQ(R"({"id":"longtext","type":"message","data":{"result":"ClientPrintJob done"}})", Outcome(got));
}

// A group's member of 1 GiB of zeros (a frame of some kilobytes) is refused
// under the job's expansion bound; a member line of millions of characters
// within the bound prints, cut before it reaches the canvas.
TEST_F(AgentDocumentBoundsTest, GroupMembersUnpackUnderTheJobsBounds)
{
    const std::string outer = R"([{"file_name":"g.zip","file_type":7,"copies":1}])";
    const std::string group = ZipWithZeros({{"metadata.json", R"([{"file_name":"zeros.txt","file_type":6,"copies":1}])"}},
                                           "zeros.txt", 1LL << 30);
    ASSERT_LT(group.size(), 4u << 20);
    auto got = PrintPinging("zerosgrp", MakeZip({{"metadata.json", outer}, {"g.zip", group}}));
    EXPECT_NE(std::string::npos, Outcome(got).find("The files are too large")) << Outcome(got);

    const std::string line = ZipWithZeros({{"metadata.json", R"([{"file_name":"line.txt","file_type":6,"copies":1}])"}},
                                          "line.txt", 12LL << 20);
    got = PrintPinging("onelinez", MakeZip({{"metadata.json", outer}, {"g.zip", line}}));
    EXPECT_EQ(R"({"id":"onelinez","type":"message","data":{"result":"ClientPrintJob done"}})", Outcome(got));
}

// Sixteen million "[" compress to some hundred bytes: the group's metadata is
// parsed under the page JSON limits and the file fails.
TEST_F(AgentDocumentBoundsTest, DeepGroupMetadataFailsUnderThePageLimits)
{
    const std::string group = MakeZip({{"metadata.json", std::string(16u << 20, '[')}});
    ASSERT_LT(group.size(), 64u << 10);
    const auto got = PrintPinging(
        "deepmeta", MakeZip({{"metadata.json", R"([{"file_name":"g.zip","file_type":7,"copies":1}])"}, {"g.zip", group}}));
    EXPECT_NE(std::string::npos, Outcome(got).find("Metadata corrupt")) << Outcome(got);
}

// A PDF of more pages than a file may have fails at the cap; one of many
// pages within it prints while the agent greets and answers others between
// its pages (each takes a while: drawn at the printer's resolution).
TEST_F(AgentDocumentBoundsTest, PdfsOfManyPagesFailAtTheCapOrPrintWhileOthersAreServed)
{
    // Twice the cap: counting pages is the PDF library's own step, and must
    // not itself hold the pings beyond their bound.
    auto got = PrintPinging("manypage", MakeZip({{"metadata.json", R"([{"file_name":"many.pdf","file_type":5,"copies":1}])"},
                                                  {"many.pdf", BlankPdf(2 * 10000)}}));
    EXPECT_NE(std::string::npos, Outcome(got).find("The file has more than 10000 pages")) << Outcome(got);

    got = PrintPinging("somepage", MakeZip({{"metadata.json", R"([{"file_name":"some.pdf","file_type":5,"copies":1}])"},
                                             {"some.pdf", BlankPdf(100)}}));
    EXPECT_EQ(R"({"id":"somepage","type":"message","data":{"result":"ClientPrintJob done"}})", Outcome(got));
}

} // namespace
} // namespace orvn::test
