// A bitmap the printer canvas draws: pixels held in memory, rows top-down.
// Plain C++, so the core can make and crop bitmaps; the GUI layer's canvas
// wraps the rows without copying them.
#pragma once

#include <cstdint>
#include <memory>

namespace orvn {

// pf8bit: one grey byte per pixel. pf32bit: the bytes B, G, R, A per pixel
// (a 32-bit 0xAARRGGBB word on little-endian machines).
enum TPixelFormat : int32_t { pf8bit = 8, pf32bit = 32 };

// The most pixels one bitmap may hold: a 600 dpi A3 page is about 70 million.
constexpr int64_t kMaxBitmapPixels = 150'000'000;

class TBitmap {
public:
    TBitmap() = default;
    TBitmap(const TBitmap&) = delete;
    TBitmap& operator=(const TBitmap&) = delete;
    TBitmap(TBitmap&&) noexcept = default;
    TBitmap& operator=(TBitmap&&) noexcept = default;

    // Makes a bitmap of width x height pixels filled with white (opaque).
    // Raises for a negative size or one above kMaxBitmapPixels; 0 x 0 is empty.
    void SetSize(int32_t width, int32_t height, TPixelFormat format);

    // Rows held elsewhere (a page in memory shared with the decoder worker):
    // StrideOf(width) x height bytes at rows, released with rows.
    static TBitmap Adopt(int32_t width, int32_t height, TPixelFormat format, std::shared_ptr<uint8_t> rows);
    // The bytes of one row SetSize gives a bitmap of width pixels.
    static int32_t StrideOf(int32_t width, TPixelFormat format);

    // Where SetSize takes its memory from (the decoder worker draws a page
    // straight into memory the agent shares); nullptr: the heap. The
    // function returns nullptr when it has no memory.
    using TAllocator = std::shared_ptr<uint8_t> (*)(size_t bytes);
    static void SetAllocator(TAllocator allocator);

    int32_t Width() const { return width_; }
    int32_t Height() const { return height_; }
    TPixelFormat PixelFormat() const { return format_; }
    bool Empty() const { return width_ <= 0 || height_ <= 0; }
    // Bytes of one row, a multiple of 4.
    int32_t BytesPerLine() const { return stride_; }
    uint8_t* ScanLine(int32_t y) { return data_.get() + static_cast<int64_t>(y) * stride_; }
    const uint8_t* ScanLine(int32_t y) const { return data_.get() + static_cast<int64_t>(y) * stride_; }

    // 32-bit bitmaps: the A bytes carry coverage (else every pixel is opaque).
    bool HasAlpha = false;
    // The pixels came from a lossy source (a JPEG photo): the canvas may keep
    // them lossy too. Everything else is stored losslessly.
    bool LossySource = false;

private:
    std::shared_ptr<uint8_t> data_;
    int32_t width_ = 0;
    int32_t height_ = 0;
    int32_t stride_ = 0;
    TPixelFormat format_ = pf32bit;
};

} // namespace orvn
