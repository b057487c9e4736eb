#include "core/Bitmap.h"

#include <atomic>
#include <cstring>
#include <new>
#include <string>

#include "core/BrillTypes.h"

namespace orvn {

namespace {

std::atomic<TBitmap::TAllocator> g_allocator{nullptr};

} // namespace

void TBitmap::SetAllocator(TAllocator allocator)
{
    g_allocator.store(allocator);
}

int32_t TBitmap::StrideOf(int32_t width, TPixelFormat format)
{
    const int64_t bytesPerPixel = format == pf8bit ? 1 : 4;
    return static_cast<int32_t>((static_cast<int64_t>(width) * bytesPerPixel + 3) / 4 * 4);
}

TBitmap TBitmap::Adopt(int32_t width, int32_t height, TPixelFormat format, std::shared_ptr<uint8_t> rows)
{
    TBitmap bitmap;
    bitmap.format_ = format;
    if (width <= 0 || height <= 0 || !rows)
        return bitmap;
    bitmap.data_ = std::move(rows);
    bitmap.width_ = width;
    bitmap.height_ = height;
    bitmap.stride_ = StrideOf(width, format);
    return bitmap;
}

void TBitmap::SetSize(int32_t width, int32_t height, TPixelFormat format)
{
    if (width < 0 || height < 0)
        throw Exception("Invalid bitmap size");
    if (static_cast<int64_t>(width) * height > kMaxBitmapPixels)
        throw Exception("The image is too large to print: " + std::to_string(width) + " x " +
                        std::to_string(height) + " pixels");
    const int64_t stride = StrideOf(width, format);
    data_.reset();
    width_ = height_ = stride_ = 0;
    format_ = format;
    HasAlpha = false;
    LossySource = false;
    if (width == 0 || height == 0)
        return;
    const auto size = static_cast<size_t>(stride * height);
    if (const TAllocator allocator = g_allocator.load())
        data_ = allocator(size);
    if (!data_)
        data_ = std::shared_ptr<uint8_t>(new (std::nothrow) uint8_t[size], std::default_delete<uint8_t[]>());
    if (!data_)
        throw Exception("Not enough memory for a bitmap of " + std::to_string(width) + " x " +
                        std::to_string(height) + " pixels");
    // White and opaque: what a page shows where nothing is drawn.
    std::memset(data_.get(), 0xFF, size);
    width_ = width;
    height_ = height;
    stride_ = static_cast<int32_t>(stride);
}

} // namespace orvn
