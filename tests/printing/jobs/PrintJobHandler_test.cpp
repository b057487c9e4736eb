// The print-job handlers through the dispatcher, against the private cupsd and
// a real job watcher: what the page is sent, in which order, what reaches the
// spooler, and that nothing of a job stays behind.
#include "printing/jobs/PrintJobHandler.h"

#include <algorithm>
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <thread>

#include <cups/cups.h>
#include <cups/ppd.h>
#include <gtest/gtest.h>

#include "core/BrillUtils.h"
#include "core/Desktop.h"
#include "core/MainThread.h"
#include "printing/PrintJobsWatcher.h"
#include "printing/jobs/PrintJobGroupHandler.h"
#include "server/SubscriberManager.h"
#include "tests/printing/CupsTest.h"
#include "tests/printing/jobs/CupsJobSupport.h"
#include "tests/printing/jobs/JobTestSupport.h"
#include "tests/support/FakeConnection.h"
#include "tests/support/StubDesktop.h"
#include "tests/support/TcpCapturePeer.h"
#include "tests/support/TestEnv.h"

// How often this process reads the destination list and fetches a PPD: the
// two libcups calls are counted here on their way to libcups.
namespace {
std::atomic<int> g_destinationReads{0};
std::atomic<int> g_ppdFetches{0};
} // namespace

extern "C" int cupsGetDests2(http_t* http, cups_dest_t** dests)
{
    using TReal = int (*)(http_t*, cups_dest_t**);
    static const auto real = reinterpret_cast<TReal>(dlsym(RTLD_NEXT, "cupsGetDests2"));
    ++g_destinationReads;
    return real(http, dests);
}

extern "C" http_status_t cupsGetPPD3(http_t* http, const char* name, time_t* modtime, char* buffer,
                                     size_t bufsize)
{
    using TReal = http_status_t (*)(http_t*, const char*, time_t*, char*, size_t);
    static const auto real = reinterpret_cast<TReal>(dlsym(RTLD_NEXT, "cupsGetPPD3"));
    ++g_ppdFetches;
    return real(http, name, modtime, buffer, bufsize);
}

namespace orvn {
namespace {

using namespace std::chrono_literals;
using test::FakeConnection;

const char* const kParsingOK = "Parsing OK. Starting printing";

std::string Bytes(size_t size, unsigned seed)
{
    std::string data(size, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (char& c : data) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    return data;
}

// "cpj" 02 or "cpjg" 02, the payload, two unread bytes and the 8-byte id.
ByteArray Frame(const std::string& payload, const std::string& id, bool group = false)
{
    std::string frame = group ? std::string("cpjg\x02", 5) : std::string("cpj\x02", 4);
    frame += payload;
    frame += std::string(2, '\0');
    frame += id;
    return ByteArray(frame.begin(), frame.end());
}

// Count, N, the jobs, then their limits.
std::string GroupPayload(const std::vector<std::string>& jobs)
{
    std::string area;
    TJSONObject limits = TJSONObject::array();
    for (const std::string& job : jobs) {
        limits.push_back({{"startIndex", area.size()}, {"endIndex", area.size() + job.size() - 1}});
        area += job;
    }
    return test::Int32LE(static_cast<int32_t>(jobs.size())) + test::Int32LE(static_cast<int32_t>(area.size())) +
           area + limits.dump();
}

TJSONObject Message(const std::string& id, const TJSONObject& data)
{
    return TJSONObject{{"id", id}, {"type", "message"}, {"data", data}};
}
TJSONObject ErrorEnvelope(const std::string& id, const std::string& text)
{
    return TJSONObject{{"id", id}, {"type", "error"}, {"data", text}};
}
TJSONObject Last(const std::string& id) { return TJSONObject{{"id", id}, {"type", "message"}, {"last", true}}; }

class TRecordingDesktop : public test::StubDesktop {
public:
    TModalResult MessageBox(const std::string&, const std::string& text, TMsgDlgType type,
                            TMsgDlgButtons buttons) override
    {
        Text = text;
        Type = type;
        Buttons = buttons;
        return mrOk;
    }

    std::string Text;
    TMsgDlgType Type = TMsgDlgType::mtCustom;
    TMsgDlgButtons Buttons = 0;
};

// What a finished request's statuses say, job by job.
struct TPrinted {
    std::map<uint32_t, std::vector<TJSONObject>> Statuses;
    std::map<uint32_t, int64_t> Index; // "client_job_index" of each job (groups)
};

class PrintJobHandlerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { RegisterPrintJobHandlers(); }

    void SetUp() override
    {
        ORVN_REQUIRE_CUPS();
        SetMainThread(&main_);
        SetDesktop(&desktop_);
        watcher_ = std::make_shared<TPrintJobsWatcher>(nullptr);
        watcher_->SetPollInterval(200ms);
        watcher_->Start();
        conn_ = std::make_shared<FakeConnection>();
        mgr_ = TSubscriberManager::Create(nullptr, conn_, nullptr);
        mgr_->Parts.Set(watcher_);
    }
    void TearDown() override
    {
        if (conn_)
            conn_->Close();
        mgr_.reset();
        conn_.reset();
        watcher_.reset();
        SetDesktop(nullptr);
        SetMainThread(nullptr);
    }

    std::vector<TJSONObject> Envelopes() const
    {
        std::vector<TJSONObject> out;
        for (const std::string& text : conn_->Texts())
            out.push_back(TJSONObject::parse(text));
        return out;
    }
    // Keeps the main thread's queue running while it waits.
    bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 60s)
    {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            main_.ProcessPending();
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }
    bool WaitLast(const std::string& id)
    {
        return WaitUntil([&] {
            for (const TJSONObject& e : Envelopes())
                if (e == Last(id))
                    return true;
            return false;
        });
    }
    // The envelopes of one request after its last one came; checks that
    // nothing more follows it for a while (a few polls of the watcher).
    std::vector<TJSONObject> Finished(const std::string& id)
    {
        EXPECT_TRUE(WaitLast(id)) << conn_->Texts().size() << " frames";
        const size_t count = conn_->FrameCount();
        std::this_thread::sleep_for(700ms);
        EXPECT_EQ(count, conn_->FrameCount()) << "frames after the last envelope";
        return Envelopes();
    }
    // "Parsing OK", statuses that end in one final status per job, done, last.
    TPrinted CheckPrinted(const std::vector<TJSONObject>& got, const std::string& id, const std::string& done)
    {
        TPrinted printed;
        EXPECT_GE(got.size(), 4u);
        if (got.size() < 4)
            return printed;
        EXPECT_EQ(Message(id, {{"result", kParsingOK}}), got.front());
        EXPECT_EQ(Message(id, {{"result", done}}), got[got.size() - 2]);
        EXPECT_EQ(Last(id), got.back());
        std::map<uint32_t, bool> ended;
        for (size_t i = 1; i + 2 < got.size(); ++i) {
            const TJSONObject& data = got[i]["data"];
            EXPECT_EQ("message", got[i]["type"]) << got[i].dump();
            EXPECT_TRUE(data.contains("id") && data.contains("state")) << data.dump();
            const auto jobId = data["id"].get<uint32_t>();
            EXPECT_FALSE(ended[jobId]) << "a status after the final one: " << data.dump();
            ended[jobId] = IsFinalJobState(data["state"].get<uint32_t>());
            printed.Statuses[jobId].push_back(data);
            if (data.contains("client_job_index"))
                printed.Index[jobId] = data["client_job_index"].get<int64_t>();
        }
        for (const auto& [jobId, final] : ended)
            EXPECT_TRUE(final) << "job " << jobId << " got no final status before done";
        return printed;
    }
    // The folder the job folders are made in is empty again.
    ::testing::AssertionResult FoldersGone(std::chrono::milliseconds timeout = 20s)
    {
        if (WaitUntil([&] { return tmp_.Listing().empty(); }, timeout))
            return ::testing::AssertionSuccess();
        auto failure = ::testing::AssertionFailure() << "left behind:";
        for (const std::string& name : tmp_.Listing())
            failure << " " << name;
        return failure;
    }

    test::TempHome home_;
    // Made after the home, which must not lie inside it.
    test::ScopedTmp tmp_;
    QueueMainThread main_;
    TRecordingDesktop desktop_;
    std::shared_ptr<TPrintJobsWatcher> watcher_;
    std::shared_ptr<FakeConnection> conn_;
    std::shared_ptr<TSubscriberManager> mgr_;
};

// A raw job prints byte-exact with its copies made once by the agent (two
// copies of the data in one spooler job that has no copy count of its own).
TEST_F(PrintJobHandlerTest, ARawJobSpoolsOnceAndEndsWithDoneAfterItsFinalStatus)
{
    const std::string data = Bytes(300 * 1024, 1);
    conn_->ReceiveBinary(Frame(test::JobPayload("PCC=2|", data, R"({"type":1,"name":"orvn-raw"})"), "rawjob01"));

    const TPrinted printed = CheckPrinted(Finished("rawjob01"), "rawjob01", "ClientPrintJob done");
    ASSERT_EQ(1u, printed.Statuses.size());
    const uint32_t jobId = printed.Statuses.begin()->first;
    EXPECT_EQ(9u, printed.Statuses.begin()->second.back()["state"]);
    EXPECT_TRUE(data + data == test::SpooledFile(static_cast<int>(jobId))) << "the spooled data differs";
    const std::string copies = test::JobAttribute(static_cast<int>(jobId), "copies");
    EXPECT_TRUE(copies.empty() || copies == "1") << copies;

    EXPECT_TRUE(FoldersGone());
    EXPECT_FALSE(watcher_->IsSubscribed(jobId));
    EXPECT_TRUE(mgr_->LiveIds().empty());
}

// Two jobs of a group: their statuses carry their index, and the group is
// done only after the last of them ended.
TEST_F(PrintJobHandlerTest, AJobGroupReportsEachJobWithItsIndexAndIsDoneAfterBoth)
{
    const std::string first = Bytes(4096, 2);
    const std::string second = Bytes(5000, 3);
    const std::string payload = GroupPayload({test::JobPayload("", first, R"({"type":1,"name":"orvn-job-ok"})"),
                                              test::JobPayload("", second, R"({"type":1,"name":"orvn-raw"})")});
    conn_->ReceiveBinary(Frame(payload, "group001", true));

    const TPrinted printed = CheckPrinted(Finished("group001"), "group001", "ClientPrintJobGroup done");
    ASSERT_EQ(2u, printed.Statuses.size());
    std::map<int64_t, uint32_t> byIndex;
    for (const auto& [jobId, statuses] : printed.Statuses) {
        for (const TJSONObject& status : statuses) {
            // The index follows the status's own members.
            EXPECT_EQ("client_job_index", std::prev(status.end()).key()) << status.dump();
            EXPECT_EQ(printed.Index.at(jobId), status["client_job_index"]);
        }
        byIndex[printed.Index.at(jobId)] = jobId;
    }
    ASSERT_EQ(2u, byIndex.size());
    EXPECT_TRUE(first == test::SpooledFile(static_cast<int>(byIndex.at(0))));
    EXPECT_TRUE(second == test::SpooledFile(static_cast<int>(byIndex.at(1))));
    EXPECT_TRUE(FoldersGone());
}

// A job of the group that cannot be read is cancelled with its index; that
// ends the request without ending the connection, and the earlier job's
// folder still goes when that job ends.
TEST_F(PrintJobHandlerTest, ABadJobInAGroupIsCancelledWithItsIndex)
{
    const std::string payload =
        GroupPayload({test::JobPayload("", Bytes(2048, 4), R"({"type":1,"name":"orvn-job-ok"})"),
                      test::JobPayload("", "x", R"({"type":9})")});
    conn_->ReceiveBinary(Frame(payload, "badgrp01", true));

    const std::vector<TJSONObject> got = Finished("badgrp01");
    ASSERT_GE(got.size(), 3u);
    EXPECT_EQ(Message("badgrp01", {{"result", kParsingOK}}), got.front());
    EXPECT_EQ(Last("badgrp01"), got.back());
    // The first job's statuses may come before or after the second's error.
    const TJSONObject error = ErrorEnvelope("badgrp01", R"({"file":"","id":-1,"client_job_index":1,)"
                                                        R"("description":"Job cancelled: )"
                                                        R"(ClientPrintJob parsing error: Invalid printer type"})");
    const auto found = std::find(got.begin() + 1, got.end() - 1, error);
    EXPECT_NE(found, got.end() - 1) << "no error envelope for the second job";
    for (auto it = got.begin() + 1; it != got.end() - 1; ++it) {
        if (it != found) {
            EXPECT_EQ(0, (*it)["data"]["client_job_index"]) << it->dump();
        }
    }

    // The first job still runs (its backend takes two seconds); nothing more
    // is sent about it, and its folder goes with its final status.
    const size_t count = conn_->FrameCount();
    EXPECT_TRUE(FoldersGone(30s));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(count, conn_->FrameCount());

    // The connection goes on.
    conn_->ClearFrames();
    conn_->ReceiveBinary(Frame(test::JobPayload("", "after", R"({"type":1,"name":"orvn-raw"})"), "after001"));
    CheckPrinted(Finished("after001"), "after001", "ClientPrintJob done");
}

// A target without a spooler job is done when its data is written.
TEST_F(PrintJobHandlerTest, ANetworkTargetIsDoneWhenTheDataIsWritten)
{
    test::TcpCapturePeer peer;
    SitesManagerAdd("127.0.0.1:" + std::to_string(peer.Port()), true);
    const std::string data = Bytes(200 * 1024, 5);
    const std::string target = R"({"type":4,"ip":"127.0.0.1","port":)" + std::to_string(peer.Port()) + "}";
    conn_->ReceiveBinary(Frame(test::JobPayload("PCC=2|", data, target), "network1"));

    const std::vector<TJSONObject> got = Finished("network1");
    EXPECT_EQ((std::vector<TJSONObject>{Message("network1", {{"result", kParsingOK}}),
                                        Message("network1", {{"result", "ClientPrintJob done"}}), Last("network1")}),
              got);
    EXPECT_TRUE(data + data == peer.Received());
    EXPECT_TRUE(FoldersGone(1s));
}

// Every file of a print file group is spooled from the job's folder; done
// comes after the last of their jobs ended, and the folder goes then.
TEST_F(PrintJobHandlerTest, AFileGroupPrintsEachFileAndRemovesItsFolderAtTheEnd)
{
    const std::string a = Bytes(10000, 6);
    const std::string b = "%PDF-1.4\n" + Bytes(20000, 7);
    const std::string metadata =
        R"([{"file_name":"a.prn","copies":1},{"file_name":"docs/b.pdf","copies":1,"file_type":1}])";
    const std::string zip = test::MakeZip({{"metadata.json", metadata}, {"a.prn", a}, {"docs/b.pdf", b}});
    conn_->ReceiveBinary(Frame(test::JobPayload("", zip, R"({"type":1,"name":"orvn-raw"})"), "zipjob01"));

    const TPrinted printed = CheckPrinted(Finished("zipjob01"), "zipjob01", "ClientPrintJob done");
    ASSERT_EQ(2u, printed.Statuses.size());
    auto it = printed.Statuses.begin();
    EXPECT_TRUE(a == test::SpooledFile(static_cast<int>(it->first)));
    EXPECT_TRUE(b == test::SpooledFile(static_cast<int>(std::next(it)->first)));
    EXPECT_TRUE(FoldersGone());
}

// The files of one job share what they read of the print system: one
// destination list and one PPD request for their printer, not one per file.
TEST_F(PrintJobHandlerTest, TheFilesOfOneJobReadThePrinterListAndThePpdOnce)
{
    const std::string metadata = R"([{"file_name":"a.prn","copies":1},{"file_name":"b.prn","copies":2},)"
                                 R"({"file_name":"c.prn","copies":1}])";
    const std::string zip = test::MakeZip({{"metadata.json", metadata}, {"a.prn", "A"}, {"b.prn", "B"}, {"c.prn", "C"}});
    g_destinationReads = 0;
    g_ppdFetches = 0;
    conn_->ReceiveBinary(Frame(test::JobPayload("", zip, R"({"type":1,"name":"orvn-raw"})"), "shared01"));
    const TPrinted printed = CheckPrinted(Finished("shared01"), "shared01", "ClientPrintJob done");
    EXPECT_EQ(3u, printed.Statuses.size());
    EXPECT_EQ(1, g_destinationReads.load());
    EXPECT_EQ(1, g_ppdFetches.load());
}

// A file that fails cancels the job with its name; the files after it are
// not printed.
TEST_F(PrintJobHandlerTest, AFailingFileCancelsTheRestOfItsJob)
{
    const std::string third = "third-" + std::to_string(::getpid()) + "-" + std::to_string(std::rand()) + ".prn";
    const std::string metadata = R"([{"file_name":"first.prn","copies":1},{"file_name":"missing.prn","copies":1},)"
                                 R"({"file_name":")" + third + R"(","copies":1}])";
    const std::string zip = test::MakeZip({{"metadata.json", metadata}, {"first.prn", "one"}, {third, "three"}});
    conn_->ReceiveBinary(Frame(test::JobPayload("", zip, R"({"type":1,"name":"orvn-raw"})"), "failing1"));

    const std::vector<TJSONObject> got = Finished("failing1");
    ASSERT_GE(got.size(), 3u);
    EXPECT_EQ(Message("failing1", {{"result", kParsingOK}}), got.front());
    EXPECT_EQ(ErrorEnvelope("failing1", R"({"file":"missing.prn","id":-1,"description":"Job cancelled: Invalid )"
                                        R"(ClientPrintJob: missing.prn is not in the PrintFileGroup"})"),
              got[got.size() - 2]);
    EXPECT_EQ(Last("failing1"), got.back());
    for (const std::string& name : test::AllJobNames())
        EXPECT_NE(third, name);
    EXPECT_TRUE(FoldersGone());
}

// Payloads that are cut short, that lie about their lengths or that are not
// what they claim: the reader's text, the last envelope, nothing spooled or
// left behind, and the connection goes on.
TEST_F(PrintJobHandlerTest, PayloadsThatCannotBeReadAreAnsweredWithTheReadersText)
{
    const char* const inconsistent = "Invalid ClientPrintJob: The data indexes are not consistent";
    const struct Case {
        std::string Payload;
        bool Group;
        std::string Text; // the whole text, or its start when it ends in "*"
    } cases[] = {
        {"abc", false, inconsistent},
        {test::Int32LE(1000) + "abc" + R"({"type":0})", false, inconsistent},
        {test::Int32LE(-5) + R"({"type":0})", false, inconsistent},
        {test::JobPayload("PCC=2", "ABC", R"({"type":0})"), false, "Invalid ClientPrintJob: The header is not complete"},
        {test::JobPayload("", "data", "{not json"), false, "Invalid ClientPrintJob: JSON data is invalid: *"},
        {test::JobPayload("", "data", R"({"type":7})"), false, "ClientPrintJob parsing error: Invalid printer type"},
        {test::JobPayload("", std::string("PK\x03\x04", 4) + "garbage", R"({"type":0})"), false,
         "Invalid ClientPrintJob: The PrintFileGroup is corrupt: *"},
        {test::JobPayload("", test::MakeZip({{"other.json", "[]"}}), R"({"type":0})"), false,
         "Invalid ClientPrintJob: Invalid ZIP file"},
        {test::Int32LE(2) + test::Int32LE(9999) + "[]", true,
         "Invalid ClientPrintJobGroup: The data indexes are not consistent"},
        {test::Int32LE(2) + test::Int32LE(0) + R"([{"startIndex":0,"endIndex":0}])", true,
         "Invalid ClientPrintJobGroup: Jobs Count does not match JSON metadata value"},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string id = "bad" + std::to_string(10000 + n++);
        conn_->ClearFrames();
        conn_->ReceiveBinary(Frame(c.Payload, id, c.Group));
        const std::vector<TJSONObject> got = Envelopes();
        ASSERT_EQ(2u, got.size()) << c.Text;
        const std::string text = got[0]["data"].is_string() ? got[0]["data"].get<std::string>() : "";
        EXPECT_EQ("error", got[0]["type"]) << c.Text;
        if (c.Text.back() == '*')
            EXPECT_EQ(0u, text.rfind(c.Text.substr(0, c.Text.size() - 1), 0)) << text;
        else
            EXPECT_EQ(c.Text, text);
        EXPECT_EQ(Last(id), got[1]);
        EXPECT_TRUE(tmp_.Listing().empty()) << c.Text;
    }
    conn_->ClearFrames();
    conn_->ReceiveBinary(Frame(test::JobPayload("", "fine", R"({"type":1,"name":"orvn-raw"})"), "fine0001"));
    CheckPrinted(Finished("fine0001"), "fine0001", "ClientPrintJob done");
}

// The connection ends while a job is still watched: nothing is sent after
// that, and the handler, freed on the connection's thread, leaves the watcher
// and takes its folder with it.
TEST_F(PrintJobHandlerTest, AConnectionThatEndsMidJobStopsEverySendAndLeavesNothingBehind)
{
    conn_->ReceiveBinary(Frame(test::JobPayload("", Bytes(1024, 8), R"({"type":1,"name":"orvn-job-ok"})"), "closing1"));
    ASSERT_TRUE(WaitUntil([&] { return Envelopes().size() >= 2; }, 20s));
    const TJSONObject status = Envelopes()[1]["data"];
    ASSERT_TRUE(status.contains("id")) << status.dump();
    const auto jobId = status["id"].get<uint32_t>();
    ASSERT_TRUE(watcher_->IsSubscribed(jobId));
    EXPECT_FALSE(tmp_.Listing().empty());

    std::thread connectionThread([&] { conn_->Close(); });
    connectionThread.join();
    const size_t count = conn_->FrameCount();
    // A delivery under way when the connection ended frees the handler itself, at its end.
    EXPECT_TRUE(WaitUntil([&] { return !watcher_->IsSubscribed(jobId); }, 5s));
    EXPECT_TRUE(FoldersGone(5s));
    // The job ends on its own (two seconds); nobody is told.
    ASSERT_TRUE(WaitUntil([&] { return IsFinalJobState(std::stoul("0" + test::JobAttribute(static_cast<int>(jobId),
                                                                                                "job-state"))); },
                          30s));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(count, conn_->FrameCount());
}

// Without a job watcher no spooler job can be followed: the page is told so
// with the file's folder, and the job is done once its file printed.
TEST_F(PrintJobHandlerTest, AJobThatCannotBeWatchedSaysSoAndIsDoneAfterPrinting)
{
    mgr_->Parts.Set(std::shared_ptr<TPrintJobsWatcher>());
    conn_->ReceiveBinary(Frame(test::JobPayload("", "unwatched", R"({"type":1,"name":"orvn-raw"})"), "nowatch1"));
    const std::vector<TJSONObject> got = Finished("nowatch1");
    ASSERT_EQ(4u, got.size());
    const TJSONObject& data = got[1]["data"];
    ASSERT_TRUE(data["file"].is_string());
    const std::string folder = data["file"];
    EXPECT_EQ(0u, folder.rfind(tmp_.Path().string() + "/pfg", 0)) << folder;
    EXPECT_EQ('/', folder.back());
    EXPECT_EQ(Message("nowatch1", TJSONObject({{"file", folder},
                                               {"id", -1},
                                               {"description", "Print job of this file could not be watched"}})),
              got[1]);
    EXPECT_EQ(Message("nowatch1", {{"result", "ClientPrintJob done"}}), got[2]);
    EXPECT_TRUE(FoldersGone(1s));
}

TEST_F(PrintJobHandlerTest, TheDuplexPromptIsAnInformationBoxWithOK)
{
    auto handler = std::make_shared<TPrintJobHandler>(mgr_, jtPrintJob, "duplex01", nullptr);
    const std::pair<std::string, std::string> cases[] = {
        {"", "First half of the print job has been printed.\r\nPlease flip over the printed papers for the "
             "second side printing and then click [OK];"},
        {"Turn the pages over", "Turn the pages over"},
    };
    for (const auto& [message, shown] : cases) {
        desktop_.Text.clear();
        handler->OnDuplexFinished(message);
        EXPECT_EQ(shown, desktop_.Text);
        EXPECT_EQ(TMsgDlgType::mtInformation, desktop_.Type);
        EXPECT_EQ(static_cast<TMsgDlgButtons>(mbOK), desktop_.Buttons);
    }
    EXPECT_EQ(0u, conn_->FrameCount());
}

} // namespace
} // namespace orvn
