#include <gtest/gtest.h>

#include <string>

#include "core/AsciiCase.h"

namespace orvn {
namespace {

TEST(AsciiCase, OnlyTheTwentySixLettersChangeCase)
{
    struct Case {
        std::string mixed, lower, upper;
    };
    const Case cases[] = {
        {"", "", ""},
        {"Location: HTTP://Host", "location: http://host", "LOCATION: HTTP://HOST"},
        // The neighbours of the letter ranges: @ [ ` { stay.
        {"@AZ[`az{", "@az[`az{", "@AZ[`AZ{"},
        {"aa:BB:0f", "aa:bb:0f", "AA:BB:0F"},
        // UTF-8 bytes (É, ı, İ) and other high bytes are never touched.
        {"\xC3\x89" "COLE \xC4\xB1 \xC4\xB0", "\xC3\x89" "cole \xC4\xB1 \xC4\xB0", "\xC3\x89" "COLE \xC4\xB1 \xC4\xB0"},
        {std::string("\x80\xC0\xDD\xFF\0I", 6), std::string("\x80\xC0\xDD\xFF\0i", 6),
         std::string("\x80\xC0\xDD\xFF\0I", 6)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(AsciiLower(c.mixed), c.lower) << c.mixed;
        EXPECT_EQ(AsciiUpper(c.mixed), c.upper) << c.mixed;
        EXPECT_TRUE(AsciiEqualsIgnoreCase(c.mixed, c.upper)) << c.mixed;
    }
}

TEST(AsciiCase, EqualityIgnoresAsciiCaseOnly)
{
    EXPECT_TRUE(AsciiEqualsIgnoreCase("Office-Printer", "office-PRINTER"));
    EXPECT_FALSE(AsciiEqualsIgnoreCase("Office", "Offices"));
    EXPECT_FALSE(AsciiEqualsIgnoreCase("Office", "Offic"));
    // '@' and '`' are 0x20 apart like the letters, but are not letters.
    EXPECT_FALSE(AsciiEqualsIgnoreCase("@", "`"));
    EXPECT_FALSE(AsciiEqualsIgnoreCase("\xC3\x89", "\xC3\xA9")); // É and é
}

} // namespace
} // namespace orvn
