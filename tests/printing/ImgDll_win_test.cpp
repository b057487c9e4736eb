// The img.dll that comes with the agent (beside the tests as beside orvn.exe):
// it reads PNG and TIFF made in code, and the formats whose codecs it leaves
// out keep their numbers but read nothing.
#include <gtest/gtest.h>

#include <FreeImage.h>

#include "printing/FreeBitmap.h"
#include "tests/support/DocumentFixtures.h"
#include "tests/support/TestEnv.h"

namespace orvn {
namespace {

using namespace orvn::test;

template <typename F>
F Entry(const char* name)
{
    HMODULE img = ::GetModuleHandleW(L"img.dll");
    return img ? reinterpret_cast<F>(reinterpret_cast<void*>(::GetProcAddress(img, name))) : nullptr;
}

TEST(ImgDll, ReadsPngAndEveryTiffPageWithTheirPixels)
{
    TempDir dir;
    WriteFile(dir.Path() / "a.png", PngOf(30, 20, 150, [](int x, int) { return x < 10 ? 0x0000FFu : 0xFF0000u; }));
    TFreeBitmap png;
    ASSERT_TRUE(png.Load(dir.Str() + "/a.png"));
    EXPECT_EQ(png.GetWidth(), 30);
    EXPECT_EQ(png.GetHeight(), 20);
    EXPECT_NEAR(png.GetDPIX(), 150, 0.5);
    const TBitmap rows = png.ToTBitmap(0, false);
    // Top-down B, G, R, A: blue on the left, red on the right.
    EXPECT_EQ(rows.ScanLine(0)[0], 0xFF);
    EXPECT_EQ(rows.ScanLine(19)[29 * 4 + 2], 0xFF);
    EXPECT_EQ(rows.ScanLine(19)[29 * 4 + 0], 0x00);

    std::vector<TTiffPage> pages;
    for (int p = 1; p <= 3; ++p)
        pages.push_back({10 * p, 5, 100, [](int, int) { return 0x000000u; }});
    WriteFile(dir.Path() / "a.tif", TiffOf(pages));
    TFreeMultiBitmap tiff;
    ASSERT_TRUE(tiff.Open(dir.Str() + "/a.tif"));
    ASSERT_EQ(tiff.GetPageCount(), 3);
    for (int p = 0; p < 3; ++p) {
        TFreeBitmap page;
        ASSERT_TRUE(tiff.LockPage(p, page));
        EXPECT_EQ(page.GetWidth(), 10 * (p + 1));
        EXPECT_EQ(page.GetHeight(), 5);
    }
    tiff.Close();
}

TEST(ImgDll, FormatsLeftOutKeepTheirNumbersAndReadNothing)
{
    TFreeBitmap loaded; // binds the library
    TempDir dir;
    WriteFile(dir.Path() / "a.png", PngOf(2, 2, 72, [](int, int) { return 0u; }));
    ASSERT_TRUE(loaded.Load(dir.Str() + "/a.png"));
    const auto name = Entry<const char*(DLL_CALLCONV*)(FREE_IMAGE_FORMAT)>("FreeImage_GetFormatFromFIF");
    const auto byName = Entry<FREE_IMAGE_FORMAT(DLL_CALLCONV*)(const char*)>("FreeImage_GetFIFFromFilename");
    const auto reads = Entry<BOOL(DLL_CALLCONV*)(FREE_IMAGE_FORMAT)>("FreeImage_FIFSupportsReading");
    const auto count = Entry<int(DLL_CALLCONV*)()>("FreeImage_GetFIFCount");
    ASSERT_TRUE(name && byName && reads && count);
    EXPECT_EQ(count(), FIF_JXR + 1);
    const struct {
        FREE_IMAGE_FORMAT Format;
        const char* Name;
        const char* File;
        bool Reads;
    } cases[] = {
        {FIF_JPEG, "JPEG", "a.jpg", true},  {FIF_PNG, "PNG", "a.png", true},   {FIF_TIFF, "TIFF", "a.tif", true},
        {FIF_BMP, "BMP", "a.bmp", true},    {FIF_GIF, "GIF", "a.gif", true},   {FIF_EXR, "EXR", "a.exr", false},
        {FIF_J2K, "J2K", "a.j2k", false},   {FIF_JP2, "JP2", "a.jp2", false},  {FIF_RAW, "RAW", "a.nef", false},
        {FIF_WEBP, "WEBP", "a.webp", false}, {FIF_JXR, "JPEG-XR", "a.jxr", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_STREQ(name(c.Format), c.Name);
        EXPECT_EQ(byName(c.File), c.Format);
        EXPECT_EQ(reads(c.Format) != FALSE, c.Reads);
    }
    // A file named as one of them fails to load instead of being guessed at.
    WriteFile(dir.Path() / "b.webp", "RIFF\x10\0\0\0WEBPVP8 ");
    TFreeBitmap webp;
    EXPECT_FALSE(webp.Load(dir.Str() + "/b.webp"));
}

} // namespace
} // namespace orvn
