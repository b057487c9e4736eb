// Scan jobs end to end: a page scans through the real agent over TLS from the
// SANE test backend, gets the Part's replies and a decodable image, and the
// scanner is closed after a failed job and after a connection ends mid-scan.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <thread>

#include "core/BrillTypes.h"
#include "tests/scanning/SaneTest.h"
#include "tests/scanning/ScanCheck.h"
#include "tests/support/AgentProcess.h"
#include "tests/support/WSClient.h"

namespace orvn::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class AgentScanTest : public ::testing::Test {
protected:
    void Start(const std::map<std::string, std::string>& sane = {})
    {
        config_ = std::make_unique<SaneConfig>(sane);
        port_ = FreePort();
        agent_.WriteConfig({{"Port", std::to_string(port_)}});
        agent_.WriteAllowList("localhost:8000\n");
        agent_.SetEnv("SANE_CONFIG_DIR", config_->Dir());
        agent_.Start({"-d"});
        ASSERT_TRUE(agent_.WaitListening(port_)) << agent_.Stderr();
    }
    std::unique_ptr<WSClient> Connect()
    {
        auto ws = std::make_unique<WSClient>();
        EXPECT_EQ(101, ws->Connect("127.0.0.1", port_, "/", "http://localhost:8000"));
        EXPECT_TRUE(ws->Read()); // greeting
        return ws;
    }
    static void Send(WSClient& ws, const std::string& id, const std::string& data)
    {
        ws.SendText(TJSONObject{{"id", id}, {"type", "scan_job"}, {"data", data}}.dump());
    }
    static std::string Job(const std::string& keys)
    {
        return std::string(R"({"scanner_name": ")") + kTestScanner + R"(", )" + keys + "}";
    }

    // The frames up to the last envelope of id, by request: texts parsed,
    // images without their trailing id (one of id and also).
    struct Reply {
        std::vector<TJSONObject> Texts;
        std::vector<std::string> Images;
    };
    Reply Collect(WSClient& ws, const std::string& id, std::map<std::string, Reply>* others = nullptr,
                  std::vector<std::string> also = {})
    {
        also.push_back(id);
        std::map<std::string, Reply> all;
        for (;;) {
            auto m = ws.Read(60s);
            if (!m) {
                ADD_FAILURE() << "no last envelope for " << id << "\n" << agent_.Log();
                return all[id];
            }
            if (!m->Text) {
                // Image bytes, then the id of the request they answer.
                bool matched = false;
                for (const std::string& candidate : also)
                    if (m->Data.size() > candidate.size() &&
                        m->Data.compare(m->Data.size() - candidate.size(), candidate.size(), candidate) == 0) {
                        all[candidate].Images.push_back(m->Data.substr(0, m->Data.size() - candidate.size()));
                        matched = true;
                        break;
                    }
                EXPECT_TRUE(matched) << "an image frame without a known id";
                continue;
            }
            TJSONObject t = TJSONObject::parse(m->Data);
            const std::string of = t["id"];
            const bool last = t.contains("last");
            all[of].Texts.push_back(std::move(t));
            if (last && of == id) {
                if (others)
                    *others = all;
                return all[id];
            }
        }
    }
    static TJSONObject Started(const std::string& id)
    {
        return {{"id", id}, {"type", "message"}, {"data", {{"result", "Parsing OK. Starting scanning"}}}};
    }
    static TJSONObject Failed(const std::string& id, const std::string& text)
    {
        return {{"id", id}, {"type", "error"}, {"data", text}};
    }
    static TJSONObject Last(const std::string& id) { return {{"id", id}, {"type", "message"}, {"last", true}}; }

    std::unique_ptr<SaneConfig> config_;
    AgentProcess agent_;
    uint16_t port_ = 0;
};

TEST_F(AgentScanTest, APageScansInColourAndBadJobsOnTheSameConnectionGetTheirTexts)
{
    Start();
    auto ws = Connect();
    // A colour JPEG at 100 dpi, with bad jobs sent while it scans.
    Send(*ws, "scan01", Job(R"("resolution": 100, "pixel_mode": 1, "output_image_format": 0)"));
    Send(*ws, "bad1", R"({"scanner_name": "Acme Flat 9", "resolution": 300})");
    Send(*ws, "bad2", R"({"scanner_name": true, "resolution": 300})");
    Send(*ws, "bad3", Job(R"("resolution": 300, "output_image_format": -2)"));
    Send(*ws, "other", Job(R"("resolution": 50, "pixel_mode": 0, "output_image_format": 2, "rot_angle": 90)"));
    std::map<std::string, Reply> all;
    // Jobs scan one after another: the colour one ends first.
    Collect(*ws, "other", &all, {"scan01"});

    const Reply& colour = all["scan01"];
    EXPECT_EQ((std::vector<TJSONObject>{Started("scan01"), Last("scan01")}), colour.Texts);
    ASSERT_EQ(1u, colour.Images.size());
    const ScanResult c = Decode(colour.Images[0]);
    EXPECT_EQ("JPEG", c.Format);
    EXPECT_EQ(314, c.Width);
    EXPECT_EQ(393, c.Height);
    EXPECT_EQ(24, c.BitsPerPixel);
    EXPECT_GT(ColourShare(c.Pixels), 0.3);

    EXPECT_EQ((std::vector<TJSONObject>{
                  Failed("bad1", "Scanner `Acme Flat 9` does not exist or is not available."), Last("bad1")}),
              all["bad1"].Texts);
    EXPECT_EQ((std::vector<TJSONObject>{Failed("bad2", "Scanner name is required"), Last("bad2")}), all["bad2"].Texts);
    EXPECT_EQ((std::vector<TJSONObject>{Failed("bad3", "Invalid output image format"), Last("bad3")}),
              all["bad3"].Texts);

    const Reply& grey = all["other"];
    EXPECT_EQ((std::vector<TJSONObject>{Started("other"), Last("other")}), grey.Texts);
    ASSERT_EQ(1u, grey.Images.size());
    const ScanResult g = Decode(grey.Images[0]);
    EXPECT_EQ("TIFF", g.Format);
    EXPECT_EQ(196, g.Width); // turned
    EXPECT_EQ(157, g.Height);
    EXPECT_EQ(8, g.BitsPerPixel);
    // Nothing follows.
    EXPECT_FALSE(ws->Read(1s));
}

TEST_F(AgentScanTest, AJammedFeederEndsTheJobWithItsTextAndFreesTheScanner)
{
    Start({{"read-status-code", "\"SANE_STATUS_JAMMED\""}});
    auto ws = Connect();
    // The second job would find the scanner busy had the first left it open.
    // The page is larger than the backend's pipe: its reader thread is stopped
    // while blocked on it, the first such stop of the agent's process.
    for (const char* id : {"jam1", "jam2"}) {
        Send(*ws, id, Job(R"("resolution": 50, "enable_feeder": true)"));
        EXPECT_EQ((std::vector<TJSONObject>{Started(id), Failed(id, "Scan failed: Document feeder jammed"), Last(id)}),
                  Collect(*ws, id).Texts);
    }
}

TEST_F(AgentScanTest, AConnectionClosedMidScanStopsTheScanAndClosesTheScanner)
{
    // Each buffer of the page comes 200 ms after the last: 300 dpi take about 8 s.
    Start({{"read-delay", "true"}, {"read-delay-duration", "200000"}});
    {
        auto ws = Connect();
        Send(*ws, "long", Job(R"("resolution": 300)"));
        auto started = ws->Read(30s);
        ASSERT_TRUE(started);
        EXPECT_EQ(Started("long"), TJSONObject::parse(started->Data));
        std::this_thread::sleep_for(500ms);
    } // the connection ends here
    const auto closed = Clock::now();
    auto ws = Connect();
    Send(*ws, "short", Job(R"("resolution": 50, "output_image_format": 1)"));
    const Reply next = Collect(*ws, "short");
    EXPECT_EQ((std::vector<TJSONObject>{Started("short"), Last("short")}), next.Texts);
    ASSERT_EQ(1u, next.Images.size());
    EXPECT_EQ("PNG", Decode(next.Images[0]).Format);
    // The long scan did not run to its end first (the short one alone takes about 1.4 s).
    EXPECT_LT(Clock::now() - closed, 5s);
}

} // namespace
} // namespace orvn::test
