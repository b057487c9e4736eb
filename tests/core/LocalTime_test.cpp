#include <gtest/gtest.h>

#include <ctime>

#include "core/LocalTime.h"

namespace orvn {
namespace {

TEST(LocalTime, UtcFieldsNameTheirMoment)
{
    struct Case {
        int year, month, day, hour, minute, second;
        std::time_t when;
    };
    const Case cases[] = {
        {1970, 1, 1, 0, 0, 0, 0},
        {2024, 2, 29, 12, 0, 0, 1709208000}, // a leap day
        {2038, 1, 19, 3, 14, 8, static_cast<std::time_t>(2147483648LL)}, // past 32-bit seconds
    };
    for (const Case& c : cases) {
        std::tm fields{};
        fields.tm_year = c.year - 1900;
        fields.tm_mon = c.month - 1;
        fields.tm_mday = c.day;
        fields.tm_hour = c.hour;
        fields.tm_min = c.minute;
        fields.tm_sec = c.second;
        fields.tm_isdst = 1; // ignored: UTC has no daylight saving
        EXPECT_EQ(UtcTimeOf(fields), c.when) << c.year << "-" << c.month << "-" << c.day;
    }
}

TEST(LocalTime, TheOffsetIsTheLocalFieldsLessTheMoment)
{
    // Winter and summer of both hemispheres: daylight saving is in the offset.
    for (std::time_t when : {std::time_t{1704067200}, std::time_t{1719792000}, std::time(nullptr)}) {
        std::tm local{};
        const long offset = LocalTimeOf(when, local);
        EXPECT_EQ(UtcTimeOf(local) - when, offset) << when;
        EXPECT_LE(offset < 0 ? -offset : offset, 14 * 3600L);
    }
}

} // namespace
} // namespace orvn
