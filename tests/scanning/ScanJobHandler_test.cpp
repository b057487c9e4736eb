// Scan jobs through the dispatcher on the SANE test backend: the replies in
// their order with the image frame, the errors of bad jobs, follow-ups that
// change nothing and a connection that ends while its job scans.
#include "scanning/ScanJobHandler.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "core/MainThread.h"
#include "scanning/ScannersWatcher.h"
#include "server/SubscriberManager.h"
#include "tests/scanning/SaneTest.h"
#include "tests/scanning/ScanCheck.h"
#include "tests/support/FakeConnection.h"
#include "tests/support/TestEnv.h"

namespace orvn {
namespace {

using namespace std::chrono_literals;
using test::FakeConnection;
using test::kTestScanner;

// Unlike the data of a Request, this data is a nested JSON object, so the comparison with a parsed
// reply covers its keys and values.
TJSONObject Message(const std::string& id, const TJSONObject& data)
{
    return TJSONObject{{"id", id}, {"type", "message"}, {"data", data}};
}
TJSONObject ErrorEnvelope(const std::string& id, const std::string& text)
{
    return TJSONObject{{"id", id}, {"type", "error"}, {"data", text}};
}
// Until waits for an envelope equal to this whole object, so one with a further key or another id
// does not end the wait.
TJSONObject Last(const std::string& id) { return TJSONObject{{"id", id}, {"type", "message"}, {"last", true}}; }

// The data travels as a string that itself holds JSON text: {"resolution": 50} is sent as
// "{\"resolution\": 50}". dump() does the escaping, so callers pass plain JSON, or text that is
// wrong on purpose.
std::string Request(const std::string& id, const std::string& data)
{
    return TJSONObject{{"id", id}, {"type", "scan_job"}, {"data", data}}.dump();
}

class ScanJobHandlerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        RegisterScanJobHandler();
        test::UseDefaultSaneConfig();
    }
    void SetUp() override
    {
        // The main thread must be set before the watcher and the connection are made, and it is
        // cleared last in TearDown.
        SetMainThread(&main_);
        watcher_ = std::make_shared<TScannersWatcher>();
        Connect();
    }
    void TearDown() override
    {
        // Closing comes first, while the manager, the watcher and the main thread are still there
        // for whatever the end of the connection sets off.
        if (conn_)
            conn_->Close();
        mgr_.reset();
        conn_.reset();
        watcher_.reset();
        SetMainThread(nullptr);
    }
    // Replaces both the connection and its manager, so the frames start again from none. The
    // watcher is kept: a second connection in one test meets the same scanner state as the first.
    void Connect(bool withWatcher = true)
    {
        conn_ = std::make_shared<FakeConnection>();
        mgr_ = TSubscriberManager::Create(nullptr, conn_, nullptr);
        if (withWatcher)
            mgr_->Parts.Set(watcher_);
    }

    // Every frame until the request's last envelope (text frames parsed,
    // binary ones as "binary" with their bytes).
    struct Frames {
        std::vector<TJSONObject> Texts;
        std::vector<std::string> Binaries;
    };
    // Runs the main thread's queue until the last envelope for id has arrived, then sorts what was
    // sent. Texts holds the envelopes of this id, while Binaries holds the images of the whole
    // connection, whichever job they belong to.
    Frames Until(const std::string& id)
    {
        const TJSONObject last = Last(id);
        const auto done = [&] {
            for (const std::string& t : conn_->Texts())
                if (TJSONObject::parse(t) == last)
                    return true;
            return false;
        };
        // A timeout is recorded as a failure but does not leave the function, so the caller still
        // gets the frames that did arrive and can show them.
        EXPECT_TRUE(main_.RunUntil(done, 60s)) << "no last envelope for " << id;
        Frames frames;
        for (const test::SentFrame& f : conn_->Frames()) {
            if (f.Binary)
                frames.Binaries.emplace_back(f.Bytes.begin(), f.Bytes.end());
            else if (TJSONObject t = TJSONObject::parse(f.Text); t["id"] == id)
                frames.Texts.push_back(t);
        }
        return frames;
    }

    // Declared first and therefore destroyed last, after the watcher and the manager that may
    // still refer to it.
    QueueMainThread main_;
    test::TempHome home_;
    std::shared_ptr<TScannersWatcher> watcher_;
    std::shared_ptr<FakeConnection> conn_;
    std::shared_ptr<TSubscriberManager> mgr_;
};

TEST_F(ScanJobHandlerTest, AJobSaysItStartsThenSendsTheImageWithItsIdThenEnds)
{
    conn_->ReceiveText(Request("scan1", std::string(R"({"scanner_name": ")") + kTestScanner +
                                            R"(", "resolution": 50, "output_image_format": 1})"));
    const Frames got = Until("scan1");
    ASSERT_EQ(2u, got.Texts.size());
    EXPECT_EQ(Message("scan1", {{"result", "Parsing OK. Starting scanning"}}), got.Texts[0]);
    EXPECT_EQ(Last("scan1"), got.Texts[1]);
    ASSERT_EQ(1u, got.Binaries.size());
    const std::string& frame = got.Binaries[0];
    // Guards the subtraction below: with fewer than 5 bytes, size() - 5 would wrap round to a huge
    // offset.
    ASSERT_GT(frame.size(), 5u);
    // The id follows the image bytes without a separator. "scan1" has 5 characters, so the image
    // is everything before the last 5 bytes.
    EXPECT_EQ("scan1", frame.substr(frame.size() - 5));
    const test::ScanResult r = test::Decode(frame.substr(0, frame.size() - 5));
    EXPECT_EQ("PNG", r.Format);
    EXPECT_EQ(157, r.Width);
    EXPECT_EQ(196, r.Height);
    EXPECT_EQ(24, r.BitsPerPixel);
    // The image frame came between the two text frames.
    const std::vector<test::SentFrame> frames = conn_->Frames();
    ASSERT_EQ(3u, frames.size());
    EXPECT_TRUE(frames[1].Binary);
}

TEST_F(ScanJobHandlerTest, BadJobsGetTheirTextThenTheLastEnvelopeAndTheConnectionGoesOn)
{
    // With "Front Camera" listed, that job gets past the allow list and fails on the system
    // instead, while "Rear Camera" stops at the list.
    test::WriteFile(home_.AgentDir() / "allow_list", "Front Camera\n");
    // The entries cover a name in another letter case, a name inside an array and a resolution
    // given as a string: none of them is converted or matched loosely.
    const struct {
        const char* data;
        const char* text;
    } cases[] = {
        {R"({"scanner_name": "Acme Flat 9", "resolution": 300})",
         "Scanner `Acme Flat 9` does not exist or is not available."},
        {R"({"scanner_name": "noname frontend-tester", "resolution": 300})",
         "Scanner `noname frontend-tester` does not exist or is not available."},
        {R"({"scanner_name": ["Noname frontend-tester"], "resolution": 300})", "Scanner name is required"},
        {R"({"scanner_name": "Noname frontend-tester", "resolution": "300"})", "Resolution is required"},
        {R"({"scanner_name": "Noname frontend-tester", "resolution": 300, "pixel_mode": -1})", "Invalid pixel mode"},
        {R"({"scanner_name": "Noname frontend-tester", "resolution": 300, "output_image_format": 9})",
         "Invalid output image format"},
        {R"({"use_video_device": true, "video_device_name": "Rear Camera"})",
         "Cannot perform video scan job because the device name `Rear Camera` is not in the allow list."},
        {R"({"use_video_device": true, "video_device_name": "Front Camera"})",
         "Video Scan is not supported under this OS"},
    };
    int n = 0;
    for (const auto& c : cases) {
        // The ids run from bad0 to bad7. They must differ, or Until would find the last envelope
        // of an earlier job and return at once.
        const std::string id = "bad" + std::to_string(n++);
        conn_->ReceiveText(Request(id, c.data));
        const Frames got = Until(id);
        EXPECT_EQ((std::vector<TJSONObject>{ErrorEnvelope(id, c.text), Last(id)}), got.Texts) << c.data;
        // Binaries spans the connection, so this also shows that the earlier bad jobs sent no
        // image.
        EXPECT_TRUE(got.Binaries.empty());
    }
    // The same connection still scans.
    conn_->ReceiveText(Request("good", std::string(R"({"scanner_name": ")") + kTestScanner + R"(", "resolution": 50})"));
    const Frames good = Until("good");
    // One starting message, one last envelope and one image. The bad jobs add nothing, as their
    // texts have other ids and they sent no binaries.
    EXPECT_EQ(3u, good.Texts.size() + good.Binaries.size());
    EXPECT_EQ("JPEG", test::FormatOf(good.Binaries.at(0)));
}

TEST_F(ScanJobHandlerTest, WithoutAScannersWatcherTheJobCannotScan)
{
    // TearDown closes just the connection that is current then, so the one from SetUp is closed
    // before it is replaced.
    conn_->Close();
    Connect(false);
    conn_->ReceiveText(Request("w", std::string(R"({"scanner_name": ")") + kTestScanner + R"(", "resolution": 50})"));
    EXPECT_EQ((std::vector<TJSONObject>{
                  ErrorEnvelope("w", "Could not establish a connection with scanner. Check if TWAIN is installed"),
                  Last("w")}),
              Until("w").Texts);
}

TEST_F(ScanJobHandlerTest, AFollowUpWithTheJobsIdChangesNothing)
{
    conn_->ReceiveText(Request("f", std::string(R"({"scanner_name": ")") + kTestScanner + R"(", "resolution": 50})"));
    // Had this been taken as a new job, the unknown scanner would give an error envelope; had it
    // changed the running one, format 1 would turn the JPEG checked below into a PNG.
    conn_->ReceiveText(Request("f", R"({"scanner_name": "other", "resolution": 1, "output_image_format": 1})"));
    conn_->ReceiveText(TJSONObject{{"id", "f"}, {"type", "ping"}, {"data", R"({"close": true})"}}.dump());
    const Frames got = Until("f");
    EXPECT_EQ((std::vector<TJSONObject>{Message("f", {{"result", "Parsing OK. Starting scanning"}}), Last("f")}),
              got.Texts);
    ASSERT_EQ(1u, got.Binaries.size());
    EXPECT_EQ("JPEG", test::FormatOf(got.Binaries[0]));
}

TEST_F(ScanJobHandlerTest, AConnectionThatEndsMidScanIsSentNothingAndTheScannerIsFreeAgain)
{
    const std::string job = std::string(R"({"scanner_name": ")") + kTestScanner + R"(", "resolution": 300})";
    conn_->ReceiveText(Request("gone", job));
    // The starting message is sent within ReceiveText, before the main thread's queue has run, so
    // exactly one frame is there already.
    ASSERT_EQ(1u, conn_->FrameCount()); // "Parsing OK"
    conn_->Close();
    // The condition never holds, so the queue runs for the full second and a result that arrives
    // late would still raise the frame count.
    main_.RunUntil([] { return false; }, 1s);
    EXPECT_EQ(1u, conn_->FrameCount());

    // The watcher is the same one, so the second job gets its image only if the ended job has let
    // go of the scanner.
    Connect();
    conn_->ReceiveText(Request("next", job));
    const Frames got = Until("next");
    ASSERT_EQ(1u, got.Binaries.size());
    EXPECT_EQ("JPEG", test::FormatOf(got.Binaries[0]));
}

} // namespace
} // namespace orvn
