/*
 * Allocates and resets the pixel store of a bitmap. A refused size throws before anything changes,
 * so the old pixels survive, while a failed allocation leaves the bitmap empty.
 */
#include "core/Bitmap.h"

#include <cstring>
#include <new>
#include <string>

#include "core/BrillTypes.h"

namespace orvn {

void TBitmap::SetSize(int32_t width, int32_t height, TPixelFormat format)
{
    if (width < 0 || height < 0)
        throw Exception("Invalid bitmap size");
    // Widened to 64 bits first: 70000 x 70000 is 4.9 billion and would overflow a 32-bit product.
    if (static_cast<int64_t>(width) * height > kMaxBitmapPixels)
        throw Exception("The image is too large to print: " + std::to_string(width) + " x " +
                        std::to_string(height) + " pixels");
    const int64_t bytesPerPixel = format == pf8bit ? 1 : 4;
    // Rounds the row up to a multiple of 4: 5 grey pixels take (5 + 3) / 4 * 4 = 8 bytes.
    const int64_t stride = (static_cast<int64_t>(width) * bytesPerPixel + 3) / 4 * 4;
    data_.reset();
    width_ = height_ = stride_ = 0;
    format_ = format;
    HasAlpha = false;
    LossySource = false;
    if (width == 0 || height == 0)
        return;
    const auto size = static_cast<size_t>(stride * height);
    data_.reset(new (std::nothrow) uint8_t[size]);
    if (!data_)
        throw Exception("Not enough memory for a bitmap of " + std::to_string(width) + " x " +
                        std::to_string(height) + " pixels");
    // White and opaque: what a page shows where nothing is drawn.
    std::memset(data_.get(), 0xFF, size);
    // Set only once the memory exists, so Empty() stays true if the allocation throws.
    width_ = width;
    height_ = height;
    stride_ = static_cast<int32_t>(stride);
}

} // namespace orvn
