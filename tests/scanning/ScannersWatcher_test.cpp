// The scanners watcher and the scanner device on the SANE test backend: the
// listing and its names, scans at the asked resolution in colour, and every
// pixel mode and format of a job's result, decoded.
#include "scanning/ScannersWatcher.h"

#include <chrono>
#include <future>

#include <gtest/gtest.h>

#include "core/MainThread.h"
#include "scanning/ClientScanJobParser.h"
#include "tests/scanning/SaneTest.h"
#include "tests/scanning/ScanCheck.h"
#include "tests/support/TestEnv.h"

namespace orvn {
namespace {

using namespace std::chrono_literals;
using test::kTestScanner;

// Checks what the scanners watcher finds and what a scan job delivers, by running scans on the
// SANE test device and decoding what comes back. ScanRaw queues work on the watcher and waits for
// a future, so it sees the backend's raw samples. Scan and ScanWith build a TScannerDevice from a
// JSON job and pump main_ until an event ends the job. Each test has its own queue and watcher,
// and the queue is set before the watcher is made. The last test replaces the backend with
// TFeederBackend through ScanWith.
class ScannersWatcherTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        test::UseDefaultSaneConfig();
    }
    void SetUp() override
    {
        SetMainThread(&main_);
        watcher_ = std::make_shared<TScannersWatcher>();
    }
    void TearDown() override
    {
        // The watcher goes first: while it lives, the main thread queue it may post to must still
        // be set.
        watcher_.reset();
        SetMainThread(nullptr);
    }

    // One page straight from the backend, on the watcher's worker.
    TScanImage ScanRaw(int32_t resolution, bool feeder = false)
    {
        TScannerInfo scanner;
        EXPECT_TRUE(watcher_->FindScanner(kTestScanner, scanner));
        // The promise sits behind a shared pointer because a promise can only be moved, while a
        // lambda that holds a shared pointer can still be copied. The scan's exception travels
        // through it as well and is thrown again by get(), so a failing scan fails the test with
        // its own text.
        auto done = std::make_shared<std::promise<TScanImage>>();
        auto result = done->get_future();
        watcher_->Queue([&, done](TScannerBackend& backend, const std::function<bool()>& stopping) {
            try {
                done->set_value(backend.Scan({scanner.DeviceName, resolution, feeder}, stopping));
            } catch (...) {
                done->set_exception(std::current_exception());
            }
        });
        // A timeout is recorded with EXPECT, since ASSERT cannot be used in a function that
        // returns a value. get() then still waits for the task, which keeps the locals it captured
        // by reference alive while it runs.
        EXPECT_EQ(std::future_status::ready, result.wait_for(30s));
        return result.get();
    }

    // A whole job's results through the device, delivered on the main thread
    // up to the event that ends the job.
    struct Outcome {
        // Set by the first result and not cleared by a later error: a feeder that jams after one
        // page leaves both Finished and Error filled.
        bool Finished = false;
        std::string Error;
        std::string Bytes; // the first result
        std::vector<std::string> Frames;
    };
    Outcome Scan(const std::string& job) { return ScanWith(watcher_, job); }
    Outcome ScanWith(const std::shared_ptr<TScannersWatcher>& watcher, const std::string& job)
    {
        TClientScanJobParser parser(TJSONObject::parse(job));
        // The device gives no events once its owner is gone, so this one is held until the
        // function returns.
        auto owner = std::make_shared<int>(0);
        TScannerDevice device(parser, watcher, owner);
        Outcome outcome;
        bool fired = false;
        device.OnScanFinished = [&](const void* sender) {
            EXPECT_EQ(&device, sender);
            EXPECT_FALSE(fired) << "an event after the job's end";
            outcome.Finished = true;
            // A job ends here with a result without bytes, or with one for which HasPages() is
            // true. A page with more to come leaves fired false, so the three JPEG pages of one
            // feeder job are all gathered before the pumping stops.
            fired = device.ResultBytes.empty() || device.HasPages();
            if (!device.ResultBytes.empty())
                outcome.Frames.emplace_back(device.ResultBytes.begin(), device.ResultBytes.end());
            if (outcome.Frames.size() == 1)
                outcome.Bytes = outcome.Frames[0];
        };
        device.OnScanError = [&](const void* sender) {
            EXPECT_EQ(&device, sender);
            EXPECT_FALSE(fired) << "an event after the job's end";
            fired = true;
            outcome.Error = device.ErrorMessage;
        };
        device.StartScan();
        EXPECT_TRUE(main_.RunUntil([&] { return fired; }, 60s)) << job;
        // Nothing follows the end.
        main_.RunUntil([] { return false; }, 50ms);
        return outcome;
    }

    QueueMainThread main_;
    std::shared_ptr<TScannersWatcher> watcher_;
};

TEST_F(ScannersWatcherTest, ScannersAreListedByVendorAndModelAndMatchedExactlyFirstFirst)
{
    // The SANE test backend offers two devices of the same vendor and model, so the same name
    // stands twice in the list.
    EXPECT_EQ((std::vector<std::string>{kTestScanner, kTestScanner}), watcher_->GetScanners());
    TScannerInfo found;
    ASSERT_TRUE(watcher_->FindScanner(kTestScanner, found));
    EXPECT_EQ("test:0", found.DeviceName); // two of one name: the first
    EXPECT_EQ("Noname", found.Vendor);
    EXPECT_EQ("frontend-tester", found.Model);
    for (const char* other : {"noname frontend-tester", "Noname", "Noname frontend-tester ", "test:0", ""})
        EXPECT_FALSE(watcher_->FindScanner(other, found)) << other;
    EXPECT_EQ(TJSONObject::array(), watcher_->GetScannersInfo(kTestScanner));
}

TEST_F(ScannersWatcherTest, APageIsScannedInColourAtTheAskedResolution)
{
    // The test backend's page is 80 x 100 mm.
    const TScanImage at50 = ScanRaw(50);
    // 80 mm at 50 dpi is 80 / 25.4 x 50 = 157.48 samples and 100 mm is 196.85; both are cut to
    // whole samples, so 196 and not 197.
    EXPECT_EQ(157, at50.Width);
    EXPECT_EQ(196, at50.Height);
    EXPECT_EQ(3, at50.Channels); // the backend starts in grey; colour was set
    EXPECT_EQ(50, at50.Resolution);
    // Rows are packed without padding: 157 x 3 = 471 bytes each, where rows aligned to four bytes
    // would take 472.
    ASSERT_EQ(size_t(157 * 196 * 3), at50.Pixels.size());
    const TScanImage at100 = ScanRaw(100, true);
    EXPECT_EQ(314, at100.Width); // 314.96: the backend cuts
    EXPECT_EQ(393, at100.Height);
    EXPECT_EQ(100, at100.Resolution);
}

TEST_F(ScannersWatcherTest, EveryModeAndFormatGivesItsKindOfImage)
{
    const std::string job = std::string(R"({"scanner_name": ")") + kTestScanner + R"(", "resolution": 50, )";
    // The table shows the values a job takes: pixel_mode 0 is grey, 1 colour and 2 black and
    // white; output_image_format 0 is JPEG, 1 PNG and 2 TIFF. Black and white gives one bit per
    // pixel in PNG and TIFF, but dither -1 leaves the PNG at 8 bits.
    const struct {
        const char* keys;
        const char* format;
        int32_t bits;
        bool colour;
    } cases[] = {
        {R"("pixel_mode": 1, "output_image_format": 0)", "JPEG", 24, true},
        {R"("pixel_mode": 1, "output_image_format": 0, "jpg_compression_quality": 0)", "JPEG", 24, true},
        {R"("pixel_mode": 0, "output_image_format": 0)", "JPEG", 8, false},
        {R"("pixel_mode": 2, "output_image_format": 0)", "JPEG", 8, false}, // black and white JPEG is grey
        {R"("pixel_mode": 1, "output_image_format": 1)", "PNG", 24, true},
        {R"("pixel_mode": 0, "output_image_format": 1)", "PNG", 8, false},
        {R"("pixel_mode": 2, "output_image_format": 1)", "PNG", 1, false},
        {R"("pixel_mode": 2, "output_image_format": 1, "dither": 1)", "PNG", 1, false},
        {R"("pixel_mode": 2, "output_image_format": 1, "dither": -1)", "PNG", 8, false},
        {R"("pixel_mode": 1, "output_image_format": 2)", "TIFF", 24, true},
        {R"("pixel_mode": 0, "output_image_format": 2)", "TIFF", 8, false},
        {R"("pixel_mode": 2, "output_image_format": 2, "dither": 3)", "TIFF", 1, false},
        {R"("pixel_mode": 1, "output_image_format": 0, "rot_angle": 90)", "JPEG", 24, true},
    };
    for (const auto& c : cases) {
        const Outcome outcome = Scan(job + c.keys + "}");
        ASSERT_TRUE(outcome.Finished) << c.keys << ": " << outcome.Error;
        const test::ScanResult r = test::Decode(outcome.Bytes);
        EXPECT_EQ(c.format, r.Format) << c.keys;
        EXPECT_EQ(c.bits, r.BitsPerPixel) << c.keys;
        const bool turned = std::string(c.keys).find("rot_angle") != std::string::npos;
        EXPECT_EQ(turned ? 196 : 157, r.Width) << c.keys;
        EXPECT_EQ(turned ? 157 : 196, r.Height) << c.keys;
        // Bit depth alone would not show a grey picture stored as 24-bit RGB, so colour cases must
        // hold coloured pixels and the others none.
        if (c.colour) {
            EXPECT_GT(test::ColourShare(r.Pixels), 0.3) << c.keys;
            // The pattern's second stripe from the top is red (lossless formats:
            // a JPEG blurs the thin stripes' colours).
            if (!turned && std::string(c.format) != "JPEG") {
                const uint32_t red = test::PixelAt(r.Pixels, r.Width / 2 + 3, 7);
                EXPECT_GT(red >> 16, 150u) << c.keys;
                EXPECT_LT(((red >> 8) & 0xFF) + (red & 0xFF), 80u) << c.keys;
            }
        }
        else
            EXPECT_EQ(0, test::ColourShare(r.Pixels)) << c.keys;
    }
}

TEST_F(ScannersWatcherTest, AJpegKeepsTheAskedQuality)
{
    const std::string job = std::string(R"({"scanner_name": ")") + kTestScanner + R"(", "resolution": 50, )";
    const Outcome best = Scan(job + R"("jpg_compression_quality": 100})");
    const Outcome worst = Scan(job + R"("jpg_compression_quality": 5})");
    ASSERT_TRUE(best.Finished && worst.Finished);
    EXPECT_GT(best.Bytes.size(), 2 * worst.Bytes.size());
}

TEST_F(ScannersWatcherTest, AGreyPageTurnedNinetyDegreesClockwiseHoldsTheSamePixels)
{
    const std::string job =
        std::string(R"({"scanner_name": ")") + kTestScanner + R"(", "resolution": 50, "pixel_mode": 0, "output_image_format": 1)";
    const Outcome straight = Scan(job + "}");
    const Outcome turned = Scan(job + R"(, "rot_angle": 90})");
    ASSERT_TRUE(straight.Finished && turned.Finished);
    const test::ScanResult s = test::Decode(straight.Bytes);
    const test::ScanResult t = test::Decode(turned.Bytes);
    ASSERT_EQ(s.Width, t.Height);
    ASSERT_EQ(s.Height, t.Width);
    // Clockwise: the top row becomes the right-hand column, read downwards.
    size_t differ = 0;
    // At 157 x 196 the straight pixel (5, 0) must be found at (195, 5) in the turned picture; a
    // turn the other way would put it at (0, 151). Differences are counted, so a failure gives one
    // number rather than up to 30772 messages.
    for (int32_t y = 0; y < s.Height; ++y)
        for (int32_t x = 0; x < s.Width; ++x)
            differ += test::PixelAt(s.Pixels, x, y) != test::PixelAt(t.Pixels, s.Height - 1 - y, x);
    EXPECT_EQ(0u, differ);
}

TEST_F(ScannersWatcherTest, APdfPageIsAsLargeAsTheScanAtItsResolution)
{
    const std::string job = std::string(R"({"scanner_name": ")") + kTestScanner + R"(", "resolution": 50, )";
    const Outcome colour = Scan(job + R"("output_image_format": 3, "pdf_title": "Receipt (copy) \\ 1"})");
    ASSERT_TRUE(colour.Finished) << colour.Error;
    const test::ScanResult c = test::Decode(colour.Bytes);
    EXPECT_EQ("PDF", c.Format);
    EXPECT_EQ(157, c.Width);
    EXPECT_EQ(196, c.Height);
    EXPECT_EQ(24, c.BitsPerPixel);
    EXPECT_EQ(226, c.PageWidth); // 157 / 50 x 72 = 226.08
    EXPECT_EQ(282, c.PageHeight); // 196 / 50 x 72 = 282.24
    EXPECT_NE(std::string::npos, c.Text.find(R"(/Title (Receipt \(copy\) \\ 1))")) << "the title is escaped";

    // Black and white gives a grey page; a turned one swaps the sides.
    const Outcome grey = Scan(job + R"("output_image_format": 3, "pixel_mode": 2, "rot_angle": 270})");
    ASSERT_TRUE(grey.Finished) << grey.Error;
    const test::ScanResult g = test::Decode(grey.Bytes);
    EXPECT_EQ(8, g.BitsPerPixel);
    EXPECT_EQ(196, g.Width);
    EXPECT_EQ(282, g.PageWidth);
    EXPECT_EQ(226, g.PageHeight);
    EXPECT_NE(std::string::npos, g.Text.find("/Title (Scan-2"));
}

TEST_F(ScannersWatcherTest, AnUnknownScannerIsRefusedByName)
{
    TClientScanJobParser parser(TJSONObject::parse(R"({"scanner_name": "Acme Flat 9", "resolution": 300})"));
    try {
        // The constructor itself looks the scanner up and throws, so an unknown name is refused
        // before StartScan. The empty owner plays no part.
        TScannerDevice device(parser, watcher_, std::weak_ptr<const void>());
        ADD_FAILURE() << "accepted";
    } catch (const Exception& e) {
        EXPECT_STREQ("Scanner `Acme Flat 9` does not exist or is not available.", e.what());
    }
}

TEST_F(ScannersWatcherTest, NoResultReachesADeviceWhoseOwnerIsGone)
{
    TClientScanJobParser parser(
        TJSONObject::parse(std::string(R"({"scanner_name": ")") + kTestScanner + R"(", "resolution": 50})"));
    auto owner = std::make_shared<int>(0);
    bool fired = false;
    {
        TScannerDevice device(parser, watcher_, owner);
        device.OnScanFinished = device.OnScanError = [&](const void*) { fired = true; };
        device.StartScan();
        // The owner goes before the queue is pumped for the first time, so no event can have been
        // delivered yet. The device itself stays alive for the whole wait, which shows that the
        // owner alone decides.
        owner.reset();
        main_.RunUntil([] { return false; }, 2s);
    }
    EXPECT_FALSE(fired);
    // The scanner was closed again: the next job opens it.
    const Outcome next = Scan(std::string(R"({"scanner_name": ")") + kTestScanner + R"(", "resolution": 50})");
    EXPECT_TRUE(next.Finished) << next.Error;
}

// A scanner with a feeder: hands over its pages one by one, or fails as told.
class TFeederBackend : public TScannerBackend {
public:
    TFeederBackend(int pages, std::string failure) : pages_(pages), failure_(std::move(failure)) {}
    std::vector<TScannerInfo> ListScanners() override { return {{"Feeder", "feeder:0", "Acme", "Feeder"}}; }
    TScanImage Scan(const TScanSettings&, const std::function<bool()>&) override { return {}; }
    void ScanPages(const TScanSettings& settings, const std::function<bool()>&,
                   const std::function<void(TScanImage)>& page) override
    {
        for (int n = 1; n <= pages_; ++n) {
            // Page n: n x 10 pixels wide, 20 high, of grey 40 x n.
            TScanImage image{10 * n, 20, 1, settings.Resolution, ByteArray(size_t(200 * n), uint8_t(40 * n))};
            // Each page is handed over before the next is made, and a failure is thrown only after
            // the last, so a jam can follow pages already delivered.
            page(std::move(image));
        }
        if (!failure_.empty())
            throw Exception(failure_);
    }

private:
    int pages_;
    std::string failure_;
};

TEST_F(ScannersWatcherTest, AFeedersPagesComeOneByOneOrAsOneDocumentAndAJobWithoutPagesFails)
{
    // At 72 dpi one pixel is one PDF point, so the page sizes in the document equal the pixel
    // sizes.
    const std::string job = R"({"scanner_name": "Feeder", "resolution": 72, "pixel_mode": 0, )";
    auto feeder = [](int pages, std::string failure = {}) {
        // The factory holds copies of both values, because the parameters are gone once this
        // lambda returns and the watcher may call it later.
        return std::make_shared<TScannersWatcher>(
            [=] { return std::make_unique<TFeederBackend>(pages, failure); });
    };
    // JPEG and PNG: one result per page, in order.
    const Outcome jpeg = ScanWith(feeder(3), job + R"("output_image_format": 0})");
    ASSERT_EQ(3u, jpeg.Frames.size()) << jpeg.Error;
    for (int n = 1; n <= 3; ++n) {
        const test::ScanResult r = test::Decode(jpeg.Frames[size_t(n - 1)]);
        EXPECT_EQ("JPEG", r.Format);
        EXPECT_EQ(10 * n, r.Width);
    }
    // TIFF and PDF: one document of every page.
    const Outcome tiff = ScanWith(feeder(3), job + R"("output_image_format": 2, "rot_angle": 270})");
    ASSERT_EQ(1u, tiff.Frames.size()) << tiff.Error;
    EXPECT_EQ("TIFF", test::FormatOf(tiff.Bytes));
    // The pages are read back through a file. dir is declared before pages, so the document is
    // closed before the folder object goes.
    test::TempDir dir;
    const std::string tiffPath = dir.Str() + "/doc.tiff";
    test::WriteFile(tiffPath, tiff.Bytes);
    TFreeMultiBitmap pages;
    ASSERT_TRUE(pages.Open(tiffPath));
    ASSERT_EQ(3, pages.GetPageCount());
    for (int n = 1; n <= 3; ++n) {
        TFreeBitmap page;
        ASSERT_TRUE(pages.LockPage(n - 1, page));
        EXPECT_EQ(20, page.GetWidth()); // turned
        EXPECT_EQ(10 * n, page.GetHeight());
    }
    const Outcome pdf = ScanWith(feeder(2), job + R"("output_image_format": 3})");
    ASSERT_EQ(1u, pdf.Frames.size()) << pdf.Error;
    EXPECT_EQ(2, test::NumberAfter(pdf.Bytes, "/Count "));
    EXPECT_NE(std::string::npos, pdf.Bytes.find("/MediaBox [0 0 20 20]"));

    // A failure after some pages ends the job with its text; no page at all
    // is an error too.
    const Outcome jam = ScanWith(feeder(1, "Error code 20"), job + R"("output_image_format": 0})");
    EXPECT_EQ(1u, jam.Frames.size());
    EXPECT_EQ("Error code 20", jam.Error);
    // Without a page no empty PDF is delivered; the job ends with an error instead.
    const Outcome none = ScanWith(feeder(0), job + R"("output_image_format": 3})");
    EXPECT_TRUE(none.Frames.empty());
    EXPECT_EQ(kNoScannedImage, none.Error);
}

} // namespace
} // namespace orvn
