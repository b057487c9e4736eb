// Decodes a scan result for the tests: its format from the signature, its size
// and depth from the image library (or, for a PDF, the page's media box and
// the embedded image's own size and colour space).
#pragma once

#include <algorithm>
#include <cstdlib>
#include <string>

#include "core/Bitmap.h"
#include "core/BrillTypes.h"
#include "printing/FreeBitmap.h"

namespace orvn::test {

struct ScanResult {
    std::string Format; // "JPEG", "PNG", "TIFF", "PDF" or "?"
    int32_t Width = 0;
    int32_t Height = 0;
    int32_t BitsPerPixel = 0; // 8 grey, 24 colour, 1 black and white; PDF: 8 or 24
    // PDF only: the media box's width and height and the document's text.
    int32_t PageWidth = 0;
    int32_t PageHeight = 0;
    std::string Text;
    TBitmap Pixels; // not for PDF
};

inline std::string FormatOf(const std::string& b)
{
    if (b.rfind("\xFF\xD8\xFF", 0) == 0)
        return "JPEG";
    if (b.rfind("\x89PNG\r\n\x1A\n", 0) == 0)
        return "PNG";
    if (b.rfind(std::string("II*\0", 4), 0) == 0 || b.rfind(std::string("MM\0*", 4), 0) == 0)
        return "TIFF";
    if (b.rfind("%PDF-", 0) == 0)
        return "PDF";
    return "?";
}

inline int32_t NumberAfter(const std::string& text, const std::string& key, size_t from = 0)
{
    const size_t at = text.find(key, from);
    return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + key.size());
}

inline ScanResult Decode(const std::string& bytes)
{
    ScanResult r;
    r.Format = FormatOf(bytes);
    if (r.Format == "PDF") {
        r.Text = bytes;
        const size_t box = bytes.find("/MediaBox [0 0 ");
        if (box != std::string::npos) {
            char* end = nullptr;
            r.PageWidth = static_cast<int32_t>(std::strtol(bytes.c_str() + box + 15, &end, 10));
            r.PageHeight = static_cast<int32_t>(std::strtol(end, nullptr, 10));
        }
        const size_t image = bytes.find("/Subtype /Image");
        r.Width = NumberAfter(bytes, "/Width ", image);
        r.Height = NumberAfter(bytes, "/Height ", image);
        const size_t space = bytes.find("/ColorSpace /Device", image);
        if (space != std::string::npos)
            r.BitsPerPixel = bytes.compare(space + 19, 4, "Gray") == 0 ? 8 : 24;
        return r;
    }
    TFreeBitmap bitmap;
    if (!bitmap.LoadFromMemory(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()))
        return r;
    r.Width = bitmap.GetWidth();
    r.Height = bitmap.GetHeight();
    r.BitsPerPixel = bitmap.GetBitsPerPixel();
    r.Pixels = bitmap.ToTBitmap(0, false);
    return r;
}

// The pixel's colour as 0xRRGGBB (grey bitmaps repeat their one byte).
inline uint32_t PixelAt(const TBitmap& b, int32_t x, int32_t y)
{
    const uint8_t* line = b.ScanLine(y);
    if (b.PixelFormat() == pf8bit)
        return line[x] * 0x010101u;
    const uint8_t* p = line + 4 * x;
    return (uint32_t(p[2]) << 16) | (uint32_t(p[1]) << 8) | p[0];
}

// Share of pixels whose channels differ by more than 100: the colour
// pattern's stripes give many, a grey page none.
inline double ColourShare(const TBitmap& b)
{
    if (b.Empty())
        return 0;
    size_t colourful = 0;
    for (int32_t y = 0; y < b.Height(); ++y)
        for (int32_t x = 0; x < b.Width(); ++x) {
            const uint32_t c = PixelAt(b, x, y);
            const int r = c >> 16, g = (c >> 8) & 0xFF, bl = c & 0xFF;
            const int hi = std::max({r, g, bl}), lo = std::min({r, g, bl});
            colourful += hi - lo > 100;
        }
    return double(colourful) / (double(b.Width()) * b.Height());
}

} // namespace orvn::test
