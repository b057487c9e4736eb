// A rectangle in whole units (dots, pixels), edges as the page sees them.
#pragma once

#include <cstdint>

namespace orvn {

struct TRect {
    int32_t Left = 0;
    int32_t Top = 0;
    int32_t Right = 0;
    int32_t Bottom = 0;
    bool operator==(const TRect&) const = default;
};

} // namespace orvn
