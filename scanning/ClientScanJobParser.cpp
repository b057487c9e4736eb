#include "scanning/ClientScanJobParser.h"

#include <cmath>
#include <limits>

namespace orvn {

namespace {

// A member of another JSON type than the key's counts as absent.
std::string ReadString(const TJSONObject& json, const char* key)
{
    auto it = json.find(key);
    return it != json.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool ReadBoolean(const TJSONObject& json, const char* key, bool fallback)
{
    auto it = json.find(key);
    return it != json.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

// Numbers are taken as integers (a decimal rounds to the nearest, halves to
// even); one that does not fit 64 bits is kOutside, which no check accepts.
constexpr int64_t kOutside = std::numeric_limits<int64_t>::min();

int64_t ReadInteger(const TJSONObject& json, const char* key, int64_t fallback)
{
    auto it = json.find(key);
    if (it == json.end() || !it->is_number())
        return fallback;
    if (it->is_number_unsigned()) {
        const uint64_t u = it->get<uint64_t>();
        return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? kOutside : static_cast<int64_t>(u);
    }
    if (it->is_number_integer())
        return it->get<int64_t>();
    const double rounded = std::nearbyint(it->get<double>());
    if (!std::isfinite(rounded) || rounded < -9.2e18 || rounded > 9.2e18)
        return kOutside;
    return static_cast<int64_t>(rounded);
}

bool FitsInt32(int64_t value)
{
    return value >= std::numeric_limits<int32_t>::min() && value <= std::numeric_limits<int32_t>::max();
}

// A key without a check: a value that does not fit 32 bits takes the default.
int32_t ReadInt32(const TJSONObject& json, const char* key, int32_t fallback)
{
    const int64_t value = ReadInteger(json, key, fallback);
    return FitsInt32(value) ? static_cast<int32_t>(value) : fallback;
}

// A checked key: a value outside [low, high] raises message.
int32_t ReadChecked(const TJSONObject& json, const char* key, int32_t fallback, int64_t low, int64_t high,
                    const char* message)
{
    const int64_t value = ReadInteger(json, key, fallback);
    if (value == kOutside || value < low || value > high)
        throw Exception(message);
    return static_cast<int32_t>(value);
}

// The page asks for a clockwise angle; the image library turns counter-clockwise.
int32_t CounterClockwise(int64_t clockwise)
{
    if (clockwise <= 0)
        return clockwise == kOutside || !FitsInt32(clockwise) ? -1 : static_cast<int32_t>(clockwise);
    if (clockwise >= 360)
        return 0;
    return static_cast<int32_t>(360 - clockwise);
}

} // namespace

TClientScanJobParser::TClientScanJobParser(const TJSONObject& data)
{
    static const TJSONObject kEmpty = TJSONObject::object();
    const TJSONObject& json = data.is_object() ? data : kEmpty;
    constexpr int64_t kMaxInt32 = std::numeric_limits<int32_t>::max();

    UseVideoDevice = ReadBoolean(json, "use_video_device", false);
    if (UseVideoDevice) {
        VideoDeviceName = ReadString(json, "video_device_name");
        if (VideoDeviceName.empty())
            throw Exception("Video device name is required");
    } else {
        ScannerName = ReadString(json, "scanner_name");
        if (ScannerName.empty())
            throw Exception("Scanner name is required");
        // 0, a negative number or one beyond 32 bits is no resolution.
        Resolution = ReadChecked(json, "resolution", 0, 1, kMaxInt32, "Resolution is required");
        EnableDuplex = ReadBoolean(json, "enable_duplex", false);
        EnableFeeder = ReadBoolean(json, "enable_feeder", false);
        FeederCount = ReadInt32(json, "feeder_count", 1);
        ShowUI = ReadBoolean(json, "show_UI", false);
        ShowProgressUI = ReadBoolean(json, "show_progress_UI", true);
    }
    PixelColorMode = static_cast<TPixelMode>(ReadChecked(json, "pixel_mode", 1, 0, 2, "Invalid pixel mode"));
    ImageFormat =
        static_cast<TImageFormat>(ReadChecked(json, "output_image_format", 0, 0, 3, "Invalid output image format"));
    JpgCompressionQuality = ReadInt32(json, "jpg_compression_quality", 100);
    // The low 8 bits of the number, as a byte holds them.
    const int64_t threshold = ReadInteger(json, "threshold", 128);
    Threshold = static_cast<uint8_t>(threshold == kOutside ? 128 : static_cast<uint64_t>(threshold) & 0xFFu);
    // Negative: neither; 0: threshold; 1..7: the library's methods.
    Dither = ReadChecked(json, "dither", 0, std::numeric_limits<int32_t>::min(), kDitherMethods, "Invalid dither");
    PdfTitle = ReadString(json, "pdf_title");
    TiffCompression = ReadInt32(json, "tiff_compression", 0);
    PngCompression = ReadInt32(json, "png_compression", 0);
    RotAngle = CounterClockwise(ReadInteger(json, "rot_angle", 0));
}

} // namespace orvn
