// Uncompressed 24-bit BMP files for the image printer's tests (the stand-in
// image library of the Windows build reads BMP only).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace orvn::test {

// width x height pixels at dpi; colour(x, y) gives 0xRRGGBB with y counted
// from the top.
inline std::string BmpOf(int width, int height, int dpi, const std::function<uint32_t(int x, int y)>& colour)
{
    const int pitch = (width * 3 + 3) / 4 * 4;
    const uint32_t dpm = static_cast<uint32_t>(dpi * 10000 / 254);
    std::string out = "BM";
    auto put32 = [&out](uint32_t v) {
        for (int i = 0; i < 4; ++i)
            out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    auto put16 = [&out](uint16_t v) {
        out.push_back(static_cast<char>(v & 0xFF));
        out.push_back(static_cast<char>(v >> 8));
    };
    put32(static_cast<uint32_t>(54 + pitch * height));
    put32(0);
    put32(54);
    put32(40);
    put32(static_cast<uint32_t>(width));
    put32(static_cast<uint32_t>(height));
    put16(1);
    put16(24);
    put32(0);
    put32(static_cast<uint32_t>(pitch * height));
    put32(dpm);
    put32(dpm);
    put32(0);
    put32(0);
    // Rows bottom-up.
    for (int y = height - 1; y >= 0; --y) {
        for (int x = 0; x < width; ++x) {
            const uint32_t c = colour(x, y);
            out.push_back(static_cast<char>(c & 0xFF));
            out.push_back(static_cast<char>((c >> 8) & 0xFF));
            out.push_back(static_cast<char>((c >> 16) & 0xFF));
        }
        out.append(static_cast<size_t>(pitch - width * 3), '\0');
    }
    return out;
}

} // namespace orvn::test
