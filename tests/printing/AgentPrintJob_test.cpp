// A print job end to end: a page sends a binary raw job to the real agent over
// TLS; the agent spools it to the private cupsd and reports it to its end.
#include <gtest/gtest.h>

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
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

// Each test sets up an agent's configuration and allow list, starts it, sends one cpj frame over a
// WSClient where it needs a job, and judges the run by the JSON envelopes that come back, up to
// the one with a "last" key. The result stands in the envelope just before that one, so the tests
// index from the end of the list. The fixture below splits setup from Start, which lets a test put
// files in place before the agent runs. Beyond the answers, the tests look at the spooled data,
// the temporary folder and the process table.
TEST(AgentPrintJob, ARawJobFromAPageIsSpooledByteExactAndReportedToItsEnd)
{
    ORVN_REQUIRE_CUPS();
    // Declared before the agent, so it is destroyed after it.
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

    // A pattern that runs through text and non-text bytes alike: i = 1 gives 7919 >> 3 = 989, kept
    // as 0xDD, and i = 2 gives 1979, kept as 0xBB. Data altered as if it were text would no longer
    // match.
    std::string data(256 * 1024, '\0');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>((i * 7919) >> 3);
    const std::string id = "e2ejob01";
    // The two zero bytes are built by count, because a literal would end at its first zero. The id
    // follows them as the rest of the frame.
    ws.SendBinary(std::string("cpj\x02", 4) + JobPayload("", data, R"({"type":1,"name":"orvn-raw"})") +
                  std::string(2, '\0') + id);

    std::vector<json> got;
    while (got.empty() || !got.back().contains("last")) {
        auto message = ws.Read(std::chrono::seconds(30));
        ASSERT_TRUE(message) << "no answer after " << got.size() << " messages\n" << agent.Log();
        ASSERT_TRUE(message->Text);
        got.push_back(json::parse(message->Data));
    }
    // The least possible run: the parsing answer, one job status, "done" and the last envelope.
    ASSERT_GE(got.size(), 4u);
    EXPECT_EQ(R"({"id":"e2ejob01","type":"message","data":{"result":"Parsing OK. Starting printing"}})",
              got.front().dump());
    EXPECT_EQ(R"({"id":"e2ejob01","type":"message","data":{"result":"ClientPrintJob done"}})",
              got[got.size() - 2].dump());
    EXPECT_EQ(R"({"id":"e2ejob01","type":"message","last":true})", got.back().dump());
    uint32_t jobId = 0;
    // Statuses lie between the first envelope and the final two: with five envelopes these are
    // indexes 1 and 2. Adding 2 to i avoids subtracting from an unsigned size.
    for (size_t i = 1; i + 2 < got.size(); ++i) {
        const json& status = got[i]["data"];
        ASSERT_TRUE(status.contains("id") && status.contains("state")) << status.dump();
        jobId = status["id"].get<uint32_t>();
    }
    // The third envelope from the end is the last status, so the job had ended before "done" was
    // sent.
    EXPECT_TRUE(orvn::IsFinalJobState(got[got.size() - 3]["data"]["state"].get<uint32_t>()));
    // Compared inside EXPECT_TRUE so that a mismatch does not print 256 KiB twice.
    EXPECT_TRUE(data == SpooledFile(static_cast<int>(jobId))) << "the spooled data differs";
    // The job's folder went before "done"; the frame's own file goes with the connection.
    for (const auto& e : std::filesystem::directory_iterator(tmp.Path()))
        EXPECT_NE(0u, e.path().filename().string().rfind("pfg", 0)) << "left behind: " << e.path();
    // Nothing follows the last envelope.
    EXPECT_FALSE(ws.Read(std::chrono::milliseconds(1500)));
    // Ends the connection while the agent still runs. The agent removes the frame's file in its
    // own time, so the folder is polled for up to 5 seconds.
    client.reset();
    for (int i = 0; i < 100 && !std::filesystem::is_empty(tmp.Path()); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(std::filesystem::is_empty(tmp.Path()));
}

namespace {

// A started agent with a page connected to it.
class AgentJobTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ORVN_REQUIRE_CUPS();
        agent.WriteConfig({{"Port", std::to_string(port)}});
        agent.WriteAllowList("localhost:8000\n");
    }
    // Call it once, before SendJob. A failed ASSERT leaves only this function, not the test that
    // called it. The greeting is read here, or Answers would take it for the job's first envelope.
    void Start()
    {
        agent.Start({"-d"});
        ASSERT_TRUE(agent.WaitListening(port)) << agent.Stderr();
        ASSERT_EQ(page.Connect("127.0.0.1", port, "/", "http://localhost:8000"), 101);
        ASSERT_TRUE(page.Read()); // greeting
    }
    void SendJob(const std::string& id, const std::string& data, const std::string& printer)
    {
        page.SendBinary(std::string("cpj\x02", 4) + JobPayload("", data, printer) + std::string(2, '\0') + id);
    }
    // The answers to the job up to its last envelope (empty when none came).
    std::vector<json> Answers()
    {
        std::vector<json> got;
        while (got.empty() || !got.back().contains("last")) {
            auto message = page.Read(std::chrono::seconds(60));
            // Envelopes already read are dropped too, so a list that is not empty always ends with
            // the "last" one.
            if (!message)
                return {};
            got.push_back(json::parse(message->Data));
        }
        return got;
    }
    // The processes the agent started that still run.
    std::vector<pid_t> Children() const
    {
        std::vector<pid_t> pids;
        for (const auto& e : std::filesystem::directory_iterator("/proc")) {
            // Entries without a stat file, and processes that went away since the listing, fail
            // the read and are skipped.
            std::ifstream stat(e.path() / "stat");
            std::string line;
            if (!std::getline(stat, line))
                continue;
            // pid (comm) state ppid: comm may hold spaces, so read after its last ")".
            const size_t close = line.rfind(')');
            if (close == std::string::npos)
                continue;
            // For "42 (a) b) S 17" this leaves " S 17": state S, parent 17.
            std::istringstream rest(line.substr(close + 1));
            std::string state;
            pid_t parent = 0;
            rest >> state >> parent;
            // A child that has exited but is not yet reaped is still listed, with state Z, and
            // does not count.
            if (parent == agent.Pid() && state != "Z")
                pids.push_back(static_cast<pid_t>(std::stol(e.path().filename().string())));
        }
        return pids;
    }

    // Members are destroyed in reverse order, so the page's connection goes before the agent.
    AgentProcess agent;
    const uint16_t port = FreePort();
    WSClient page;
};

} // namespace

TEST_F(AgentJobTest, AMegabyteCustomPaperNameIsNoPaperAndTheAgentLives)
{
    Start();
    // A custom-size printer: the name is read as a custom paper, then refused as a size.
    const std::string paper = "Custom." + std::string(1 << 20, '6') + "x6";
    SendJob("bigpaper", "raw data", R"({"type":1,"name":"orvn-label","paper":")" + paper + R"("})");
    const std::vector<json> got = Answers();
    // An empty list means the answers stopped coming, so the message tells whether the agent was
    // still running.
    ASSERT_FALSE(got.empty()) << "no answer; agent running: " << agent.Running() << "\n" << agent.Log();
    EXPECT_EQ(R"({"id":"bigpaper","type":"message","data":{"result":"ClientPrintJob done"}})",
              got[got.size() - 2].dump());
    EXPECT_TRUE(agent.Running());
}

TEST_F(AgentJobTest, AnotherPageIsServedWhileAnOfficeDocumentIsConverted)
{
    ASSERT_TRUE(std::filesystem::exists("/usr/bin/libreoffice"))
        << "needs LibreOffice (scripts/install-deps.sh installs libreoffice-writer-nogui)";
    Start();
    // Four thousand paragraphs keep the converter busy long enough for a second page to connect
    // meanwhile.
    std::string rtf = "{\\rtf1\\ansi ";
    for (int i = 0; i < 4000; ++i)
        rtf += "Line " + std::to_string(i) + " of a long report\\par ";
    rtf += "}";
    const std::string zip = MakeZip({{"metadata.json", R"([{"file_name":"report.rtf","copies":1}])"},
                                     {"report.rtf", rtf}});
    SendJob("office01", zip, R"({"type":1,"name":"orvn-raw"})");

    std::vector<pid_t> converter;
    // Looks every 25 ms for up to 10 seconds. The child must be caught before the second page
    // connects, or the check on it below would prove nothing.
    for (int i = 0; i < 400 && converter.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        converter = Children();
    }
    ASSERT_FALSE(converter.empty()) << "the conversion never started\n" << agent.Log();

    WSClient second;
    ASSERT_EQ(second.Connect("127.0.0.1", port, "/", "http://localhost:8000"), 101);
    auto greeting = second.Read(std::chrono::seconds(5));
    ASSERT_TRUE(greeting);
    EXPECT_NE(greeting->Data.find("CONNECTED"), std::string::npos) << greeting->Data;
    // Answered while the converter still runs: the main thread did not wait for it.
    EXPECT_EQ(0, ::kill(converter.front(), 0)) << "the second page was served only after the conversion";

    // The first page's answers have waited unread until now.
    const std::vector<json> got = Answers();
    ASSERT_FALSE(got.empty()) << agent.Log();
    EXPECT_EQ(R"({"id":"office01","type":"message","data":{"result":"ClientPrintJob done"}})",
              got[got.size() - 2].dump());
}

TEST_F(AgentJobTest, TheStartRemovesOnlyTheLeftoversOfAnEarlierRun)
{
    namespace fs = std::filesystem;
    const fs::path tmp = agent.Home() / "tmp";
    const std::string hex = "0123456789ABCDEF0123456789ABCDEF";
    // One name of each kind: a prefix with 32 upper-case hex digits, a prefix with six characters
    // after the dot, and an upper-case UUID ending in .pdf.
    const std::vector<std::string> leftovers = {"tmp" + hex, "pfg" + hex, "orvnconv.Ab3xYz",
                                                "01234567-89AB-CDEF-0123-456789ABCDEF.pdf"};
    // Near misses, which must stay: 31 digits instead of 32, lower-case digits, an added ending,
    // seven characters after the dot, another extension, and one unrelated name.
    const std::vector<std::string> others = {"tmp" + hex.substr(1), "tmp0123456789abcdef0123456789abcdef",
                                             "pfg" + hex + ".keep", "notes.txt", "orvnconv.toolong",
                                             "01234567-89AB-CDEF-0123-456789ABCDEF.txt"};
    for (const std::string& name : leftovers) {
        // These two kinds are folders with a file inside, so removing them takes more than
        // deleting an empty directory.
        if (name.rfind("pfg", 0) == 0 || name.rfind("orvnconv", 0) == 0) {
            fs::create_directories(tmp / name);
            WriteFile(tmp / name / ("raw" + hex), "job data");
        } else {
            WriteFile(tmp / name, "message");
        }
    }
    for (const std::string& name : others)
        WriteFile(tmp / name, "not the agent's");
    // A leftover's name on another user's file (a shared /tmp): not this agent's.
    const std::string foreign = "tmp" + std::string(32, 'F');
    WriteFile(tmp / foreign, "another user's message");
    // Giving a file away takes root, so the outcome is kept for the check after the start.
    const bool chowned = ::chown((tmp / foreign).c_str(), 65534, 65534) == 0;
    if (!chowned)
        std::cout << "[   NOTE   ] not root: the other user's file is left out" << std::endl;
    // A link with a job folder's name is not a folder of the agent's: neither it nor its target goes.
    TempDir outside;
    WriteFile(outside.Path() / "keep", "x");
    // The final "0" replaces the F of hex, which keeps the name well formed yet different from the
    // leftover folder's.
    fs::create_directory_symlink(outside.Path(), tmp / ("pfg" + hex.substr(0, 31) + "0"));

    // The checks follow without polling, so the cleanup has to be over by the time the page is
    // greeted.
    Start();
    // symlink_status looks at the name itself and does not follow a link.
    for (const std::string& name : leftovers)
        EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / name))) << name;
    for (const std::string& name : others)
        EXPECT_TRUE(fs::exists(tmp / name)) << name;
    EXPECT_TRUE(fs::is_symlink(tmp / ("pfg" + hex.substr(0, 31) + "0")));
    // With the owner changed the file must remain; otherwise it is the test user's own, an
    // ordinary leftover, and must be gone.
    EXPECT_EQ(chowned, fs::exists(tmp / foreign));
    EXPECT_TRUE(fs::exists(outside.Path() / "keep"));
}
