#include "printing/CustomPaperSize.h"

#include <gtest/gtest.h>

#include "core/BrillTypes.h"

namespace orvn {
namespace {

TEST(CustomPaperSizeTest, RecognisesOnlyTheExactPattern)
{
    // "Custom.0x0" is accepted: the form is judged, not whether a sheet of that size exists.
    for (const char* good : {"Custom.4x6", "Custom.100x150mm", "Custom.10.5x29.7cm", "Custom.8.5x11in", "Custom.0x0"}) {
        EXPECT_TRUE(IsCustomPaper(good)) << good;
        EXPECT_NO_THROW(TCustomPaperSize{good}) << good;
    }
    // Near misses of the form. A plain strtod would take "-4", "+4" and "4e2", so they are listed
    // to keep such looser number reading out.
    for (const char* bad : {"custom.4x6", "Custom.4X6", "Custom.4x6pt", "Custom.4,5x6", "Custom.-4x6", "Custom.4x",
                            "Custom.4.x6", "Custom.4x6\n", " Custom.4x6", "Custom.4x6MM", "Custom.+4x6", "Custom.4e2x6",
                            "Custom.x6", "A4", ""}) {
        EXPECT_FALSE(IsCustomPaper(bad)) << bad;
        try {
            TCustomPaperSize size(bad);
            ADD_FAILURE() << "accepted " << bad;
        } catch (const Exception& e) {
            EXPECT_STREQ("Invalid custom paper format", e.what());
        }
    }
}

TEST(CustomPaperSizeTest, ParsesSizeAndUnit)
{
    TCustomPaperSize inches("Custom.4x6");
    EXPECT_EQ(cpuInches, inches.Unit);
    EXPECT_DOUBLE_EQ(4, inches.Width);
    EXPECT_DOUBLE_EQ(6, inches.Height);
    TCustomPaperSize mm("Custom.100x150mm");
    EXPECT_EQ(cpuMillimeters, mm.Unit);
    EXPECT_DOUBLE_EQ(100, mm.Width);
    EXPECT_DOUBLE_EQ(150, mm.Height);
    EXPECT_EQ(cpuInches, TCustomPaperSize("Custom.1x2in").Unit);
    EXPECT_EQ(cpuCentimeters, TCustomPaperSize("Custom.1x2cm").Unit);
}

TEST(CustomPaperSizeTest, HugeNumbersAreNotASize)
{
    // 400 nines lie beyond the largest double, about 1.8e308, so the form matches but there is no
    // value to store.
    std::string huge = "Custom." + std::string(400, '9') + "x1";
    EXPECT_TRUE(IsCustomPaper(huge));
    EXPECT_THROW(TCustomPaperSize{huge}, Exception);
    // A page's megabyte of digits is read in one pass, without deep recursion.
    const std::string megabyte = "Custom." + std::string(1 << 20, '1') + "x6";
    EXPECT_TRUE(IsCustomPaper(megabyte));
    // The trailing "x" makes the match fail only after all 1048576 digits are read.
    EXPECT_FALSE(IsCustomPaper(megabyte + "x"));
    EXPECT_THROW(TCustomPaperSize{megabyte}, Exception);
}

TEST(CustomPaperSizeTest, ConvertsInPlace)
{
    TCustomPaperSize mm("Custom.100x150mm");
    mm.ConvertTo(cpuInches);
    EXPECT_EQ(cpuInches, mm.Unit);
    // 100 / 25.4 = 3.93700787 and 150 / 25.4 = 5.90551181; the tolerance covers the rounding of
    // these literals.
    EXPECT_NEAR(3.93700787, mm.Width, 1e-8);
    EXPECT_NEAR(5.90551181, mm.Height, 1e-8);

    TCustomPaperSize cm("Custom.10.5x29.7cm");
    cm.ConvertTo(cpuMillimeters);
    EXPECT_DOUBLE_EQ(105, cm.Width);
    EXPECT_DOUBLE_EQ(297, cm.Height);

    TCustomPaperSize back("Custom.100x150mm");
    back.ConvertTo(cpuCentimeters);
    EXPECT_EQ(cpuCentimeters, back.Unit);
    EXPECT_DOUBLE_EQ(10, back.Width);
    EXPECT_DOUBLE_EQ(15, back.Height);
    back.ConvertTo(cpuMillimeters);
    EXPECT_DOUBLE_EQ(100, back.Width);
    EXPECT_DOUBLE_EQ(150, back.Height);

    TCustomPaperSize in("Custom.4x6");
    // Converting to the unit already held must leave the numbers alone, or the next step would not
    // give 4 x 2.54 = 10.16.
    in.ConvertTo(cpuInches);
    EXPECT_DOUBLE_EQ(4, in.Width);
    in.ConvertTo(cpuCentimeters);
    EXPECT_DOUBLE_EQ(10.16, in.Width);
    EXPECT_DOUBLE_EQ(15.24, in.Height);
}

// Every unit into every other: one sheet of 1 x 2 inches written three ways.
TEST(CustomPaperSizeTest, EveryUnitPairConverts)
{
    struct Way {
        const char* Name;
        TCustomPaperSizeUnit Unit;
        double Width, Height;
    };
    const Way ways[] = {{"Custom.25.4x50.8mm", cpuMillimeters, 25.4, 50.8},
                        {"Custom.2.54x5.08cm", cpuCentimeters, 2.54, 5.08},
                        {"Custom.1x2in", cpuInches, 1, 2}};
    for (const Way& from : ways) {
        for (const Way& to : ways) {
            TCustomPaperSize size(from.Name);
            ASSERT_EQ(from.Unit, size.Unit) << from.Name;
            size.ConvertTo(to.Unit);
            EXPECT_EQ(to.Unit, size.Unit) << from.Name << " to " << to.Name;
            EXPECT_NEAR(to.Width, size.Width, 1e-9) << from.Name << " to " << to.Name;
            EXPECT_NEAR(to.Height, size.Height, 1e-9) << from.Name << " to " << to.Name;
        }
    }
}

} // namespace
} // namespace orvn
