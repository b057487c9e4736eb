// Windows file printing end to end: orvn.exe under Wine takes print jobs from
// a page and writes a raw file to a port that the prefix's dosdevices maps
// to a file on the Linux side, fails a job whose port refuses the data, and
// prints an office document through the stand-in automation server of the
// test build (registered under "Word.Application"), which records its calls.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/printing/jobs/JobTestSupport.h"
#include "tests/support/WineAgent_posix.h"

using namespace orvn::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

class FilePrint : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // A failed start returns before the prefix is touched and leaves registered_ false; SetUp
        // then reports the reason.
        agent_ = new WineAgent();
        if (!agent_->Failure().empty())
            return;
        // The stand-in server lives in the prefix and logs beside itself.
        const fs::path folder = agent_->Wine().Prefix() / "drive_c" / "orvn-test";
        fs::create_directories(folder);
        fs::copy_file(WinTestBin() / "FakeOffice.dll", folder / "FakeOffice.dll", fs::copy_options::overwrite_existing);
        std::string err;
        // The outcome is kept rather than asserted, so the port tests still run when only the Word
        // server could not be registered.
        registered_ = agent_->Wine().RunTool("/usr/bin/wine", {"regsvr32", "/s", "C:\\orvn-test\\FakeOffice.dll"},
                                             120s, &err) == 0;
    }
    static void TearDownTestSuite()
    {
        delete agent_;
        agent_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(agent_->Failure().empty()) << agent_->Failure(); }

    static fs::path OfficeLog() { return agent_->Wine().Prefix() / "drive_c" / "orvn-test" / "FakeOffice.dll.log"; }

    // Maps the Windows device name (lower case, e.g. "lpt3") to target.
    static void MapDevice(const std::string& device, const fs::path& target)
    {
        const fs::path link = agent_->Wine().Prefix() / "dosdevices" / device;
        // This deletes the link itself, not its target, and does nothing if there is none. Without
        // it create_symlink would throw on a name that already exists.
        fs::remove(link);
        fs::create_symlink(target, link);
    }

    // Sends one job and reads its messages up to the last envelope.
    static std::vector<json> Send(const std::string& id, const std::string& header, const std::string& data,
                                  const std::string& printer)
    {
        std::unique_ptr<WSClient> ws = agent_->Connect();
        EXPECT_TRUE(ws);
        if (!ws)
            return {};
        ws->SendBinary(std::string("cpj\x02", 4) + JobPayload(header, data, printer) + std::string(2, '\0') + id);
        std::vector<json> got;
        // The empty check comes first because back() needs an element. A timeout also ends the
        // loop, so the caller can get a list without a last envelope and must check the size
        // before indexing.
        while (got.empty() || !got.back().contains("last")) {
            auto message = ws->Read(120s);
            EXPECT_TRUE(message) << "no answer after " << got.size() << " messages";
            if (!message)
                break;
            got.push_back(json::parse(message->Data));
        }
        return got;
    }

    static std::string Dump(const std::vector<json>& got)
    {
        std::string text;
        for (const json& j : got)
            text += j.dump() + "\n";
        return text;
    }

    static WineAgent* agent_;
    static bool registered_;
};

WineAgent* FilePrint::agent_ = nullptr;
bool FilePrint::registered_ = false;

} // namespace

TEST_F(FilePrint, ARawFileReachesThePortByteExactOncePerCopy)
{
    const fs::path out = agent_->Wine().Scratch() / "lpt3.out";
    WriteFile(out, "");
    MapDevice("lpt3", out);
    std::string data(2500, '\0');
    // The bytes run 0, 32, 65, 98 and so on; at i = 8, 1048 >> 2 is 262, which wraps to 6. The
    // first 1024 bytes hold every byte value four times, so a cut at a zero byte or a line-end
    // translation would show.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>((i * 131) >> 2);
    const auto got = Send("portjob1", "PCC=2|", data, R"({"type":2,"port":"lpt3"})");
    ASSERT_GE(got.size(), 3u) << Dump(got);
    EXPECT_EQ(R"({"id":"portjob1","type":"message","data":{"result":"ClientPrintJob done"}})",
              got[got.size() - 2].dump())
        << Dump(got);
    // Two copies of 2500 bytes make 5000. The comparison sits inside EXPECT_TRUE so that a failure
    // prints the size instead of the binary data.
    EXPECT_TRUE(ReadFile(out) == data + data) << "the port got " << ReadFile(out).size() << " bytes";
}

TEST_F(FilePrint, APortThatRefusesTheDataFailsTheJob)
{
    // Linux lets /dev/full be opened but fails writes to it with "no space left", so the error
    // comes from writing, not from a missing port.
    MapDevice("lpt4", "/dev/full");
    const auto got = Send("portjob2", "", std::string(5000, 'x'), R"({"type":2,"port":"LPT4"})");
    ASSERT_GE(got.size(), 2u) << Dump(got);
    // A quote in the reason is escaped twice: it is \" in the inner text and \\\" once the
    // envelope around it is dumped.
    const std::string all = Dump(got);
    // The reason is JSON text inside the message's JSON text.
    EXPECT_NE(all.find(R"(Job cancelled: Could not print to port \\\"LPT4\\\": )"), std::string::npos) << all;
    EXPECT_EQ(all.find("ClientPrintJob done"), std::string::npos) << all;
}

TEST_F(FilePrint, APathIsNeverOpenedAsAPort)
{
    const auto got = Send("portjob3", "", "data", R"({"type":2,"port":"C:\\orvn-test\\x.prn"})");
    const std::string all = Dump(got);
    EXPECT_NE(all.find("only the ports LPT1 to LPT9 and COM1 to COM99 can be printed to."), std::string::npos) << all;
    // Suite set-up created this folder, so opening the path for writing could have made the file;
    // its absence shows more than the error text does.
    EXPECT_FALSE(fs::exists(agent_->Wine().Prefix() / "drive_c" / "orvn-test" / "x.prn"));
}

TEST_F(FilePrint, AWordDocumentPrintsThroughWordReadOnlyWithoutMacros)
{
    ASSERT_TRUE(registered_) << "regsvr32 of the stand-in server failed";
    // Calls logged by an earlier run would otherwise satisfy the checks below.
    fs::remove(OfficeLog());
    const std::string metadata = R"([{"file_name":"letter.docx","copies":2,"file_type":3,"range":"2-3"}])";
    const auto got = Send("wordjob1", "", MakeZip({{"metadata.json", metadata}, {"letter.docx", "PK fake docx"}}),
                          R"({"type":1,"name":"orvn-laser"})");
    ASSERT_GE(got.size(), 3u) << Dump(got);
    EXPECT_EQ(R"({"id":"wordjob1","type":"message","data":{"result":"ClientPrintJob done"}})",
              got[got.size() - 2].dump())
        << Dump(got);

    std::vector<std::string> lines;
    {
        std::ifstream in(OfficeLog());
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
    }
    // Searching backwards from position 0 can match only at the start of a line, which makes this
    // a prefix test.
    const auto has = [&lines](const std::string& prefix) {
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
    };
    const std::string all = [&lines] {
        std::string t;
        for (const auto& l : lines)
            t += l + "\n";
        return t;
    }();
    EXPECT_TRUE(has("WordApp.AutomationSecurity=3")) << all;
    EXPECT_TRUE(has("Documents.Open(FileName=")) << all;
    EXPECT_NE(all.find("\\letter.docx, ConfirmConversions=false, ReadOnly=true"), std::string::npos) << all;
    EXPECT_TRUE(has("WordApp.ActivePrinter=orvn-laser")) << all;
    // The range "2-3" arrives as the page list 2,3, and the closing comma keeps a longer list such
    // as 2,30 from matching.
    EXPECT_TRUE(has("Document.PrintOut(Background=true, Range=4, Item=0, Copies=2, Pages=2,3,")) << all;
    ASSERT_FALSE(lines.empty());
    // Quit must be the final call: nothing may use Word after it, and a job that leaves Word open
    // fails here.
    EXPECT_EQ(lines.back(), "WordApp.Quit(SaveChanges=0)") << all;
}
