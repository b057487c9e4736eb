/*
 * Finds the box that the ink fills in a page's grey samples, widening it pixel by pixel and then
 * scaling its edges to points.
 */
#include "tests/support/PdfReadBack.h"

#include <algorithm>
#include <cmath>

namespace orvn::test {

TInkBox InkBoxOfGrey(int width, int height, const std::string& samples)
{
    constexpr int k = kInkPixelsPerPoint;
    TInkBox box;
    box.Width = width / k;
    box.Height = height / k;
    if (samples.size() < static_cast<size_t>(width) * static_cast<size_t>(height))
        return box;
    int left = -1, top = -1, right = -1, bottom = -1;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // Through a signed char white, 255, would read as -1 and count as ink.
            if (static_cast<unsigned char>(samples[static_cast<size_t>(y) * width + x]) >= 128)
                continue;
            if (left < 0 || x < left)
                left = x;
            if (top < 0 || y < top)
                top = y;
            right = std::max(right, x + 1);
            bottom = std::max(bottom, y + 1);
        }
    }
    if (left < 0)
        return box;
    auto points = [](double px) { return static_cast<int>(std::lround(px / k)); };
    box.Left = points(left);
    box.Top = points(top);
    // Ink up to pixel 119 gives 119 / 4 = 29.75, and one pixel more gives 120 / 4: both come to
    // 30.
    box.Right = points(right - 1);
    box.Bottom = points(bottom - 1);
    return box;
}

} // namespace orvn::test
