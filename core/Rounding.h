// "Rounded to the nearest integer" for every layout formula: halves go to the
// even neighbour (2.5 -> 2, 3.5 -> 4), as the default floating-point mode does.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace orvn {

// Halves to even; values past the 32-bit range stop at its ends, NaN gives 0
// (a page's numbers must not turn into undefined conversions).
inline int32_t RoundHalfEven(double value)
{
    if (std::isnan(value)) {
        return 0;
    }
    const double rounded = std::nearbyint(value);
    if (rounded >= static_cast<double>(std::numeric_limits<int32_t>::max())) {
        return std::numeric_limits<int32_t>::max();
    }
    if (rounded <= static_cast<double>(std::numeric_limits<int32_t>::min())) {
        return std::numeric_limits<int32_t>::min();
    }
    return static_cast<int32_t>(rounded);
}

} // namespace orvn
