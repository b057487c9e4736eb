// The image library binding and its bitmap wrappers: loading, resolution,
// the canvas bitmap of an image, multi-page TIFF pages and the pixel cap.
#include "printing/FreeBitmap.h"

#include <gtest/gtest.h>

#include "tests/support/DocumentFixtures.h"
#include "tests/support/PlatformExpectations.h"
#include "tests/support/TestEnv.h"

namespace orvn {
namespace {

using test::PngIn;
using test::TempDir;
using test::TPngForm;
using test::WriteFile;

uint32_t White(int, int)
{
    return 0xFFFFFFu;
}

TEST(FreeBitmapBinding, ALibraryWithoutAnEntryBindsNothingAndTheRealOneBindsAll)
{
    UnloadFreeImage();
    const std::string other = test::ThisPlatform().LibraryWithoutImageEntries;
    try {
        LoadFreeImage(other);
        ADD_FAILURE() << other << " was taken for the image library";
    } catch (const Exception& e) {
        EXPECT_EQ("Entry point FreeImage_SetOutputMessage not found in " + other, e.what());
    }
    EXPECT_FALSE(FreeImageLoaded());
    EXPECT_THROW(LoadFreeImage(test::ThisPlatform().LibraryNowhere), Exception);
    EXPECT_FALSE(FreeImageLoaded());
    TFreeBitmap bitmap; // loads the real library
    EXPECT_TRUE(FreeImageLoaded());
    EXPECT_FALSE(bitmap.Load("/nonexistent.png"));
}

TEST(FreeBitmap, ResolutionIsStoredDotsPerInchOr72WhenNoneIsStored)
{
    TempDir dir;
    struct TCase {
        uint32_t perMetreX, perMetreY;
        double x, y;
    } cases[] = {
        {11811, 5906, 300, 150},
        {4000, 4000, 101.6, 101.6}, // 40 per centimetre
        {0, 0, 72, 72},
    };
    for (const TCase& c : cases) {
        const std::string path = dir.Str() + "/d.png";
        WriteFile(path, PngIn(10, 10, {TPngForm::Rgb, c.perMetreX, c.perMetreY}, White));
        TFreeBitmap bitmap;
        ASSERT_TRUE(bitmap.Load(path));
        EXPECT_NEAR(c.x, bitmap.GetDPIX(), 0.05);
        EXPECT_NEAR(c.y, bitmap.GetDPIY(), 0.05);
    }
}

TEST(FreeBitmap, CanvasBitmapIsTopDownInItsFormatTurnedCounterClockwise)
{
    TempDir dir;
    // 4 x 2: top row red, bottom row blue; the top-left pixel is green.
    const std::string path = dir.Str() + "/c.png";
    WriteFile(path, PngIn(4, 2, {}, [](int x, int y) { return x == 0 && y == 0 ? 0x00FF00u : y ? 0x0000FFu : 0xFF0000u; }));
    TFreeBitmap bitmap;
    ASSERT_TRUE(bitmap.Load(path));

    auto pixel = [](const TBitmap& b, int x, int y) {
        const uint8_t* p = b.ScanLine(y) + x * 4;
        return (uint32_t{p[3]} << 24) | (uint32_t{p[2]} << 16) | (uint32_t{p[1]} << 8) | p[0];
    };
    const TBitmap plain = bitmap.ToTBitmap(0, false);
    ASSERT_EQ(pf32bit, plain.PixelFormat());
    ASSERT_EQ(4, plain.Width());
    ASSERT_EQ(2, plain.Height());
    EXPECT_FALSE(plain.HasAlpha);
    EXPECT_EQ(0xFF00FF00u, pixel(plain, 0, 0));
    EXPECT_EQ(0xFFFF0000u, pixel(plain, 3, 0));
    EXPECT_EQ(0xFF0000FFu, pixel(plain, 3, 1));

    // A quarter turn counter-clockwise: the top-left corner goes to the bottom left.
    const TBitmap turned = bitmap.ToTBitmap(90, false);
    ASSERT_EQ(2, turned.Width());
    ASSERT_EQ(4, turned.Height());
    EXPECT_EQ(0xFF00FF00u, pixel(turned, 0, 3));
    EXPECT_EQ(0xFFFF0000u, pixel(turned, 0, 0));

    const TBitmap grey = bitmap.ToTBitmap(0, true);
    ASSERT_EQ(pf8bit, grey.PixelFormat());
    EXPECT_GT(grey.ScanLine(0)[0], grey.ScanLine(1)[0]); // green is lighter than blue
    // The source is unchanged by its copies.
    EXPECT_EQ(4, bitmap.GetWidth());

    EXPECT_FALSE(plain.LossySource);
    // A JPEG written by the library itself from a PNG.
    const std::string jpeg = dir.Str() + "/c.jpg";
    {
        WriteFile(path, PngIn(4, 4, {}, [](int, int) { return 0xFF0000u; }));
        TFreeBitmap red;
        ASSERT_TRUE(red.Load(path));
        ByteArray bytes;
        ASSERT_TRUE(red.SaveToMemory(fifJPEG, 0, bytes));
        WriteFile(jpeg, std::string(bytes.begin(), bytes.end()));
    }
    TFreeBitmap photo;
    ASSERT_TRUE(photo.Load(jpeg));
    EXPECT_TRUE(photo.ToTBitmap(90, false).LossySource);

    // Transparency is kept; grey images stay 8-bit.
    WriteFile(path, PngIn(3, 3, {TPngForm::Rgba}, [](int x, int y) { return x == 1 && y == 1 ? 0xFF000000u : 0u; }));
    ASSERT_TRUE(bitmap.Load(path));
    EXPECT_TRUE(bitmap.ToTBitmap(0, false).HasAlpha);
    WriteFile(path, PngIn(3, 3, {TPngForm::Grey}, [](int, int) { return 0x66u; }));
    ASSERT_TRUE(bitmap.Load(path));
    EXPECT_EQ(pf8bit, bitmap.ToTBitmap(0, false).PixelFormat());
}

TEST(FreeMultiBitmap, PagesOfATiffDecodeOneByOne)
{
    TempDir dir;
    const std::string path = dir.Str() + "/m.tif";
    auto plain = [](uint32_t colour) { return [colour](int, int) { return colour; }; };
    WriteFile(path, test::TiffOf({{30, 20, 72, plain(0xFF0000u)}, {20, 30, 72, plain(0x0000FFu)}, {10, 10, 72, plain(0xFFFFFFu)}}));
    TFreeMultiBitmap pages;
    ASSERT_TRUE(pages.Open(path));
    ASSERT_EQ(3, pages.GetPageCount());
    TFreeBitmap page;
    ASSERT_TRUE(pages.LockPage(1, page));
    EXPECT_EQ(20, page.GetWidth());
    EXPECT_EQ(30, page.GetHeight());
    ASSERT_TRUE(pages.LockPage(0, page)); // gives page 1 back first
    EXPECT_EQ(30, page.GetWidth());
    EXPECT_FALSE(pages.LockPage(3, page));
    EXPECT_FALSE(pages.LockPage(-1, page));

    TFreeMultiBitmap notTiff;
    const std::string png = dir.Str() + "/p.png";
    WriteFile(png, PngIn(3, 3, {}, plain(0xFF0000u)));
    EXPECT_FALSE(notTiff.Open(png));
    EXPECT_FALSE(notTiff.Open(dir.Str() + "/missing.tif"));
}

TEST(FreeBitmap, PixelCountAboveTheCapIsRefusedFromTheHeader)
{
    TempDir dir;
    const std::string png = dir.Str() + "/huge.png";
    WriteFile(png, test::HugePngHeader(60000, 60000));
    TFreeBitmap bitmap;
    EXPECT_THROW(bitmap.Load(png), Exception);
    EXPECT_FALSE(bitmap.IsValid());
    // Nor can a canvas bitmap above the cap be made.
    TBitmap canvas;
    EXPECT_THROW(canvas.SetSize(20000, 20000, pf8bit), Exception);
    EXPECT_NO_THROW(canvas.SetSize(10, 10, pf8bit));

    // A TIFF page that claims a huge size is refused before it is decoded;
    // a small one in the same form decodes.
    const std::string tif = dir.Str() + "/huge.tif";
    WriteFile(tif, test::HugeTiffHeader(60000, 60000));
    TFreeMultiBitmap pages;
    ASSERT_TRUE(pages.Open(tif));
    TFreeBitmap page;
    EXPECT_THROW(pages.LockPage(0, page), Exception);
    WriteFile(tif, test::HugeTiffHeader(4, 4));
    ASSERT_TRUE(pages.Open(tif));
    EXPECT_TRUE(pages.LockPage(0, page));
    EXPECT_EQ(4, page.GetWidth());
}

} // namespace
} // namespace orvn
