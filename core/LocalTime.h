// Broken-down calendar time, local and UTC, on every platform.
#pragma once

#include <ctime>

namespace orvn {

// Fills local with when in local time; answers the offset from UTC in
// seconds (east positive), daylight saving included.
long LocalTimeOf(std::time_t when, std::tm& local);

// The moment that fields name read as UTC (their day of week, day of year and
// daylight flag ignored); -1 when it cannot be represented.
std::time_t UtcTimeOf(std::tm fields);

} // namespace orvn
