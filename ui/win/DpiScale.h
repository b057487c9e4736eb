// The rule by which the Win32 windows follow the screen's DPI: their layout
// is designed in pixels at 96 DPI and scaled to the DPI of the window.
// Plain arithmetic, without Windows headers.
#pragma once

#include <cstdint>

namespace orvn {

// The DPI the layouts are designed at (100 %).
constexpr int kDesignDpi = 96;

// number * numerator / denominator rounded half away from zero, as Win32's
// MulDiv does; 0 for a zero denominator.
constexpr int MulDivRounded(int number, int numerator, int denominator)
{
    if (denominator == 0)
        return 0;
    const int64_t product = static_cast<int64_t>(number) * numerator;
    const bool negative = (product < 0) != (denominator < 0);
    const int64_t a = product < 0 ? -product : product;
    const int64_t d = denominator < 0 ? -static_cast<int64_t>(denominator) : denominator;
    const int64_t q = (a + d / 2) / d;
    return static_cast<int>(negative ? -q : q);
}

// A length of the 96-DPI layout at dpi.
constexpr int ScaleForDpi(int length, int dpi) { return MulDivRounded(length, dpi, kDesignDpi); }
// A length in pixels at dpi back in the 96-DPI layout.
constexpr int UnscaleForDpi(int pixels, int dpi) { return MulDivRounded(pixels, kDesignDpi, dpi); }
// The character height (a LOGFONT's negative lfHeight) of a font of that
// many points at dpi.
constexpr int FontHeightForDpi(int points, int dpi) { return -MulDivRounded(points, dpi, 72); }

} // namespace orvn
