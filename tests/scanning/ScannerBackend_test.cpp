// The SANE body on the test backend: the frames it must assemble (a
// three-pass scanner that sends its colours one frame each, here in the order
// green, blue, red, and a hand scanner that tells no height before the page
// ends), a scanner that stops sending, and a scan stopped as soon as it has
// started.
#include "scanning/ScannerBackend.h"

#include <chrono>
#include <cstdlib>
#include <future>

#include <gtest/gtest.h>

#include "core/MainThread.h"
#include "scanning/ScannersWatcher.h"
#include "tests/scanning/SaneTest.h"

namespace orvn {
namespace {

using namespace std::chrono_literals;

// The test backend configured as given, behind a watcher of its own.
class ScannerBackendTest : public ::testing::Test {
protected:
    void Start(const std::map<std::string, std::string>& sane)
    {
        config_ = std::make_unique<test::SaneConfig>(sane);
        config_->Use();
        SetMainThread(&main_);
        watcher_ = std::make_shared<TScannersWatcher>();
        ASSERT_TRUE(watcher_->FindScanner(test::kTestScanner, scanner_));
    }
    void TearDown() override
    {
        watcher_.reset();
        SetMainThread(nullptr);
    }
    // Runs scan on the watcher's worker and answers what it returned.
    template <typename T>
    T OnWorker(std::function<T(TScannerBackend&, const std::function<bool()>&)> scan)
    {
        auto done = std::make_shared<std::promise<T>>();
        auto result = done->get_future();
        watcher_->Queue([done, scan](TScannerBackend& backend, const std::function<bool()>& stopping) {
            try {
                done->set_value(scan(backend, stopping));
            } catch (...) {
                done->set_exception(std::current_exception());
            }
        });
        if (result.wait_for(60s) != std::future_status::ready) {
            // A worker stuck in the library cannot be stopped or waited for.
            ADD_FAILURE() << "the scan hangs";
            std::_Exit(1);
        }
        return result.get();
    }
    TScanSettings Settings(int32_t resolution) const
    {
        TScanSettings settings;
        settings.DeviceName = scanner_.DeviceName;
        settings.Resolution = resolution;
        return settings;
    }
    // The text a scan fails with; empty when it gives a page.
    std::string FailureOf(const TScanSettings& settings)
    {
        return OnWorker<std::string>([settings](TScannerBackend& backend, const std::function<bool()>& stopping) {
            try {
                const TScanImage image = backend.Scan(settings, stopping);
                return std::string(image.Pixels.empty() ? "no page" : "");
            } catch (const Exception& e) {
                return std::string(e.what());
            }
        });
    }

    std::unique_ptr<test::SaneConfig> config_;
    QueueMainThread main_;
    std::shared_ptr<TScannersWatcher> watcher_;
    TScannerInfo scanner_;
};

TEST_F(ScannerBackendTest, ThreePassFramesOfAHandScannerMakeOneColourPage)
{
    Start({{"three-pass", "true"}, {"three-pass-order", "\"GBR\""}, {"hand-scanner", "true"}});
    const TScanImage image = OnWorker<TScanImage>(
        [this](TScannerBackend& backend, const std::function<bool()>& stopping) {
            return backend.Scan(Settings(50), stopping);
        });
    EXPECT_EQ(3, image.Channels);
    EXPECT_EQ(216, image.Width); // the hand scanner's 11 cm
    ASSERT_GT(image.Height, 20);
    ASSERT_EQ(size_t(image.Width) * image.Height * 3, image.Pixels.size());
    // The pattern's stripes from the top: red, then green; each frame's
    // samples went to their own channel.
    const auto pixel = [&](int32_t x, int32_t y) { return &image.Pixels[(size_t(y) * image.Width + x) * 3]; };
    const uint8_t* red = pixel(image.Width / 2 + 3, 7);
    const uint8_t* green = pixel(image.Width / 2 + 3, 17);
    EXPECT_GT(red[0], 150);
    EXPECT_LT(red[1] + red[2], 50);
    EXPECT_GT(green[1], 150);
    EXPECT_LT(green[0] + green[2], 50);
}

TEST_F(ScannerBackendTest, AScannerThatStopsSendingEndsTheScanWithItsTextAndIsFreed)
{
    // Each buffer of the page comes 200 ms after the last: longer than the
    // stall time given here, so the first pause breaks the scan off.
    Start({{"read-delay", "true"}, {"read-delay-duration", "200000"}});
    TScanSettings stalling = Settings(300);
    stalling.StallTimeout = 20ms;
    EXPECT_EQ(kScanStalled, FailureOf(stalling));
    // The scanner was closed: the next scan, with the usual stall time, gets
    // its whole page.
    EXPECT_EQ("", FailureOf(Settings(50)));
}

TEST_F(ScannerBackendTest, ScansStoppedAsSoonAsTheyStartNeverHangTheScanner)
{
    // Each scan's first read fails, and the device is closed while the
    // backend's reader thread is still starting or writing its first lines.
    Start({{"read-status-code", "\"SANE_STATUS_JAMMED\""}});
    for (int i = 0; i < 300; ++i)
        ASSERT_EQ("Scan failed: Document feeder jammed", FailureOf(Settings(50))) << "scan " << i;
}

} // namespace
} // namespace orvn
