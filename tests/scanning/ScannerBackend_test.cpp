// Frames the SANE body must assemble: a three-pass scanner that sends its
// colours one frame each (here in the order green, blue, red) and a hand
// scanner that tells no height before the page ends.
#include "scanning/ScannerBackend.h"

#include <chrono>
#include <future>

#include <gtest/gtest.h>

#include "core/MainThread.h"
#include "scanning/ScannersWatcher.h"
#include "tests/scanning/SaneTest.h"

namespace orvn {
namespace {

using namespace std::chrono_literals;

TEST(ScannerBackend, ThreePassFramesOfAHandScannerMakeOneColourPage)
{
    test::SaneConfig config(std::map<std::string, std::string>{
        {"three-pass", "true"}, {"three-pass-order", "\"GBR\""}, {"hand-scanner", "true"}});
    config.Use();
    QueueMainThread main;
    SetMainThread(&main);
    auto watcher = std::make_shared<TScannersWatcher>();
    TScannerInfo scanner;
    ASSERT_TRUE(watcher->FindScanner(test::kTestScanner, scanner));
    auto done = std::make_shared<std::promise<TScanImage>>();
    auto result = done->get_future();
    watcher->Queue([&, done](TScannerBackend& backend, const std::function<bool()>& stopping) {
        try {
            done->set_value(backend.Scan({scanner.DeviceName, 50, false}, stopping));
        } catch (...) {
            done->set_exception(std::current_exception());
        }
    });
    ASSERT_EQ(std::future_status::ready, result.wait_for(30s));
    const TScanImage image = result.get();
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
    watcher.reset();
    SetMainThread(nullptr);
}

} // namespace
} // namespace orvn
