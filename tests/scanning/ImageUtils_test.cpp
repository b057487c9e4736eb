// Image conversion: re-encoding, the one-page PDF and cropping, on fixtures
// made in code; images are read back with the image library, PDFs with a
// reader of PDFs (tests/support/PdfReadBack.h).
#include "scanning/ImageUtils.h"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>

#include <gtest/gtest.h>

#include "printing/FreeBitmap.h"
#include "tests/support/DocumentFixtures.h"
#include "tests/support/PdfReadBack.h"
#include "tests/support/TestEnv.h"

namespace orvn {
namespace {

using test::PngIn;
using test::TPngForm;
using test::ReadFile;
using test::TempDir;

// Draws pictures with ImageMagick, runs them through the conversion functions and judges the
// returned bytes with outside readers. The usual path is a PNG written into a TempDir, loaded by
// FileStream, converted, stored by Save and then examined with Identify, PdfInfoValue or
// PdfImages. File names repeat within a test, so a result has to be examined before the next round
// overwrites it. The cropping test works on bitmaps in memory instead and compares bytes directly.
// The multi-page tests get their input from Pages, and the TIFF ones run inside LeftInTemp to see
// whether files stay behind.
std::string Save(const TempDir& dir, const std::string& name, const ByteArray& bytes)
{
    const std::string path = dir.Str() + "/" + name;
    test::WriteFile(path, std::string(bytes.begin(), bytes.end()));
    return path;
}

// The file is read in full at the call, so rewriting the same path later does not change a stream
// made earlier.
TMemoryStream FileStream(const std::string& path)
{
    return TMemoryStream(ReadFile(path));
}

test::TPixelColour Plain(uint32_t colour)
{
    return [colour](int, int) { return colour; };
}

// An RGB PNG file of width x height in dir.
std::string PngFile(const TempDir& dir, int width, int height, const test::TPixelColour& colour)
{
    const std::string path = dir.Str() + "/in.png";
    test::WriteFile(path, PngIn(width, height, {}, colour));
    return path;
}

// The image at path read by the image library: "PNG 40 20", and " Bilevel"
// when it is one bit deep.
std::string Described(const std::string& path)
{
    TFreeBitmap image;
    if (!image.Load(path))
        return "(no image)";
    const char* format = image.GetFormat() == fifJPEG ? "JPEG"
                         : image.GetFormat() == fifPNG ? "PNG"
                         : image.GetFormat() == fifTIFF ? "TIFF"
                                                        : "?";
    return std::string(format) + " " + std::to_string(image.GetWidth()) + " " + std::to_string(image.GetHeight()) +
           (image.GetBitsPerPixel() == 1 ? " Bilevel" : "");
}

// Whether the pixel at (x, y) of a decoded image is light: "1", else "0".
std::string Light(const TFreeBitmap& image, int x, int y)
{
    const TBitmap rows = image.ToTBitmap(0, false);
    const int bytes = rows.PixelFormat() == pf8bit ? 1 : 4;
    return rows.ScanLine(y)[x * bytes] >= 128 ? "1" : "0";
}

std::string Light(const std::string& path, int x, int y)
{
    TFreeBitmap image;
    return image.Load(path) ? Light(image, x, y) : "(no image)";
}

// The compression tag of every directory of a little-endian TIFF: "None",
// "LZW" or its number.
std::vector<std::string> TiffCompressions(const std::string& tiff)
{
    auto u16 = [&](size_t at) { return uint32_t(uint8_t(tiff.at(at))) | uint32_t(uint8_t(tiff.at(at + 1))) << 8; };
    auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
    std::vector<std::string> out;
    if (tiff.compare(0, 4, std::string("II*\0", 4)) != 0)
        return out;
    for (size_t ifd = u32(4); ifd != 0 && out.size() < 16; ifd = u32(ifd + 2 + 12 * u16(ifd))) {
        std::string kind = "(none)";
        for (uint32_t i = 0; i < u16(ifd); ++i) {
            const size_t entry = ifd + 2 + 12 * i;
            if (u16(entry) == 259) {
                const uint32_t v = u16(entry + 8);
                kind = v == 1 ? "None" : v == 5 ? "LZW" : std::to_string(v);
            }
        }
        out.push_back(kind);
    }
    return out;
}

TEST(ImageUtils, PdfPageIsTheImageSizeAtTheResolutionRoundedHalfToEven)
{
    TempDir dir;
    struct TCase {
        int w, h, dpi, rot;
        double pageWidth, pageHeight; // points
    } cases[] = {
        {2000, 1000, 200, 0, 720, 360},
        {1000, 1000, 300, 0, 240, 240},
        {75, 40, 48, 0, 112, 60},  // 112.5 -> 112
        {105, 40, 48, 0, 158, 60}, // 157.5 -> 158
        {2000, 1000, 200, 90, 360, 720},
    };
    for (const TCase& c : cases) {
        const std::string png = PngFile(dir, c.w, c.h, Plain(0xFF0000u));
        TMemoryStream stream = FileStream(png);
        const ByteArray pdf = ConvertImageToPDF(&stream, c.dpi, c.rot, "t");
        ASSERT_FALSE(pdf.empty());
        const std::string path = Save(dir, "out.pdf", pdf);
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " at " + std::to_string(c.dpi));
        const test::TPdfFacts facts = test::ReadPdf(path);
        ASSERT_EQ(1u, facts.Pages.size());
        EXPECT_EQ(c.pageWidth, facts.Pages[0].Width);
        EXPECT_EQ(c.pageHeight, facts.Pages[0].Height);
        const auto& images = facts.Pages[0].Images;
        ASSERT_EQ(1u, images.size());
        // The whole image, turned when asked.
        EXPECT_EQ(c.rot ? c.h : c.w, images[0].Width);
        EXPECT_EQ(c.rot ? c.w : c.h, images[0].Height);
        EXPECT_EQ("rgb", images[0].Colour);
        // The image fills the page.
        const test::TInkBox ink = test::PdfInkBox(path, 1);
        EXPECT_EQ(0, ink.Left);
        EXPECT_EQ(0, ink.Top);
        EXPECT_EQ(ink.Width, ink.Right);
        EXPECT_EQ(ink.Height, ink.Bottom);
    }
}

TEST(ImageUtils, PdfTitleIsEscapedOrTheScanDateAndTheInfoNamesTheProduct)
{
    TempDir dir;
    const std::string png = dir.Str() + "/in.png";
    test::WriteFile(png, PngIn(20, 10, {TPngForm::Grey}, Plain(0x7F)));
    struct TCase {
        std::string title;
        std::string shown; // a regular expression
    } cases[] = {
        {"Invoice (copy) \\ 1)", R"(Invoice \(copy\) \\ 1\))"},
        {"", R"(Scan-\d{4}-\d\d-\d\d-\d\d-\d\d-\d\d)"},
        {"Rechnung für Zoë", "Rechnung für Zoë"},
    };
    for (const TCase& c : cases) {
        TMemoryStream stream = FileStream(png);
        const std::string path = Save(dir, "t.pdf", ConvertImageToPDF(&stream, 100, 0, c.title));
        // The reader still reads the rest of the document after the title.
        const test::TPdfFacts facts = test::ReadPdf(path);
        EXPECT_TRUE(std::regex_match(facts.Title, std::regex(c.shown))) << facts.Title;
        EXPECT_FALSE(facts.Producer.empty());
        ASSERT_EQ(1u, facts.Pages.size());
        EXPECT_EQ(14, facts.Pages[0].Width);
        EXPECT_EQ(7, facts.Pages[0].Height);
    }
    // A grey image stays grey.
    TMemoryStream stream = FileStream(png);
    const test::TPdfFacts grey = test::ReadPdf(Save(dir, "g.pdf", ConvertImageToPDF(&stream, 100, 0, "")));
    ASSERT_EQ(1u, grey.Pages.size());
    ASSERT_EQ(1u, grey.Pages[0].Images.size());
    EXPECT_EQ("gray", grey.Pages[0].Images[0].Colour);
}

TEST(ImageUtils, PdfRefusesNoStreamNoImageAndResolutionsBelowOne)
{
    TempDir dir;
    const std::string png = PngFile(dir, 20, 10, Plain(0xFF0000u));
    EXPECT_TRUE(ConvertImageToPDF(nullptr, 300, 0, "").empty());
    TMemoryStream text(std::string("not an image at all"));
    EXPECT_TRUE(ConvertImageToPDF(&text, 300, 0, "").empty());
    for (int dpi : {0, -300}) {
        TMemoryStream stream = FileStream(png);
        EXPECT_THROW(ConvertImageToPDF(&stream, dpi, 0, ""), Exception) << dpi;
    }
}

TEST(ImageUtils, ConvertImageReencodesTurnsThresholdsAndDithers)
{
    TempDir dir;
    // Left half grey 127, right half grey 128 (threshold 128 splits them), 40 x 20.
    const std::string png = PngFile(dir, 40, 20, [](int x, int) { return x < 20 ? 0x7F7F7Fu : 0x808080u; });
    struct TCase {
        int format, dither, threshold, rot;
        const char* described; // of the result (Described); empty: no result
    } cases[] = {
        {kImageFormatJPEG, -1, 0, 0, "JPEG 40 20"},
        {kImageFormatPNG, -1, 0, 90, "PNG 20 40"},
        {kImageFormatTIFF, -1, 0, 0, "TIFF 40 20"},
        {kImageFormatPNG, 0, 128, 0, "PNG 40 20 Bilevel"},
        {kImageFormatPNG, 1, 0, 0, "PNG 40 20 Bilevel"},
        {kImageFormatPNG, 7, 0, 0, "PNG 40 20 Bilevel"}, // Bayer 16x16
        {kImageFormatJPEG, 0, 128, 0, ""},         // JPEG holds no 1-bit image
        {kImageFormatPNG, 8, 0, 0, ""},            // no such dithering
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.format) + " dither " + std::to_string(c.dither));
        TMemoryStream stream = FileStream(png);
        stream.Seek(7, soBeginning); // read from the start whatever the position
        const ByteArray out = ConvertImage(stream, c.format, c.dither, c.threshold, c.rot, 0);
        if (!*c.described) {
            EXPECT_TRUE(out.empty());
            continue;
        }
        ASSERT_FALSE(out.empty());
        const std::string path = Save(dir, "out", out);
        EXPECT_EQ(c.described, Described(path));
    }
    // Threshold: at or above is white, below black.
    TMemoryStream stream = FileStream(png);
    const std::string path = Save(dir, "t.png", ConvertImage(stream, kImageFormatPNG, 0, 128, 0, 0));
    EXPECT_EQ("0 1", Light(path, 5, 5) + " " + Light(path, 35, 5));
    // Turned counter-clockwise: the right half (white) is on top afterwards.
    TMemoryStream turned = FileStream(path);
    const std::string turnedPath = Save(dir, "r.png", ConvertImage(turned, kImageFormatPNG, -1, 0, 90, 0));
    EXPECT_EQ("1 0", Light(turnedPath, 5, 5) + " " + Light(turnedPath, 5, 35));
    // JPEG writer flags pass through: quality 10 is smaller than the default 75.
    // On noise, which JPEG keeps worse the lower the quality.
    uint32_t seed = 1;
    test::WriteFile(png, PngIn(200, 200, {}, [&seed](int, int) { return (seed = seed * 1103515245u + 12345u) >> 8; }));
    TMemoryStream a = FileStream(png);
    TMemoryStream b = FileStream(png);
    EXPECT_LT(ConvertImage(a, kImageFormatJPEG, -1, 0, 0, 10).size(),
              ConvertImage(b, kImageFormatJPEG, -1, 0, 0, 0).size());
}

TEST(ImageUtils, ConvertImageOfNoImageIsEmptyAndOfAHugeOneRaisesBeforeDecoding)
{
    TMemoryStream empty;
    EXPECT_TRUE(ConvertImage(empty, kImageFormatPNG, -1, 0, 0, 0).empty());
    // The text begins with a genuine GIF signature, so recognising the format is not enough;
    // decoding has to fail as well.
    TMemoryStream text(std::string("GIF89a but not really"));
    EXPECT_TRUE(ConvertImage(text, kImageFormatPNG, -1, 0, 0, 0).empty());
    // 60000 * 60000 is 3,600,000,000, more than a signed 32-bit integer holds (2,147,483,647), so
    // the size check must not multiply in that type.
    TMemoryStream huge(test::HugePngHeader(60000, 60000));
    // Caught by hand instead of with EXPECT_THROW because the message, with the dimensions in it,
    // is checked too.
    try {
        ConvertImage(huge, kImageFormatPNG, -1, 0, 0, 0);
        ADD_FAILURE() << "a 60000 x 60000 image was decoded";
    } catch (const Exception& e) {
        EXPECT_STREQ("The image is too large to print: 60000 x 60000 pixels", e.what());
    }
}

// The result is as wide and high as the rectangle's third and fourth values, and pixels keep their
// coordinates instead of moving to the corner. {10, 20, 120, 60} therefore gives 120 x 60, not 110
// x 40.
TEST(ImageUtils, CropKeepsTheRectangleInPlaceAndWhitensWhatItDoesNotCover)
{
    for (TPixelFormat format : {pf8bit, pf32bit}) {
        TBitmap bitmap;
        bitmap.SetSize(200, 100, format);
        // Pixel columns are multiplied by this to reach a byte in the line; in the 32-bit format
        // the four bytes of a pixel hold the same value.
        const int bpp = format == pf8bit ? 1 : 4;
        for (int y = 0; y < 100; ++y)
            for (int x = 0; x < 200 * bpp; ++x)
                bitmap.ScanLine(y)[x] = static_cast<uint8_t>((x / bpp + y) % 200); // never 255 inside

        CropBitmap(bitmap, TRect{0, 0, 100, 50});
        ASSERT_EQ(100, bitmap.Width());
        ASSERT_EQ(50, bitmap.Height());
        EXPECT_EQ(static_cast<uint8_t>((99 + 49) % 200), bitmap.ScanLine(49)[99 * bpp]);

        // Strips left of and above the rectangle, and the part beyond the source, are white.
        CropBitmap(bitmap, TRect{10, 20, 120, 60});
        // The source is now the 100 x 50 result of the first crop, so only x 10 to 99 and y 20 to
        // 49 can hold old pixels; the rest of the 120 x 60 is white.
        ASSERT_EQ(120, bitmap.Width());
        ASSERT_EQ(60, bitmap.Height());
        EXPECT_EQ(format, bitmap.PixelFormat());
        EXPECT_EQ(255, bitmap.ScanLine(5)[50 * bpp]);   // above
        EXPECT_EQ(255, bitmap.ScanLine(30)[5 * bpp]);   // left
        EXPECT_EQ(255, bitmap.ScanLine(30)[110 * bpp]); // right of the source
        EXPECT_EQ(255, bitmap.ScanLine(55)[50 * bpp]);  // below the source
        // First kept pixel, value 30 at its old place. The next check takes the last one, value
        // 148 at (99, 49).
        EXPECT_EQ(static_cast<uint8_t>((10 + 20) % 200), bitmap.ScanLine(20)[10 * bpp]);
        EXPECT_EQ(static_cast<uint8_t>((99 + 49) % 200), bitmap.ScanLine(49)[99 * bpp]);
    }
}

struct TPage {
    int Width, Height;
    test::TPixelColour Colour;
};

// The pages as RGB PNGs, in order.
std::vector<ByteArray> Pages(const std::vector<TPage>& list)
{
    std::vector<ByteArray> pages;
    for (const TPage& page : list) {
        const std::string bytes = PngIn(page.Width, page.Height, {}, page.Colour);
        pages.emplace_back(bytes.begin(), bytes.end());
    }
    return pages;
}

// What the conversion leaves in the temporary folder: it is pointed at a
// folder of the test's own while f runs.
template <typename F>
std::vector<std::string> LeftInTemp(F f)
{
    TempDir temp;
    const std::string folder = temp.Str();
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
    for (const std::string& name : test::TempFolderVariables()) {
        const char* old = std::getenv(name.c_str());
        saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        test::SetEnvVar(name, &folder);
    }
    f();
    for (const auto& [name, value] : saved)
        test::SetEnvVar(name, value ? &*value : nullptr);
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(temp.Path()))
        left.push_back(entry.path().filename().string());
    return left;
}

TEST(ImageUtils, TiffOfPagesHoldsEveryPageInOrderTurnedAndMadeBilevelAsAsked)
{
    TempDir dir;
    const std::vector<ByteArray> pages =
        Pages({{30, 20, Plain(0xFF0000u)}, {20, 40, Plain(0xC8C8C8u)}, {10, 10, Plain(0x282828u)}});
    struct TCase {
        int dither, rot, flags;
        const char* frames; // "width height depth compression;" of each page
    } cases[] = {
        {-1, 0, 0x0800 /* no compression */, "30 20 8 None;20 40 8 None;10 10 8 None;"},
        {-1, 90, 0x0800, "20 30 8 None;40 20 8 None;10 10 8 None;"},
        // Threshold 128: red (luma 76) is black, the light grey white, the dark one black.
        {0, 0, 0x0800, "30 20 1 None;20 40 1 None;10 10 1 None;"},
        {0, 0, 0x4000 /* LZW */, "30 20 1 LZW;20 40 1 LZW;10 10 1 LZW;"},
        {3, 0, 0x0800, "30 20 1 None;20 40 1 None;10 10 1 None;"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE("dither " + std::to_string(c.dither) + " rot " + std::to_string(c.rot));
        ByteArray tiff;
        EXPECT_TRUE(LeftInTemp([&] { tiff = ConvertImagesToTIFF(pages, kImageFormatTIFF, c.dither, 128, c.rot, c.flags); })
                        .empty());
        ASSERT_FALSE(tiff.empty());
        const std::string path = Save(dir, "out.tiff", tiff);
        TFreeMultiBitmap read;
        ASSERT_TRUE(read.Open(path));
        const std::vector<std::string> compressions = TiffCompressions(ReadFile(path));
        std::string frames, light;
        for (int i = 0; i < read.GetPageCount(); ++i) {
            TFreeBitmap page;
            ASSERT_TRUE(read.LockPage(i, page));
            // Bits per sample: one for a bilevel page, eight for RGB.
            frames += std::to_string(page.GetWidth()) + " " + std::to_string(page.GetHeight()) + " " +
                      std::to_string(page.GetBitsPerPixel() == 1 ? 1 : page.GetBitsPerPixel() / 3) + " " +
                      (i < int(compressions.size()) ? compressions[i] : "?") + ";";
            light += Light(page, 5, 5) + " ";
        }
        read.Close();
        EXPECT_EQ(c.frames, frames);
        if (c.dither == 0) {
            EXPECT_EQ("0 1 0 ", light);
        }
    }
}

TEST(ImageUtils, TiffOfNoPagesOrOfAPageThatIsNoImageIsEmptyAndLeavesNoFile)
{
    TempDir dir;
    std::vector<ByteArray> pages = Pages({{8, 8, Plain(0xFF0000u)}});
    pages.push_back(ByteArray{'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'});
    for (const auto& list : {std::vector<ByteArray>{}, pages}) {
        ByteArray tiff{1};
        EXPECT_TRUE(LeftInTemp([&] { tiff = ConvertImagesToTIFF(list, kImageFormatTIFF, -1, 0, 0, 0); }).empty());
        EXPECT_TRUE(tiff.empty());
    }
}

TEST(ImageUtils, PdfOfPagesHasOnePagePerImageSizedAtTheResolutionAndTurnedAsAsked)
{
    TempDir dir;
    // Three US Letter pages at 300 dpi, each of its own colour.
    const std::vector<ByteArray> letter =
        Pages({{2550, 3300, Plain(0xFF0000u)}, {2550, 3300, Plain(0x00FF00u)}, {2550, 3300, Plain(0x0000FFu)}});
    const std::string path = Save(dir, "letter.pdf", ConvertImagesToPDF(letter, 300, 0, "Three"));
    const test::TPdfFacts facts = test::ReadPdf(path);
    ASSERT_EQ(3u, facts.Pages.size());
    EXPECT_EQ("Three", facts.Title);
    for (const test::TPdfPageFacts& page : facts.Pages) {
        EXPECT_EQ(612, page.Width);
        EXPECT_EQ(792, page.Height);
    }
    // Rendered colours, within what the renderer's scaling changes.
    auto nearColour = [](uint32_t got, uint32_t want) {
        for (int shift : {16, 8, 0})
            if (std::abs(int((got >> shift) & 0xFF) - int((want >> shift) & 0xFF)) > 8)
                return false;
        return true;
    };
    EXPECT_TRUE(nearColour(test::PdfPixelAt(path, 1, 300, 400), 0xFF0000u));
    EXPECT_TRUE(nearColour(test::PdfPixelAt(path, 2, 300, 400), 0x00FF00u));
    EXPECT_TRUE(nearColour(test::PdfPixelAt(path, 3, 300, 400), 0x0000FFu));

    // Turned 270 degrees counter-clockwise: the pages follow the turned images.
    const std::vector<ByteArray> mixed =
        Pages({{200, 200, [](int, int y) { return y < 100 ? 0xFF0000u : 0x0000FFu; }}, {50, 150, Plain(0x7F7F7Fu)}});
    const std::string turned = Save(dir, "turned.pdf", ConvertImagesToPDF(mixed, 100, 270, ""));
    const test::TPdfFacts turnedFacts = test::ReadPdf(turned);
    ASSERT_EQ(2u, turnedFacts.Pages.size());
    EXPECT_EQ(144, turnedFacts.Pages[0].Width);
    EXPECT_EQ(144, turnedFacts.Pages[0].Height);
    EXPECT_EQ(108, turnedFacts.Pages[1].Width);
    EXPECT_EQ(36, turnedFacts.Pages[1].Height);
    // Red was on top: a quarter turn clockwise puts it on the right.
    EXPECT_TRUE(nearColour(test::PdfPixelAt(turned, 1, 130, 72), 0xFF0000u));
    EXPECT_TRUE(nearColour(test::PdfPixelAt(turned, 1, 14, 72), 0x0000FFu));
    EXPECT_TRUE(std::regex_match(turnedFacts.Title, std::regex("Scan-\\d{4}(-\\d\\d){5}")));

    EXPECT_TRUE(ConvertImagesToPDF({}, 300, 0, "").empty());
    EXPECT_THROW(ConvertImagesToPDF(letter, 0, 0, ""), Exception);
}

} // namespace
} // namespace orvn
