// PNG and multi-page TIFF files made in code, for tests on both builds (no
// outside tool runs): an image is a colour per pixel.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace orvn::test {

// colour(x, y) gives 0xRRGGBB with y counted from the top.
using TPixelColour = std::function<uint32_t(int x, int y)>;

namespace detail {

inline void PutBE32(std::string& out, uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

inline uint32_t Crc32(const std::string& data)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char c : data) {
        crc ^= c;
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// A zlib stream of stored (uncompressed) deflate blocks.
inline std::string ZlibStored(const std::string& data)
{
    std::string out("\x78\x01", 2);
    size_t at = 0;
    do {
        const size_t n = std::min<size_t>(65535, data.size() - at);
        out.push_back(at + n == data.size() ? 1 : 0);
        out.push_back(static_cast<char>(n & 0xFF));
        out.push_back(static_cast<char>(n >> 8));
        out.push_back(static_cast<char>(~n & 0xFF));
        out.push_back(static_cast<char>((~n >> 8) & 0xFF));
        out.append(data, at, n);
        at += n;
    } while (at < data.size());
    uint32_t a = 1, b = 0;
    for (unsigned char c : data) {
        a = (a + c) % 65521;
        b = (b + a) % 65521;
    }
    PutBE32(out, (b << 16) | a);
    return out;
}

} // namespace detail

// How a PNG stores its pixels: grey (the low byte of the colour), RGB, or
// RGBA (alpha in the top byte of the colour); and its resolution in pixels
// per metre (the pHYs chunk), none stored when 0.
struct TPngForm {
    enum TKind { Grey = 0, Rgb = 2, Rgba = 6 } Kind = Rgb;
    uint32_t PerMetreX = 0, PerMetreY = 0;
};

inline std::string PngIn(int width, int height, const TPngForm& form, const TPixelColour& colour)
{
    auto chunk = [](const std::string& kind, const std::string& data) {
        std::string out;
        detail::PutBE32(out, static_cast<uint32_t>(data.size()));
        out += kind + data;
        detail::PutBE32(out, detail::Crc32(kind + data));
        return out;
    };
    std::string header;
    detail::PutBE32(header, static_cast<uint32_t>(width));
    detail::PutBE32(header, static_cast<uint32_t>(height));
    header += std::string("\x08", 1) + static_cast<char>(form.Kind) + std::string("\0\0\0", 3);
    std::string phys;
    if (form.PerMetreX || form.PerMetreY) {
        detail::PutBE32(phys, form.PerMetreX);
        detail::PutBE32(phys, form.PerMetreY);
        phys.push_back(1);
    }
    std::string rows;
    for (int y = 0; y < height; ++y) {
        rows.push_back(0); // no filter
        for (int x = 0; x < width; ++x) {
            const uint32_t c = colour(x, y);
            if (form.Kind == TPngForm::Grey) {
                rows.push_back(static_cast<char>(c & 0xFF));
                continue;
            }
            rows.push_back(static_cast<char>((c >> 16) & 0xFF));
            rows.push_back(static_cast<char>((c >> 8) & 0xFF));
            rows.push_back(static_cast<char>(c & 0xFF));
            if (form.Kind == TPngForm::Rgba)
                rows.push_back(static_cast<char>((c >> 24) & 0xFF));
        }
    }
    return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header) + (phys.empty() ? "" : chunk("pHYs", phys)) +
           chunk("IDAT", detail::ZlibStored(rows)) + chunk("IEND", "");
}

// An 8-bit RGB PNG of width x height pixels at dpi (its pHYs chunk).
inline std::string PngOf(int width, int height, int dpi, const TPixelColour& colour)
{
    const uint32_t dpm = static_cast<uint32_t>(dpi * 10000 / 254);
    return PngIn(width, height, {TPngForm::Rgb, dpm, dpm}, colour);
}

// A PNG whose header claims width x height pixels, with an IDAT that holds a
// single row only: decoders that trust the header allocate the whole image.
inline std::string HugePngHeader(uint32_t width, uint32_t height)
{
    std::string png = PngIn(static_cast<int>(width), 1, {}, [](int, int) { return 0u; });
    // The height in IHDR (after the signature, length, kind and width), and its CRC.
    std::string header = png.substr(12, 8);
    detail::PutBE32(header, height);
    header += png.substr(24, 5);
    std::string crc;
    detail::PutBE32(crc, detail::Crc32(header));
    return png.substr(0, 12) + header + crc + png.substr(33);
}

// A grey TIFF with one page per size, each claiming width x height pixels
// with a strip of 16 bytes (a whole 4 x 4 page).
inline std::string TiffOfPages(const std::vector<std::pair<uint32_t, uint32_t>>& sizes)
{
    std::string out("II*\0", 4);
    auto u16 = [&](uint32_t v) {
        out += static_cast<char>(v & 0xFF);
        out += static_cast<char>((v >> 8) & 0xFF);
    };
    auto u32 = [&](uint32_t v) {
        u16(v & 0xFFFF);
        u16(v >> 16);
    };
    const uint32_t entries = 9;
    const uint32_t pageBytes = 2 + entries * 12 + 4 + 16;
    u32(8);
    for (size_t p = 0; p < sizes.size(); ++p) {
        const uint32_t ifd = static_cast<uint32_t>(out.size());
        const uint32_t data = ifd + 2 + entries * 12 + 4;
        u16(entries);
        auto entry = [&](uint32_t tag, uint32_t type, uint32_t value) {
            u16(tag);
            u16(type);
            u32(1);
            if (type == 3) {
                u16(value);
                u16(0);
            } else {
                u32(value);
            }
        };
        entry(256, 4, sizes[p].first);
        entry(257, 4, sizes[p].second);
        entry(258, 3, 8);
        entry(259, 3, 1);
        entry(262, 3, 1);
        entry(273, 4, data);
        entry(277, 3, 1);
        entry(278, 4, sizes[p].second);
        entry(279, 4, 16);
        u32(p + 1 < sizes.size() ? ifd + pageBytes : 0);
        out += std::string(16, '\x80');
    }
    return out;
}

inline std::string HugeTiffHeader(uint32_t width, uint32_t height)
{
    return TiffOfPages({{width, height}});
}

struct TTiffPage {
    int Width = 0;
    int Height = 0;
    int Dpi = 72;
    TPixelColour Colour;
};

// An uncompressed RGB TIFF (little-endian), one directory per page.
inline std::string TiffOf(const std::vector<TTiffPage>& pages)
{
    std::string out("II*\0\0\0\0\0", 8);
    auto put16 = [&out](uint32_t v) {
        out.push_back(static_cast<char>(v & 0xFF));
        out.push_back(static_cast<char>((v >> 8) & 0xFF));
    };
    auto put32 = [&](uint32_t v) {
        put16(v & 0xFFFF);
        put16(v >> 16);
    };
    auto patch32 = [&out](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            out[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    size_t link = 4; // where the offset of the next directory goes
    for (const TTiffPage& page : pages) {
        // The pixels, the bits per sample and the resolution, then the directory.
        const uint32_t pixels = static_cast<uint32_t>(out.size());
        for (int y = 0; y < page.Height; ++y)
            for (int x = 0; x < page.Width; ++x) {
                const uint32_t c = page.Colour(x, y);
                out.push_back(static_cast<char>((c >> 16) & 0xFF));
                out.push_back(static_cast<char>((c >> 8) & 0xFF));
                out.push_back(static_cast<char>(c & 0xFF));
            }
        if (out.size() % 2)
            out.push_back(0);
        const uint32_t bits = static_cast<uint32_t>(out.size());
        put16(8), put16(8), put16(8);
        const uint32_t resolution = static_cast<uint32_t>(out.size());
        put32(static_cast<uint32_t>(page.Dpi)), put32(1);
        patch32(link, static_cast<uint32_t>(out.size()));
        const std::array<std::array<uint32_t, 4>, 12> entries{{
            {256, 4, 1, static_cast<uint32_t>(page.Width)},
            {257, 4, 1, static_cast<uint32_t>(page.Height)},
            {258, 3, 3, bits},
            {259, 3, 1, 1},  // no compression
            {262, 3, 1, 2},  // RGB
            {273, 4, 1, pixels},
            {277, 3, 1, 3},
            {278, 4, 1, static_cast<uint32_t>(page.Height)},
            {279, 4, 1, static_cast<uint32_t>(page.Width * page.Height * 3)},
            {282, 5, 1, resolution},
            {283, 5, 1, resolution},
            {296, 3, 1, 2},  // inches
        }};
        put16(static_cast<uint32_t>(entries.size()));
        for (const auto& [tag, type, count, value] : entries) {
            put16(tag), put16(type), put32(count);
            if (type == 3 && count == 1)
                put16(value), put16(0);
            else
                put32(value);
        }
        link = out.size();
        put32(0);
    }
    return out;
}

} // namespace orvn::test
