// Scanning through the real orvn.exe under Wine: a page lists and describes
// the project's TWAIN test source through Wine's source manager, scans its
// three feeder pages as JPEG frames with the source's pixels, and gets the
// errors of jobs that cannot run.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/BrillTypes.h"
#include "tests/scanning/ScanCheck.h"
#include "tests/support/WineAgent_posix.h"
#include "tests/support/WSClient.h"

namespace orvn::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Drives scan requests through one shared agent whose Wine prefix holds the test source under a
// file name that Wine's manager loads. Suite set-up fixes the source's environment before the
// agent starts, and each test opens its own connection. Ask sends a request and sorts the answers
// into JSON texts and image frames until the last envelope, which it keeps as the final text. The
// tests then compare those texts with Last and decode the images to check sample pixels.
constexpr const char* kSource = "Orvane Test Flatbed";

class WindowsScanTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Read by the test source inside the agent.
        setenv("ORVN_TEST_TWAIN_PAGES", "3", 1);
        // Values left in the caller's environment would reach the test source too and could change
        // what it does, so they are cleared before the agent starts.
        unsetenv("ORVN_TEST_TWAIN_MODE");
        unsetenv("ORVN_TEST_TWAIN_LOG");
        // "Cam" is the video device that the last test expects to be allowed, while "Other Cam" is
        // refused there.
        agent_ = new WineAgent({"localhost:8000", "Cam"}, [](WinePrefix& wine) {
            // Wine's source manager loads only the names of its own sources:
            // the test source stands in for its SANE source.
            const fs::path folder = wine.Prefix() / "drive_c" / "windows" / "twain_64";
            fs::create_directories(folder);
            // Without overwrite_existing the copy would fail if the prefix already had a sane.ds.
            fs::copy_file(WinTestBin() / "twain" / "orvn_test.ds", folder / "sane.ds",
                          fs::copy_options::overwrite_existing);
        });
    }
    static void TearDownTestSuite()
    {
        delete agent_;
        agent_ = nullptr;
    }
    void SetUp() override
    {
        ASSERT_TRUE(agent_->Failure().empty()) << agent_->Failure();
        ws_ = agent_->Connect();
        ASSERT_TRUE(ws_);
    }

    // The replies to one request up to its last envelope: texts, and the
    // binary frames without their trailing id.
    struct Reply {
        // The last envelope is included, so a request with one answer gives two texts.
        std::vector<TJSONObject> Texts;
        // Frames are in order of arrival, which the feeder test relies on to match pages with
        // colours. Their position relative to the texts is not kept.
        std::vector<std::string> Images;
    };
    Reply Ask(const std::string& id, const std::string& type, const std::string& data)
    {
        ws_->SendText(TJSONObject{{"id", id}, {"type", type}, {"data", data}}.dump());
        Reply reply;
        for (;;) {
            // The 90 seconds apply to each message, not to the whole request. On a timeout the
            // test is marked failed and whatever has arrived is returned, so callers assert the
            // sizes before indexing.
            auto m = ws_->Read(90s);
            if (!m) {
                ADD_FAILURE() << "no last envelope for " << id;
                return reply;
            }
            if (!m->Text) {
                EXPECT_GT(m->Data.size(), id.size());
                // With the id "s1", a frame of 1002 bytes is 1000 bytes of image followed by the
                // two characters of the id.
                EXPECT_EQ(id, m->Data.substr(m->Data.size() - id.size())) << "an image frame ends with its id";
                reply.Images.push_back(m->Data.substr(0, m->Data.size() - id.size()));
                continue;
            }
            TJSONObject t = TJSONObject::parse(m->Data);
            EXPECT_EQ(id, t["id"]);
            // This is read before the move below, after which t no longer holds the envelope.
            const bool last = t.contains("last");
            reply.Texts.push_back(std::move(t));
            if (last)
                return reply;
        }
    }

    static WineAgent* agent_;
    std::unique_ptr<WSClient> ws_;
};

WineAgent* WindowsScanTest::agent_ = nullptr;

TJSONObject Last(const std::string& id)
{
    return {{"id", id}, {"type", "message"}, {"last", true}};
}

TEST_F(WindowsScanTest, APageListsAndDescribesTheTestSource)
{
    const Reply list = Ask("l1", "scanner_list", "{}");
    ASSERT_EQ(2u, list.Texts.size());
    const TJSONObject& names = list.Texts[0]["data"]["result"];
    ASSERT_TRUE(names.is_array()) << list.Texts[0].dump();
    EXPECT_NE(std::find(names.begin(), names.end(), kSource), names.end()) << names.dump();

    // The odd capitals are deliberate: this lookup ignores case and answers with the source's own
    // spelling. A scan job is stricter, as the last test shows.
    const Reply info = Ask("i1", "scanners_complete_list", R"({"scanner_name": "ORVANE test Flatbed"})");
    ASSERT_EQ(2u, info.Texts.size());
    EXPECT_EQ(TJSONObject::parse(R"({"id": "i1", "type": "message", "data": {"result": [{"name":
        "Orvane Test Flatbed", "XDPI": [75, 100, 150, 300], "YDPI": [75, 100, 150, 300], "duplex": true,
        "feeder": false, "controlledByUI": true, "status": "", "manufacturer": "Orvane Test Works"}]}})")
                  .dump(),
              info.Texts[0].dump());
    EXPECT_EQ(Last("i1"), info.Texts[1]);

    // An unknown scanner gives an error envelope here, not an entry in a result list, and the last
    // envelope still follows.
    const Reply unknown = Ask("i2", "scanners_complete_list", R"({"scanner_name": "Acme Flat 9"})");
    ASSERT_EQ(2u, unknown.Texts.size());
    EXPECT_EQ((TJSONObject{{"id", "i2"}, {"type", "error"}, {"data", "The scanner name `Acme Flat 9` does not exist."}}),
              unknown.Texts[0]);
}

TEST_F(WindowsScanTest, AFeederJobSendsEachPageAsAJpegFrameWithTheSourcesPixelsThenTheLastEnvelope)
{
    // With a feeder_count of 0 the job takes all three pages that suite set-up gave the source.
    const Reply r = Ask("s1", "scan_job",
                        std::string(R"({"scanner_name": ")") + kSource +
                            R"(", "resolution": 100, "enable_feeder": true, "feeder_count": 0})");
    ASSERT_EQ(2u, r.Texts.size());
    EXPECT_EQ((TJSONObject{{"id", "s1"}, {"type", "message"}, {"data", {{"result", "Parsing OK. Starting scanning"}}}}),
              r.Texts[0]);
    EXPECT_EQ(Last("s1"), r.Texts[1]);
    ASSERT_EQ(3u, r.Images.size());
    // One colour per page as 0xRRGGBB: red, green, blue. A repeated or swapped page therefore
    // fails.
    const uint32_t colours[] = {0xFF0000, 0x00FF00, 0x0000FF};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE("page " + std::to_string(i + 1));
        const ScanResult page = Decode(r.Images[i]);
        EXPECT_EQ("JPEG", page.Format);
        // The size is asserted before any pixel is read, so the sample points below lie inside the
        // image. At 100 dots per inch, 200 by 300 pixels is a page of 2 by 3 inches.
        ASSERT_EQ(200, page.Width);
        ASSERT_EQ(300, page.Height);
        EXPECT_EQ(24, page.BitsPerPixel);
        // The black block top left, the page's colour above the middle, white below.
        auto near = [](uint32_t got, uint32_t want) {
            // JPEG is lossy, so each channel may differ by up to 24. For red 0xFF0000, 0xF01010
            // passes with differences of 15, 16 and 16, while 0xE00000 fails with 31. The casts to
            // int keep the subtraction from wrapping below zero.
            for (int shift : {16, 8, 0})
                if (std::abs(int((got >> shift) & 0xFF) - int((want >> shift) & 0xFF)) > 24)
                    return false;
            return true;
        };
        // The mask drops the top byte, so only the three colour channels are compared.
        EXPECT_TRUE(near(PixelAt(page.Pixels, 10, 10) & 0xFFFFFF, 0x000000)) << std::hex << PixelAt(page.Pixels, 10, 10);
        EXPECT_TRUE(near(PixelAt(page.Pixels, 150, 100) & 0xFFFFFF, colours[i]))
            << std::hex << PixelAt(page.Pixels, 150, 100);
        EXPECT_TRUE(near(PixelAt(page.Pixels, 100, 250) & 0xFFFFFF, 0xFFFFFF))
            << std::hex << PixelAt(page.Pixels, 100, 250);
    }
}

// A TIFF document is made by the img.dll beside orvn.exe.
TEST_F(WindowsScanTest, ATiffJobIsMadeByTheImageLibraryThatComesWithTheAgent)
{
    const Reply r = Ask("t1", "scan_job", R"({"scanner_name": "Orvane Test Flatbed", "resolution": 75, "output_image_format": 2})");
    ASSERT_EQ(1u, r.Images.size()) << (r.Texts.empty() ? "" : r.Texts.front().dump());
    EXPECT_EQ(r.Images[0].substr(0, 4), std::string("II*\0", 4));
    ASSERT_FALSE(r.Texts.empty());
    EXPECT_EQ(Last("t1"), r.Texts.back());
}

TEST_F(WindowsScanTest, JobsThatCannotRunGetTheirTextThenTheLastEnvelope)
{
    // Wine lists no camera through DirectShow.
    const Reply cameras = Ask("v1", "video_input_list", "{}");
    ASSERT_EQ(2u, cameras.Texts.size());
    EXPECT_EQ((TJSONObject{{"id", "v1"}, {"type", "message"}, {"data", {{"result", TJSONObject::array()}}}}),
              cameras.Texts[0]);
    const struct {
        const char* data;
        std::string error; // a part of the error text
    } cases[] = {
        {R"({"scanner_name": "orvane test flatbed", "resolution": 100})",
         "The specified scanner name `orvane test flatbed` is not valid."},
        {R"({"use_video_device": true, "video_device_name": "Other Cam"})",
         "Cannot perform video scan job because the device name `Other Cam` is not in the allow list."},
        // Allowed, but Wine has no cameras.
        {R"({"use_video_device": true, "video_device_name": "Cam"})", "Video device name `Cam` was not found."},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string id = "e" + std::to_string(++n);
        const Reply r = Ask(id, "scan_job", c.data);
        ASSERT_GE(r.Texts.size(), 2u);
        EXPECT_TRUE(r.Images.empty());
        const TJSONObject& error = r.Texts[r.Texts.size() - 2];
        EXPECT_EQ("error", error["type"]) << error.dump();
        EXPECT_NE(std::string::npos, error["data"].get<std::string>().find(c.error)) << error.dump();
        EXPECT_EQ(Last(id), r.Texts.back());
    }
}

} // namespace
} // namespace orvn::test
