// The local time of day with its offset from UTC, on every platform.
#pragma once

#include <ctime>

namespace orvn {

// Fills local with when in local time; answers the offset from UTC in
// seconds (east positive), daylight saving included.
long LocalTimeOf(std::time_t when, std::tm& local);

} // namespace orvn
