// Layout of the image and TIFF printers: placement tags of file names, placed
// and fitted images, TIFF pages turned, fitted and centred; halves to even.
#include "printing/jobs/FileImage.h"

#include <gtest/gtest.h>

#include "printing/jobs/FileWTIF.h"

namespace orvn {
namespace {

std::string Show(const TRect& r)
{
    return "(" + std::to_string(r.Left) + ", " + std::to_string(r.Top) + ", " + std::to_string(r.Right) + ", " +
           std::to_string(r.Bottom) + ")";
}

TEST(ImageLayout, TagsOfTheFileNameAreReadAtTheirFirstOccurrence)
{
    struct TCase {
        const char* name;
        double w, h, x, y;
        bool landscape;
    } cases[] = {
        {"scan_PY=1_PX=0.5_PW=4_PH=6_PO=P.png", 4, 6, 0.5, 1, false},
        {"PW=1.5.2_PH=2.png", 1.5, 2, 0, 0, false},    // the number ends at the second "."
        {"PH=3_PX=1.png", 0, 0, 1, 0, false},          // no "PW=": "PH=" is not read
        {"PW=2_PW=5_PH=1_PO=L.png", 2, 1, 0, 0, true}, // first occurrence
        {"PO=l_pw=3.png", 0, 0, 0, 0, false},          // case-sensitive
        {"PW=4.png", 4, 0, 0, 0, false},               // "4." is 4
        {"label.png", 0, 0, 0, 0, false},
        {"PO=", 0, 0, 0, 0, false},
    };
    for (const TCase& c : cases) {
        const TImageTags tags = ReadImageTags(c.name);
        EXPECT_DOUBLE_EQ(c.w, tags.Width) << c.name;
        EXPECT_DOUBLE_EQ(c.h, tags.Height) << c.name;
        EXPECT_DOUBLE_EQ(c.x, tags.Left) << c.name;
        EXPECT_DOUBLE_EQ(c.y, tags.Top) << c.name;
        EXPECT_EQ(c.landscape, tags.Landscape) << c.name;
    }
    const std::pair<std::string, std::string> bad[] = {
        {"a_PW=._PH=1.png", "\".\" is an invalid float"},
        {"a_PX=x.png", "\"\" is an invalid float"},
    };
    for (const auto& [name, message] : bad) {
        try {
            ReadImageTags(name);
            ADD_FAILURE() << name;
        } catch (const Exception& e) {
            EXPECT_EQ(message, e.what());
        }
    }
}

TEST(ImageLayout, PlacedImagesGoFromInchesToDotsToPoints)
{
    struct TCase {
        double w, h, x, y;
        int xdpi, ydpi;
        const char* rect; // empty: fitted instead
    } cases[] = {
        {4, 6, 0.5, 1, 300, 300, "(36, 72, 324, 504)"},
        // 0.5 in at 5 dpi is 2.5 dots -> 2, so 2 / 5 x 72 = 28.8 -> 29; 2.5 in -> 12.5 -> 12 dots -> 172.8
        // -> 173; 0.1 in -> 0.5 -> 0.
        {2.5, 0.5, 0.5, 0.1, 5, 5, "(29, 0, 202, 29)"},
        // 0.1 in at 5 dpi = 0.5 dots -> 0: below one dot, so fitted.
        {0.1, 2, 0, 0, 5, 5, ""},
        {4, 0, 0, 0, 300, 300, ""},
        // Different resolutions per axis: 120 x 60 dpi.
        {1, 1, 1, 1, 120, 60, "(72, 72, 144, 144)"},
    };
    for (const TCase& c : cases) {
        TImageTags tags;
        tags.Width = c.w;
        tags.Height = c.h;
        tags.Left = c.x;
        tags.Top = c.y;
        const auto rect = PlacedImageRect(tags, c.xdpi, c.ydpi);
        EXPECT_EQ(c.rect, rect ? Show(*rect) : "") << c.w << " x " << c.h << " at " << c.xdpi;
    }
    // A canvas in printer dots keeps the dots: 0.5 in at 5 dpi stays 2 dots.
    TImageTags tags;
    tags.Width = 2.5;
    tags.Height = 0.5;
    tags.Left = 0.5;
    tags.Top = 0.1;
    EXPECT_EQ("(2, 0, 14, 2)", Show(*PlacedImageRect(tags, 5, 5, 5, 5)));
    tags = TImageTags{};
    tags.Width = tags.Height = tags.Left = tags.Top = 1;
    EXPECT_EQ("(120, 60, 240, 120)", Show(*PlacedImageRect(tags, 120, 60, 120, 60)));
}

TEST(ImageLayout, FittedImagesScaleFromTheirStoredResolutionToThePage)
{
    struct TCase {
        int w, h;
        double dpiX, dpiY;
        int pw, ph;
        const char* rect;
    } cases[] = {
        {1000, 500, 100, 100, 576, 720, "(0, 0, 576, 288)"},
        {100, 100, 72, 72, 612, 792, "(0, 0, 612, 612)"},  // small images are enlarged
        {2550, 3300, 300, 300, 612, 792, "(0, 0, 612, 792)"},
        // 5 px at 144 dpi = 2.5 pt -> 2; 7 px -> 3.5 -> 4; s = min(10/2, 10/4) = 2.5: 5 x 10.
        {5, 7, 144, 144, 10, 10, "(0, 0, 5, 10)"},
        // No stored resolution is 72 dpi.
        {300, 150, 72, 72, 600, 600, "(0, 0, 600, 300)"},
        // Per-axis resolution: 200 px at 100 dpi is 144 pt wide, 200 px at 200 dpi 72 pt tall.
        {200, 200, 100, 200, 288, 288, "(0, 0, 288, 144)"},
        // A pixel at 600 dpi rounds to no point at all: still one point.
        {1, 1, 600, 600, 10, 20, "(0, 0, 10, 10)"},
    };
    for (const TCase& c : cases)
        EXPECT_EQ(c.rect, Show(FittedImageRect(c.w, c.h, c.dpiX, c.dpiY, c.pw, c.ph))) << c.w << " x " << c.h;
    // In dots at 300 dpi: 1000 px at 100 dpi is 3000 dots, fitted into 2400 x 3000.
    EXPECT_EQ("(0, 0, 2400, 1200)", Show(FittedImageRect(1000, 500, 100, 100, 2400, 3000, 300, 300)));
    // Per axis: 200 px at 100 dpi is 600 dots wide, at 200 dpi 150 tall (300 x 150 dpi printer).
    EXPECT_EQ("(0, 0, 600, 150)", Show(FittedImageRect(200, 200, 100, 200, 600, 600, 300, 150)));
}

TEST(TifLayout, PagesTurnFitAndCentreOnThePaper)
{
    struct TCase {
        int rotation;
        bool autoRotate, autoCenter;
        int sizing;
        int pw, ph;
        double paperW, paperH;
        int angle;
        const char* rect;
    } cases[] = {
        // Own size at the corner, or centred: (612 - 200) / 2 = 206, (792 - 101) / 2 = 345.5 -> 346.
        {0, false, false, 0, 200, 101, 612, 792, 0, "(0, 0, 200, 101)"},
        {0, false, true, 0, 200, 101, 612, 792, 0, "(206, 346, 406, 447)"},
        // 344.5 -> 344 (halves to even).
        {0, false, true, 0, 200, 103, 612, 792, 0, "(206, 344, 406, 447)"},
        // Landscape page, automatic rotation, fitted on portrait paper: turned a quarter turn.
        {0, true, false, 1, 792, 612, 612, 792, 90, "(0, 0, 612, 792)"},
        // A portrait page is not turned; fitted and centred: s = 792 / 700 -> 453 x 792 at x 79.5 -> 80.
        {0, true, false, 1, 400, 700, 612, 792, 0, "(80, 0, 533, 792)"},
        // Automatic rotation only without a rotation of its own.
        {1, true, false, 0, 792, 612, 612, 792, 270, "(0, 0, 612, 792)"},
        {2, false, false, 0, 300, 100, 612, 792, 180, "(0, 0, 300, 100)"},
        {3, false, false, 0, 300, 100, 612, 792, 90, "(0, 0, 100, 300)"},
        // Fitted onto a custom 4 x 6 in label (288 x 432 pt): s = min(288/100, 432/300) = 1.44.
        {0, false, false, 1, 100, 300, 288, 432, 0, "(72, 0, 216, 432)"},
    };
    for (const TCase& c : cases) {
        TJobFileTIFInfo info;
        info.Rotation = c.rotation;
        info.AutoRotate = c.autoRotate;
        info.AutoCenter = c.autoCenter;
        info.Sizing = c.sizing;
        const TTifPagePlacement p = TifPageLayout(c.pw, c.ph, c.paperW, c.paperH, info);
        SCOPED_TRACE(std::to_string(c.pw) + " x " + std::to_string(c.ph) + " rotation " + std::to_string(c.rotation));
        EXPECT_EQ(c.angle, p.Angle);
        EXPECT_EQ(c.rect, Show(p.Rect));
    }
}

} // namespace
} // namespace orvn
