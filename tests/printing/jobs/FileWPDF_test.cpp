// The PDF printer's placement arithmetic, on a points canvas and on a
// printer's device context in dots (the page flow is in FileWPDF_posix_test
// and FileWPDF_win_test).
#include "printing/jobs/FileWPDF.h"

#include <gtest/gtest.h>

namespace orvn {
namespace {

const TRect kLetter{0, 0, 612, 792};

TPdfPlacementInput Input(double pw, double ph, TRect work, TRect sheet = kLetter)
{
    TPdfPlacementInput in;
    in.PageWidth = pw;
    in.PageHeight = ph;
    in.Work = work;
    in.Physical = sheet;
    return in;
}

TEST(PdfPlacement, FittedPagesKeepTheirShapeAndAreCentredHalvesToEven)
{
    struct Case {
        const char* What;
        TPdfPlacementInput In;
        TRect Target;
        int32_t Rotation;
    };
    auto fit = [](TPdfPlacementInput in, int32_t rotation = 0, bool autoRotate = false) {
        in.Sizing = 1;
        in.Rotation = rotation;
        in.AutoRotate = autoRotate;
        return in;
    };
    const Case cases[] = {
        // W = 594, H = 774, s = 0.9706: 594 x 769 at (0, 2).
        {"letter on (18,18,594,774)", fit(Input(612, 792, {18, 18, 594, 774})), {0, 2, 594, 771}, 0},
        // (100 - 85) / 2 = 7.5 -> 8; (100 - 95) / 2 = 2.5 -> 2.
        {"halves to even", fit(Input(85, 100, {0, 0, 100, 100})), {8, 0, 93, 100}, 0},
        {"halves to even, other side", fit(Input(95, 100, {0, 0, 100, 100})), {2, 0, 97, 100}, 0},
        {"quarter turn", fit(Input(792, 612, {0, 0, 612, 792}), 1), {0, 0, 612, 792}, 1},
        {"landscape page turned", fit(Input(792, 612, {0, 0, 612, 792}), 0, true), {0, 0, 612, 792}, 3},
        {"portrait page not turned", fit(Input(612, 792, {0, 0, 612, 792}), 3, true), {0, 0, 612, 792}, 0},
    };
    for (const Case& c : cases) {
        const TPdfPlacement p = PlacePdfPage(c.In);
        EXPECT_EQ(c.Target, p.Target) << c.What;
        EXPECT_EQ(c.Rotation, p.Rotation) << c.What;
        EXPECT_FALSE(p.Matched) << c.What;
    }
}

// A custom paper is printable to its edges: a page is fitted to all of it.
TEST(PdfPlacement, ACustomPaperIsAllPrintable)
{
    const TPaperRect letter{kLetter, {18, 36, 594, 756}};
    TPdfPlacementInput in = PdfPaperInput(letter, std::make_pair(288.0, 432.0));
    EXPECT_EQ((TRect{0, 0, 288, 432}), in.Work);
    EXPECT_EQ((TRect{0, 0, 288, 432}), in.Physical);
    in.PageWidth = 612;
    in.PageHeight = 792;
    in.Sizing = 1;
    // s = min(288 / 612, 432 / 792) = 0.4706: 288 x 372.7 -> 373, (432 - 373) / 2 = 29.5 -> 30.
    EXPECT_EQ((TRect{0, 30, 288, 403}), PlacePdfPage(in).Target);
    EXPECT_EQ(letter.WorkRect, PdfPaperInput(letter, std::nullopt).Work);
}

// A page the size of the sheet (2 points of tolerance) keeps its place: its
// printable part is drawn over the printable area, not moved to the corner.
TEST(PdfPlacement, AMatchedPageIsDrawnAtItsRealPlace)
{
    const TRect work{18, 36, 594, 756};
    TPdfPlacement p = PlacePdfPage(Input(611, 793, work));
    EXPECT_TRUE(p.Matched);
    EXPECT_EQ(work, p.Target);

    EXPECT_FALSE(PlacePdfPage(Input(609, 792, work)).Matched);
    // On landscape paper a portrait page matches only once it is turned.
    const TRect turned{0, 0, 792, 612};
    TPdfPlacementInput in = Input(612, 792, {0, 0, 792, 612}, turned);
    EXPECT_FALSE(PlacePdfPage(in).Matched);
    in.Rotation = 1;
    EXPECT_TRUE(PlacePdfPage(in).Matched);
}

TEST(PdfPlacement, OwnSizeCentresTakesTheMarginsAndScalesAboutItsPlace)
{
    // A 300 x 400 page on Letter with work (18, 18, 594, 774): W = 612, H = 792.
    TPdfPlacementInput in = Input(300, 400, {18, 18, 594, 774});
    EXPECT_EQ((TRect{0, 0, 282, 382}), PlacePdfPage(in).Target);
    in.AutoCenter = true;
    EXPECT_EQ((TRect{156, 196, 438, 578}), PlacePdfPage(in).Target);
    in.AutoCenterV = false;
    EXPECT_EQ((TRect{156, 0, 438, 382}), PlacePdfPage(in).Target);
    // 50 %: 141 x 191 about the centre of 282 x 382; (282 - 141) / 2 = 70.5 -> 70.
    in.AutoCenterV = true;
    in.Scale = 50;
    EXPECT_EQ((TRect{226, 292, 367, 483}), PlacePdfPage(in).Target);
    // Huge scales stop at the 32-bit range instead of overflowing.
    in.Scale = 2000000000;
    const TPdfPlacement huge = PlacePdfPage(in);
    EXPECT_LT(huge.Target.Left, huge.Target.Right);
}

TEST(PdfPlacement, AutoRotationAtOwnSizeTurnsThePageToThePaperAndSetsTheOrientation)
{
    struct Case {
        double Pw, Ph;
        TRect Work;
        int32_t Rotation;
        TPrinterOrientation Orientation;
    };
    const TRect portrait{0, 0, 500, 700};
    const TRect landscape{0, 0, 700, 500};
    const Case cases[] = {
        {300, 400, portrait, 0, poPortrait},
        {300, 400, landscape, 3, poLandscape},
        {400, 300, landscape, 0, poLandscape},
        {400, 300, portrait, 3, poPortrait},
    };
    for (const Case& c : cases) {
        TPdfPlacementInput in = Input(c.Pw, c.Ph, c.Work, c.Work);
        in.AutoRotate = true;
        const TPdfPlacement p = PlacePdfPage(in);
        EXPECT_EQ(c.Rotation, p.Rotation) << c.Pw << "x" << c.Ph;
        ASSERT_TRUE(p.Orientation.has_value());
        EXPECT_EQ(c.Orientation, *p.Orientation);
    }
}

TEST(PdfPlacement, BitmapsAreRenderedAtTheResolutionAndCapped)
{
    EXPECT_EQ(2550, PdfBitmapSize(612, 792, 300, 0).Width);
    EXPECT_EQ(3300, PdfBitmapSize(612, 792, 300, 0).Height);
    EXPECT_EQ(3300, PdfBitmapSize(612, 792, 300, 1).Width);
    // 200 x 200 inches at 1200 dpi would be 5.8e10 pixels.
    const TPixelSize big = PdfBitmapSize(14400, 14400, 1200, 0);
    EXPECT_LE(int64_t{big.Width} * big.Height, kMaxPdfPagePixels);
    EXPECT_NEAR(big.Width, big.Height, 1);
    const TPixelSize sliver = PdfBitmapSize(14400, 1, 1200, 0);
    EXPECT_GE(sliver.Height, 1);
    EXPECT_LE(int64_t{sliver.Width} * sliver.Height, kMaxPdfPagePixels);
}

// ---- drawn straight on a device context, in dots

// Letter at 300 dpi with a printable area of 4 mm (47 dots) all round.
TPdfDevicePlacementInput DeviceInput(double pw, double ph)
{
    TPdfDevicePlacementInput in;
    in.PageWidth = pw;
    in.PageHeight = ph;
    in.Physical = TRect{0, 0, 2550, 3300};
    in.Work = TRect{47, 47, 2503, 3253};
    in.W = 2456;
    in.H = 3206;
    in.XDPI = 300;
    return in;
}

TEST(PdfDevicePlacement, FittedPagesFillThePrintableAreaCentred)
{
    struct Case {
        const char* What;
        double Pw, Ph;
        bool AutoRotate;
        int32_t Rotation;
        TRect Target;
        int32_t RotationAfter;
    };
    const Case cases[] = {
        // s = min(2456 / 2550, 3206 / 3300) = 0.9631: 2456 x 3178, centred 14 down.
        {"letter", 2550, 3300, false, 0, {0, 14, 2456, 3192}, 0},
        // Landscape page turned: s = min(2456 / 2550, 3206 / 3300) again.
        {"landscape turned", 3300, 2550, true, 0, {0, 14, 2456, 3192}, 3},
        {"portrait not turned", 2550, 3300, true, 3, {0, 14, 2456, 3192}, 0},
        {"quarter turn asked", 3300, 2550, false, 1, {0, 14, 2456, 3192}, 1},
        // Not turned: 2456 wide, 1898 tall, (3206 - 1898) / 2 = 654.
        {"landscape as it is", 3300, 2550, false, 0, {0, 654, 2456, 2552}, 0},
    };
    for (const Case& c : cases) {
        TPdfDevicePlacementInput in = DeviceInput(c.Pw, c.Ph);
        in.Sizing = 1;
        in.AutoRotate = c.AutoRotate;
        in.Rotation = c.Rotation;
        const TPdfDevicePlacement p = PlacePdfPageOnDevice(in);
        EXPECT_EQ(c.Target, p.Target) << c.What;
        EXPECT_EQ(c.RotationAfter, p.Rotation) << c.What;
        EXPECT_FALSE(p.Orientation.has_value()) << c.What;
    }
}

TEST(PdfDevicePlacement, APageOfThePapersSizeIsDrawnAtTheSheetsCorner)
{
    // Within 3 mm (35 dots at 300 dpi), upright or turned.
    for (const auto& [pw, ph] : {std::pair{2550.0, 3300.0}, {2580.0, 3270.0}, {3300.0, 2550.0}}) {
        const TPdfDevicePlacement p = PlacePdfPageOnDevice(DeviceInput(pw, ph));
        EXPECT_EQ(-47, p.Target.Left) << pw << "x" << ph;
        EXPECT_EQ(-47, p.Target.Top) << pw << "x" << ph;
        EXPECT_EQ(static_cast<int32_t>(pw), p.Target.Right - p.Target.Left);
    }
    // 40 dots off is another paper: it stays at the printable corner.
    EXPECT_EQ((TRect{0, 0, 2590, 3300}), PlacePdfPageOnDevice(DeviceInput(2590, 3300)).Target);
}

TEST(PdfDevicePlacement, OwnSizeCentresScalesAndTurnsToThePaper)
{
    TPdfDevicePlacementInput in = DeviceInput(1200, 1600);
    in.AutoCenter = true;
    EXPECT_EQ((TRect{628, 803, 1828, 2403}), PlacePdfPageOnDevice(in).Target);
    in.AutoCenterH = false;
    in.Scale = 50;
    // 600 x 800 about the centre of the 1200 x 1600 place.
    EXPECT_EQ((TRect{300, 1203, 900, 2003}), PlacePdfPageOnDevice(in).Target);

    struct Case {
        double Pw, Ph, W, H;
        int32_t Rotation;
        TPrinterOrientation Orientation;
    };
    const Case cases[] = {
        {1200, 1600, 2456, 3206, 0, poPortrait},
        {1200, 1600, 3206, 2456, 3, poLandscape},
        {1600, 1200, 2456, 3206, 3, poPortrait},
        // Upright on landscape paper, never turned into its own unturned box.
        {1600, 1200, 3206, 2456, 0, poLandscape},
    };
    for (const Case& c : cases) {
        TPdfDevicePlacementInput turn = DeviceInput(c.Pw, c.Ph);
        turn.W = c.W;
        turn.H = c.H;
        turn.AutoRotate = true;
        const TPdfDevicePlacement p = PlacePdfPageOnDevice(turn);
        EXPECT_EQ(c.Rotation, p.Rotation) << c.Pw << "x" << c.Ph << " on " << c.W << "x" << c.H;
        ASSERT_TRUE(p.Orientation.has_value());
        EXPECT_EQ(c.Orientation, *p.Orientation);
        const bool turned = c.Rotation == 3;
        EXPECT_EQ(turned ? c.Ph : c.Pw, p.Target.Right - p.Target.Left);
        EXPECT_EQ(p.Landscape, c.Pw > c.Ph);
    }
}

} // namespace
} // namespace orvn
