// Image conversion for scan results and printed pages: re-encoding with
// rotation, threshold and dithering, a one-page PDF of an image, and cropping
// a canvas bitmap. Built on the image library of printing/FreeBitmap.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/Bitmap.h"
#include "core/BrillFileStream.h"
#include "core/BrillTypes.h"
#include "core/Rect.h"

namespace orvn {

// The formats passed here (the image library's numbering).
constexpr int32_t kImageFormatJPEG = 2;
constexpr int32_t kImageFormatPNG = 13;
constexpr int32_t kImageFormatTIFF = 18;

// Re-encodes the image that stream holds (read whole from its start; any
// format the image library reads) as format with the writer's saveFlags (0 is
// the writer's default). rotAngle > 0 turns it that many degrees
// counter-clockwise first; dither -1 or below keeps the pixels, 0 makes them
// 1 bit at threshold (at or above: white), n >= 1 dithers to 1 bit with the
// library's algorithm n - 1. Empty when the stream is not an image the library
// reads, or the writer cannot take the result (a 1-bit JPEG). Raises only when
// the library cannot be loaded or the image is too large to decode.
ByteArray ConvertImage(TStream& stream, int32_t format, int32_t dither, int32_t threshold, int32_t rotAngle,
                       int32_t saveFlags);

// A one-page PDF of the image in stream (a PNG from the scanners; any format
// the library reads), its page as large as the image at resolution dots per
// inch (W = w / resolution x 72 points, halves to even), the image filling it.
// rotAngle > 0 turns the image counter-clockwise first. An empty title becomes
// "Scan-YYYY-MM-DD-HH-NN-SS" of the local time. Empty without a stream or when
// the stream holds no image the library reads; raises for a resolution <= 0.
ByteArray ConvertImageToPDF(TStream* stream, int32_t resolution, int32_t rotAngle, const std::string& title);

// One multi-page document of the encoded images of pages (any format the
// library reads; PNG from the scanners), in the given page order. Each page
// is turned, thresholded or dithered as ConvertImage does, then the whole
// document is written in format (the library's TIFF from the scanners) with
// saveFlags. Empty for no pages, a page that does not decode, or when the
// document cannot be written; the temporary file it is assembled in is
// removed in every case.
ByteArray ConvertImagesToTIFF(const std::vector<ByteArray>& pages, int32_t format, int32_t dither, int32_t threshold,
                              int32_t rotAngle, int32_t saveFlags);

// A PDF of one page per image of pages, each laid out as ConvertImageToPDF
// lays out its one page; the date is taken once for the document. Empty for
// no pages or a page that does not decode; raises for a resolution <= 0.
ByteArray ConvertImagesToPDF(const std::vector<ByteArray>& pages, int32_t resolution, int32_t rotAngle,
                             const std::string& title);

// Replaces bitmap with one of rect.Right x rect.Bottom pixels (same format)
// holding the pixels of rect at the same place; what rect does not cover of
// the source (the strips left of and above it, and beyond the source's edges)
// is white.
void CropBitmap(TBitmap& bitmap, const TRect& rect);

} // namespace orvn
