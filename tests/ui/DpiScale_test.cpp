/*
 * Checks lengths scaled from the 96 DPI layout to other resolutions and back, and font heights,
 * against exact whole numbers.
 */
#include "ui/win/DpiScale.h"

#include <climits>

#include <gtest/gtest.h>

namespace orvn {
namespace {

TEST(DpiScaleTest, LengthsOfThe96DpiLayoutScaleWithHalvesRoundedAwayFromZero)
{
    struct Case {
        int Length, Dpi, Scaled;
    };
    // Each result is Length * Dpi / 96: -11 at 144 gives -16.5 and so -17, and 3 at 72 gives 2.25
    // and so 2.
    const Case cases[] = {
        {584, 96, 584},  {0, 144, 0},      {584, 144, 876},   {25, 144, 38}, // 37.5 up
        {23, 144, 35},   {-11, 144, -17},  {13, 120, 16},     {14, 120, 18}, // 17.5 up
        {1, 72, 1},      {3, 72, 2},       {416, 192, 832},   {447, 288, 1341},
        {INT_MAX / 2, 192, INT_MAX - 1}, // no overflow on the way
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.Scaled, ScaleForDpi(c.Length, c.Dpi)) << c.Length << " at " << c.Dpi;
}

TEST(DpiScaleTest, PixelsGoBackToTheLayoutAndFontsFollowTheirPointSize)
{
    // From 96 DPI up, the rounding error shrinks below half a unit on the way back: 23 at 144
    // becomes 35, and 35 * 96 / 144 = 23.33 gives 23 again.
    for (int dpi : {96, 120, 144, 168, 192, 288})
        for (int length : {0, 8, 16, 23, 25, 304, 448, 615})
            EXPECT_EQ(length, UnscaleForDpi(ScaleForDpi(length, dpi), dpi)) << length << " at " << dpi;
    // 8 points: 10.67 pixels at 96 DPI, 16 at 144, 21.33 at 192.
    EXPECT_EQ(-11, FontHeightForDpi(8, 96));
    EXPECT_EQ(-16, FontHeightForDpi(8, 144));
    EXPECT_EQ(-21, FontHeightForDpi(8, 192));
    // A zero divisor has to answer 0 instead of dividing.
    EXPECT_EQ(0, MulDivRounded(5, 3, 0));
    EXPECT_EQ(-2, MulDivRounded(3, 1, -2)); // -1.5 away from zero
}

} // namespace
} // namespace orvn
