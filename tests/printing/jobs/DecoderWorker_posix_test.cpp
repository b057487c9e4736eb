// The decoder worker (the agent's executable in its worker mode): what it
// answers matches decoding in this process, a broken file fails with the
// worker's end as its reason, the page bounds hold before decoding, and the
// workers' places go in arrival order.
#include "printing/jobs/DecoderWorker.h"

#include <chrono>
#include <cstring>

#include <gtest/gtest.h>

#include "tests/printing/jobs/DocumentTestSupport.h"
#include "tests/support/BmpFixture.h"
#include "tests/support/ImageFixtures.h"
#include "tests/support/TestEnv.h"

namespace orvn {
namespace {

std::string Fixture(const std::string& name)
{
    return std::string(ORVN_SOURCE_DIR) + "/tests/printing/fixtures/decoders/" + name;
}

bool SamePixels(const TBitmap& a, const TBitmap& b)
{
    if (a.Width() != b.Width() || a.Height() != b.Height() || a.PixelFormat() != b.PixelFormat())
        return false;
    for (int32_t y = 0; y < a.Height(); ++y)
        if (std::memcmp(a.ScanLine(y), b.ScanLine(y), static_cast<size_t>(a.BytesPerLine())) != 0)
            return false;
    return true;
}

class DecoderWorkerTest : public ::testing::Test {
protected:
    void SetUp() override { SetDecoderWorkerProgram(ORVN_BINARY); }
    void TearDown() override { SetDecoderWorkerTimeout(std::chrono::seconds(60)); }

    std::string Write(const std::string& name, const std::string& content)
    {
        const std::string path = dir_.Str() + "/" + name;
        test::WriteFile(path, content);
        return path;
    }

    // What opening and drawing every page in the worker fails with; "printed" when nothing fails.
    static std::string Failure(const std::string& path, TImageKind kind)
    {
        try {
            auto doc = OpenImageDocumentInWorker(path, path, kind);
            for (int32_t i = 0; i < doc->PageCount(); ++i) {
                (void)doc->PageInfo(i);
                (void)doc->RenderPage(i, 0, false);
            }
        } catch (const Exception& e) {
            return e.what();
        }
        return "printed";
    }

    test::TempDir dir_;
};

TEST_F(DecoderWorkerTest, ImagesAndTiffPagesComeBackAsInThisProcess)
{
    const std::string bmp = Write("a.bmp", test::BmpOf(7, 5, 150, [](int x, int y) {
                                      return static_cast<uint32_t>((x * 30) << 16 | (y * 40) << 8 | 0x33);
                                  }));
    const std::string tif = Write("p.tif", test::TiffOfPages({{4, 4}, {2, 8}, {4, 4}}));
    struct TCase {
        std::string path;
        TImageKind kind;
    } cases[] = {{bmp, TImageKind::Image}, {tif, TImageKind::Tiff}};
    for (const TCase& c : cases) {
        auto local = OpenImageDocumentFromBytes(test::ReadFile(c.path), c.path, c.kind);
        auto remote = OpenImageDocumentInWorker(c.path, c.path, c.kind);
        ASSERT_EQ(local->PageCount(), remote->PageCount());
        // Pages asked out of order, each turned and grey as the printers ask.
        for (const int32_t page : {remote->PageCount() - 1, 0}) {
            const TImagePageInfo a = local->PageInfo(page);
            const TImagePageInfo b = remote->PageInfo(page);
            EXPECT_EQ(a.Width, b.Width);
            EXPECT_EQ(a.Height, b.Height);
            EXPECT_DOUBLE_EQ(a.DpiX, b.DpiX);
            for (const auto& [angle, grey] : {std::pair{0, false}, std::pair{90, true}, std::pair{270, false}})
                EXPECT_TRUE(SamePixels(local->RenderPage(page, angle, grey), remote->RenderPage(page, angle, grey)))
                    << c.path << " page " << page << " angle " << angle;
        }
    }
}

TEST_F(DecoderWorkerTest, PdfPagesComeBackRenderedAsAsked)
{
    const std::string path =
        Write("a.pdf", test::MakePdf({{100, 200, {{0, 0, 20, 20}, {80, 180, 100, 200, "1 0 0"}}}, {300, 100, {}}}));
    auto doc = OpenPdfDocumentInWorker(path, "");
    ASSERT_EQ(2, doc->PageCount());
    EXPECT_DOUBLE_EQ(300, doc->PageSize(1).Width);
    const TBitmap page = doc->RenderPage(0, 100, 200, 0, {}, std::nullopt);
    ASSERT_EQ(100, page.Width());
    uint32_t pixel = 0;
    std::memcpy(&pixel, page.ScanLine(195) + 95 * 4, 4);
    EXPECT_EQ(0xFF0000u, pixel & 0xFFFFFF);
    const TBitmap part = doc->RenderPage(0, 100, 200, 1, {}, TRect{10, 10, 60, 30});
    EXPECT_EQ(50, part.Width());
    EXPECT_EQ(20, part.Height());
    // The library's own failures keep their texts.
    EXPECT_THROW(doc->PageSize(5), Exception);
    EXPECT_EQ(1, doc->PageCount() - 1); // the document is still usable after a failed call
    try {
        OpenPdfDocumentInWorker(Write("e.pdf", "%PDF-1.4\nnothing here"), "");
        ADD_FAILURE() << "opened";
    } catch (const Exception& e) {
        EXPECT_STREQ(kPdfErrorFormat, e.what());
    }
}

TEST_F(DecoderWorkerTest, FilesThatBreakTheDecoderFailWithTheReason)
{
    struct TCase {
        std::string path;
        TImageKind kind;
        std::string failure;
    } cases[] = {
        // SIGSEGV in the library (SIGABRT where a sanitizer reports it first).
        {Fixture("tga_null_data.tga"), TImageKind::Image,
         "The file could not be read: the decoder ended unexpectedly (signal "},
        // The two files that trip the library's assertion claim 16 and 128
        // samples per pixel: refused before the library sees their pixels.
        {Fixture("tiff_crash_load.tif"), TImageKind::Image,
         "The image cannot be printed: 16 samples per pixel (at most 4)"},
        {Fixture("tiff_crash_lockpage.tif"), TImageKind::Tiff,
         "The image cannot be printed: 128 samples per pixel (at most 4)"},
        // Refused from its header, before any pixel is decoded.
        {Fixture("tiff_oom_4g.tif"), TImageKind::Image, "The image cannot be printed: 4097 samples per pixel (at most 4)"},
        {Fixture("tiff_oom_4g.tif"), TImageKind::Tiff, "The image cannot be printed: 4097 samples per pixel (at most 4)"},
        {Write("many.tif", test::TiffOfPages(std::vector<std::pair<uint32_t, uint32_t>>(kMaxDocumentPages + 1, {1, 1}))),
         TImageKind::Tiff, TooManyPagesText()},
    };
    for (const TCase& c : cases) {
        const std::string failure = Failure(c.path, c.kind);
        // A text ending in "(signal " is matched up to there.
        if (c.failure.ends_with("(signal "))
            EXPECT_EQ(c.failure, failure.substr(0, c.failure.size())) << failure;
        else
            EXPECT_EQ(c.failure, failure) << c.path;
    }
    // The PNG whose text chunk claims gigabytes meets the worker's memory limit.
    EXPECT_NE("printed", Failure(Fixture("png_oom_287b.png"), TImageKind::Image));
}

// A page tree that holds itself makes the PDF library loop for ever: the
// worker is ended at its time limit and the file fails; the next file opens.
TEST_F(DecoderWorkerTest, AWorkerThatDoesNotAnswerInTimeFailsItsFile)
{
    std::string pdf = test::MakePdf({{}, {}});
    const size_t kids = pdf.find("/Kids [");
    ASSERT_NE(std::string::npos, kids);
    const size_t first = kids + std::strlen("/Kids [");
    pdf.replace(first, pdf.find(' ', first) - first, "2");
    const auto limit = std::chrono::milliseconds(1500);
    SetDecoderWorkerTimeout(limit);
    const auto start = std::chrono::steady_clock::now();
    try {
        auto doc = OpenPdfDocumentInWorker(Write("loop.pdf", pdf), "");
        for (int32_t i = 0; i < doc->PageCount(); ++i)
            (void)doc->RenderPage(i, 10, 10, 0, {}, std::nullopt);
        ADD_FAILURE() << "printed";
    } catch (const Exception& e) {
        EXPECT_EQ("The file could not be read: the decoder did not finish in time", std::string(e.what()));
    }
    // Ended at the limit set, not before it and not at the default minute;
    // the margin covers starting the worker on a busy machine.
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, limit);
    EXPECT_LT(took, limit + std::chrono::seconds(3));
    EXPECT_EQ(1, OpenPdfDocumentInWorker(Write("fine.pdf", test::MakePdf({{}})), "")->PageCount());
}

TEST(TiffDirectories, AreWalkedOnceInFileOrderWithinTheFile)
{
    const std::string three = test::TiffOfPages({{4, 4}, {2, 8}, {5, 1}});
    const auto* data = reinterpret_cast<const uint8_t*>(three.data());
    const auto dirs = ReadTiffDirectories(data, three.size());
    ASSERT_EQ(3u, dirs.size());
    EXPECT_EQ(2, dirs[1].Width);
    EXPECT_EQ(8, dirs[1].Height);
    EXPECT_EQ(8, dirs[1].BitsPerSample);
    EXPECT_EQ(1, dirs[1].SamplesPerPixel);

    // A chain that points back at its first directory ends there.
    std::string loop = three;
    const uint32_t firstIfd = 8;
    const size_t lastNext = dirs[2].Offset + 2 + 9 * 12;
    std::memcpy(loop.data() + lastNext, &firstIfd, 4);
    EXPECT_EQ(3u, ReadTiffDirectories(reinterpret_cast<const uint8_t*>(loop.data()), loop.size()).size());
    // A directory cut off by the end of the file is not one.
    EXPECT_EQ(2u, ReadTiffDirectories(data, dirs[2].Offset + 20).size());
    EXPECT_TRUE(ReadTiffDirectories(reinterpret_cast<const uint8_t*>("II+\0xxxx"), 8).empty());
    EXPECT_TRUE(ReadTiffDirectories(reinterpret_cast<const uint8_t*>("GIF89a.."), 8).empty());
}

TEST(ArrivalQueue, PlacesGoInArrivalOrder)
{
    TArrivalQueue queue(2);
    // Four callers, each on a thread of its own.
    const int owners[4] = {};
    const void* a = &owners[0];
    const auto t1 = queue.Arrive(a);
    const auto t2 = queue.Arrive(&owners[1]);
    const auto t3 = queue.Arrive(&owners[2]);
    const auto t4 = queue.Arrive(&owners[3]);
    // The second may not pass the first, nor the fourth the third.
    EXPECT_FALSE(queue.TryAdmit(t2));
    EXPECT_TRUE(queue.TryAdmit(t1));
    EXPECT_TRUE(queue.TryAdmit(t2));
    EXPECT_FALSE(queue.TryAdmit(t4));
    EXPECT_FALSE(queue.TryAdmit(t3)); // both places taken
    queue.Leave(t1);
    EXPECT_FALSE(queue.TryAdmit(t4));
    EXPECT_TRUE(queue.TryAdmit(t3));
    // A wait given up lets the next one in.
    const auto t5 = queue.Arrive(a);
    queue.Leave(t2);
    queue.Withdraw(t4);
    EXPECT_TRUE(queue.TryAdmit(t5));
    EXPECT_EQ(2, queue.Taken());
}

TEST(ArrivalQueue, AThreadThatHoldsAPlaceIsNotMadeToWaitForItself)
{
    TArrivalQueue queue(1);
    const auto mine = queue.Arrive();
    ASSERT_TRUE(queue.TryAdmit(mine));
    const int other = 0;
    const auto theirs = queue.Arrive(&other);
    // A document opened while this thread prints another gets its worker.
    const auto second = queue.Arrive();
    EXPECT_TRUE(queue.TryAdmit(second));
    EXPECT_FALSE(queue.TryAdmit(theirs));
    queue.Leave(mine);
    queue.Leave(second);
    EXPECT_TRUE(queue.TryAdmit(theirs));
}

} // namespace
} // namespace orvn
