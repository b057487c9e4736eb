#include "scanning/ScanFrames.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "core/BrillUtils.h"

namespace orvn {

namespace {

const char* const kUnusableFormat = "Scan failed: the scanner reported an unusable image format";

// Sample s (counted over the whole line) of one line of a frame, as 8 bits.
inline uint8_t Sample(const uint8_t* line, int depth, size_t s)
{
    switch (depth) {
    case 1:
        // Line art: a set bit is black, most significant bit first.
        return (line[s / 8] & (0x80u >> (s % 8))) ? 0 : 255;
    case 16: {
        uint16_t v;
        std::memcpy(&v, line + 2 * s, 2); // host order
        return static_cast<uint8_t>(v >> 8);
    }
    default:
        return line[s];
    }
}

} // namespace

int32_t AllowedValue(const TNumberConstraint& c, int32_t wanted)
{
    if (c.Kind == TNumberConstraint::Range) {
        int32_t v = std::clamp(wanted, c.Min, c.Max);
        if (c.Quant > 0)
            v = c.Min + static_cast<int32_t>(
                            std::nearbyint(static_cast<double>(v - c.Min) / static_cast<double>(c.Quant)) * c.Quant);
        return std::clamp(v, c.Min, c.Max);
    }
    if (c.Kind == TNumberConstraint::List && !c.Values.empty()) {
        int32_t best = c.Values[0];
        for (int32_t value : c.Values)
            if (std::llabs(static_cast<long long>(value) - wanted) < std::llabs(static_cast<long long>(best) - wanted))
                best = value;
        return best;
    }
    return wanted;
}

std::optional<std::string> ColorMode(const std::vector<std::string>& modes)
{
    auto color = std::find(modes.begin(), modes.end(), "Color");
    if (color == modes.end())
        color = std::find_if(modes.begin(), modes.end(), [](const std::string& m) { return AsciiLower(m) == "color"; });
    if (color == modes.end())
        return std::nullopt;
    return *color;
}

std::optional<std::string> FeederSource(const std::vector<std::string>& sources)
{
    std::optional<std::string> chosen;
    for (const std::string& s : sources) {
        const std::string l = AsciiLower(s);
        if (l.find("adf") == std::string::npos && l.find("feeder") == std::string::npos)
            continue;
        if (l.find("duplex") == std::string::npos)
            return s;
        if (!chosen)
            chosen = s;
    }
    return chosen;
}

int32_t TakenResolution(std::optional<double> taken, int32_t asked)
{
    if (taken && *taken >= 1 && *taken <= INT_MAX)
        return static_cast<int32_t>(std::nearbyint(*taken));
    return asked;
}

bool UsableFrameFormat(const TFrameFormat& f)
{
    if (f.PixelsPerLine <= 0 || f.BytesPerLine <= 0 || f.Lines == 0 || f.Lines < -1)
        return false;
    if (f.Depth != 1 && f.Depth != 8 && f.Depth != 16)
        return false;
    const int64_t spp = f.Kind == TFrameFormat::RGB ? 3 : 1;
    const int64_t bits = int64_t(f.PixelsPerLine) * spp * f.Depth;
    return (bits + 7) / 8 <= f.BytesPerLine;
}

void CheckFrameBytes(size_t bytes, size_t cap)
{
    if (bytes > cap)
        throw Exception("Scan failed: the scanned image is too large");
}

void AddFrame(TScanImage& image, bool first, const TFrameFormat& f, const ByteArray& raw)
{
    if (!UsableFrameFormat(f))
        throw Exception(kUnusableFormat);
    const size_t bpl = size_t(f.BytesPerLine);
    size_t lines = raw.size() / bpl;
    if (f.Lines > 0)
        lines = std::min(lines, size_t(f.Lines));
    if (lines == 0)
        throw Exception("Scan failed: the scanner sent no image");

    const bool single = f.Kind == TFrameFormat::Red || f.Kind == TFrameFormat::Green || f.Kind == TFrameFormat::Blue;
    if (first) {
        image.Width = f.PixelsPerLine;
        image.Height = static_cast<int32_t>(lines);
        image.Channels = f.Kind == TFrameFormat::Gray ? 1 : 3;
        image.Pixels.assign(size_t(image.Width) * size_t(image.Height) * size_t(image.Channels), 0);
    } else if (!single || image.Channels != 3) {
        throw Exception(kUnusableFormat);
    }
    const int32_t width = std::min(image.Width, f.PixelsPerLine);
    const size_t height = std::min(size_t(image.Height), lines);
    const size_t stride = size_t(image.Width) * size_t(image.Channels);
    for (size_t y = 0; y < height; ++y) {
        const uint8_t* line = raw.data() + y * bpl;
        uint8_t* out = image.Pixels.data() + y * stride;
        if (f.Kind == TFrameFormat::Gray) {
            for (int32_t x = 0; x < width; ++x) {
                const uint8_t v = Sample(line, f.Depth, size_t(x));
                for (int32_t c = 0; c < image.Channels; ++c)
                    out[size_t(x) * size_t(image.Channels) + size_t(c)] = v;
            }
        } else if (f.Kind == TFrameFormat::RGB) {
            for (size_t s = 0; s < size_t(width) * 3; ++s)
                out[s] = Sample(line, f.Depth, s);
        } else {
            const size_t c = f.Kind == TFrameFormat::Red ? 0 : f.Kind == TFrameFormat::Green ? 1 : 2;
            for (int32_t x = 0; x < width; ++x)
                out[size_t(x) * 3 + c] = Sample(line, f.Depth, size_t(x));
        }
    }
}

} // namespace orvn
