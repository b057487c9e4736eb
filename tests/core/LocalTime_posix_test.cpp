#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "core/LocalTime.h"

namespace orvn {
namespace {

// A zone given by its rule (no zone database needed), UTC-5, UTC-4 in summer.
TEST(LocalTimePosix, TheOffsetFollowsTheZoneAndItsSummerTime)
{
    const char* saved = std::getenv("TZ");
    const std::string old = saved ? saved : "";
    ::setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
    ::tzset();
    std::tm winter{}, summer{};
    const long winterOffset = LocalTimeOf(1704067200, winter); // 2024-01-01 00:00 UTC
    const long summerOffset = LocalTimeOf(1719792000, summer); // 2024-07-01 00:00 UTC
    if (saved)
        ::setenv("TZ", old.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();

    EXPECT_EQ(winterOffset, -5 * 3600L);
    EXPECT_EQ(winter.tm_year, 2023 - 1900);
    EXPECT_EQ(winter.tm_hour, 19);
    EXPECT_EQ(summerOffset, -4 * 3600L);
    EXPECT_EQ(summer.tm_mday, 30);
    EXPECT_EQ(summer.tm_hour, 20);
}

} // namespace
} // namespace orvn
