// The image library binding and its bitmap wrappers: loading, resolution,
// the canvas bitmap of an image, multi-page TIFF pages and the pixel cap.
#include "printing/FreeBitmap.h"

#include <gtest/gtest.h>

#include "tests/support/ImageFixtures.h"
#include "tests/support/TestEnv.h"

namespace orvn {
namespace {

using test::MakeImage;
using test::TempDir;

TEST(FreeBitmapBinding, ALibraryWithoutAnEntryBindsNothingAndTheRealOneBindsAll)
{
    UnloadFreeImage();
    try {
        LoadFreeImage("libz.so.1");
        ADD_FAILURE() << "zlib was taken for the image library";
    } catch (const Exception& e) {
        EXPECT_STREQ("Entry point FreeImage_SetOutputMessage not found in libz.so.1", e.what());
    }
    EXPECT_FALSE(FreeImageLoaded());
    EXPECT_THROW(LoadFreeImage("libnothing-here.so.9"), Exception);
    EXPECT_FALSE(FreeImageLoaded());
    TFreeBitmap bitmap; // loads the real library
    EXPECT_TRUE(FreeImageLoaded());
    EXPECT_FALSE(bitmap.Load("/nonexistent.png"));
}

TEST(FreeBitmap, ResolutionIsStoredDotsPerInchOr72WhenNoneIsStored)
{
    TempDir dir;
    struct TCase {
        std::vector<std::string> args;
        double x, y;
    } cases[] = {
        {{"-units", "PixelsPerInch", "-density", "300x150"}, 300, 150},
        {{"-units", "PixelsPerCentimeter", "-density", "40"}, 101.6, 101.6},
        {{}, 72, 72},
    };
    for (const TCase& c : cases) {
        const std::string path = dir.Str() + "/d.png";
        std::vector<std::string> args{"-size", "10x10", "xc:white"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back(path);
        MakeImage(args);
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
    MakeImage({"-size", "4x1", "xc:red", "-size", "4x1", "xc:blue", "-append", "-fill", "lime", "-draw",
               "point 0,0", path});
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
    const std::string jpeg = dir.Str() + "/c.jpg";
    MakeImage({"-size", "4x4", "xc:red", jpeg});
    TFreeBitmap photo;
    ASSERT_TRUE(photo.Load(jpeg));
    EXPECT_TRUE(photo.ToTBitmap(90, false).LossySource);

    // Transparency is kept; grey images stay 8-bit.
    MakeImage({"-size", "3x3", "xc:none", "-fill", "black", "-draw", "point 1,1", path});
    ASSERT_TRUE(bitmap.Load(path));
    EXPECT_TRUE(bitmap.ToTBitmap(0, false).HasAlpha);
    MakeImage({"-size", "3x3", "xc:gray40", "-depth", "8", "-define", "png:color-type=0", path});
    ASSERT_TRUE(bitmap.Load(path));
    EXPECT_EQ(pf8bit, bitmap.ToTBitmap(0, false).PixelFormat());
}

TEST(FreeMultiBitmap, PagesOfATiffDecodeOneByOne)
{
    TempDir dir;
    const std::string path = dir.Str() + "/m.tif";
    MakeImage({"-size", "30x20", "xc:red", "-size", "20x30", "xc:blue", "-size", "10x10", "xc:white", path});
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
    MakeImage({"-size", "3x3", "xc:red", png});
    EXPECT_FALSE(notTiff.Open(png));
    EXPECT_FALSE(notTiff.Open(dir.Str() + "/missing.tif"));
}

TEST(FreeBitmap, PixelCountAboveTheCapIsRefusedFromTheHeader)
{
    TempDir dir;
    const std::string png = dir.Str() + "/huge.png";
    test::WriteFile(png, test::HugePngHeader(60000, 60000));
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
    test::WriteFile(tif, test::HugeTiffHeader(60000, 60000));
    TFreeMultiBitmap pages;
    ASSERT_TRUE(pages.Open(tif));
    TFreeBitmap page;
    EXPECT_THROW(pages.LockPage(0, page), Exception);
    test::WriteFile(tif, test::HugeTiffHeader(4, 4));
    ASSERT_TRUE(pages.Open(tif));
    EXPECT_TRUE(pages.LockPage(0, page));
    EXPECT_EQ(4, page.GetWidth());
}

} // namespace
} // namespace orvn
