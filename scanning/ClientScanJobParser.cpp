/*
 * Turns the JSON of a scan job into typed settings, filling in defaults and throwing on values
 * that cannot be used. The constructor does the whole job: it chooses between camera and scanner,
 * reads the keys for that device, then those shared by both. Checks run in reading order, so the
 * first failing one decides the message.
 */
#include "scanning/ClientScanJobParser.h"

#include "core/JSONKeys.h"

#include <cmath>
#include <limits>

namespace orvn {

namespace {

bool FitsInt32(int64_t value)
{
    return value >= std::numeric_limits<int32_t>::min() && value <= std::numeric_limits<int32_t>::max();
}

// The page asks for a clockwise angle; the image library turns counter-clockwise.
int32_t CounterClockwise(int64_t clockwise)
{
    // Zero and negative angles pass through unchanged, so -90 stays -90. An unusable number or one
    // too small for 32 bits becomes -1.
    if (clockwise <= 0)
        return clockwise == kJSONOutside || !FitsInt32(clockwise) ? -1 : static_cast<int32_t>(clockwise);
    if (clockwise >= 360)
        return 0;
    // Here the angle is 1 to 359, so the result is too: 90 becomes 270.
    return static_cast<int32_t>(360 - clockwise);
}

} // namespace

TClientScanJobParser::TClientScanJobParser(const TJSONObject& data)
{
    static const TJSONObject kEmpty = TJSONObject::object();
    // Data that is not an object is read as an empty one, so it ends in the error for the missing
    // scanner name.
    const TJSONObject& json = data.is_object() ? data : kEmpty;
    constexpr int64_t kMaxInt32 = std::numeric_limits<int32_t>::max();

    UseVideoDevice = JSONBooleanKey(json, "use_video_device", false);
    // The scanner keys are not read for a camera job, so mistakes in them do not matter there.
    if (UseVideoDevice) {
        VideoDeviceName = JSONTextKey(json, "video_device_name");
        if (VideoDeviceName.empty())
            throw Exception("Video device name is required");
    } else {
        ScannerName = JSONTextKey(json, "scanner_name");
        if (ScannerName.empty())
            throw Exception("Scanner name is required");
        // 0, a negative number or one beyond 32 bits is no resolution.
        Resolution = JSONCheckedKey(json, "resolution", 0, 1, kMaxInt32, "Resolution is required");
        EnableDuplex = JSONBooleanKey(json, "enable_duplex", false);
        EnableFeeder = JSONBooleanKey(json, "enable_feeder", false);
        FeederCount = JSONInteger32Key(json, "feeder_count", 1);
        ShowUI = JSONBooleanKey(json, "show_UI", false);
        ShowProgressUI = JSONBooleanKey(json, "show_progress_UI", true);
    }
    // The bounds guard the cast to the enum, so a new pixel mode needs a higher limit here.
    PixelColorMode = static_cast<TPixelMode>(JSONCheckedKey(json, "pixel_mode", 1, 0, 2, "Invalid pixel mode"));
    ImageFormat =
        static_cast<TImageFormat>(JSONCheckedKey(json, "output_image_format", 0, 0, 3, "Invalid output image format"));
    JpgCompressionQuality = JSONInteger32Key(json, "jpg_compression_quality", 100);
    // The low 8 bits of the number, as a byte holds them.
    const int64_t threshold = JSONInteger64Key(json, "threshold", 128);
    // For example, 300 gives 44 and -1 gives 255, while an unusable number falls back to 128. The
    // unsigned cast comes first so that the mask works on a plain bit pattern.
    Threshold = static_cast<uint8_t>(threshold == kJSONOutside ? 128 : static_cast<uint64_t>(threshold) & 0xFFu);
    // Negative: neither; 0: threshold; 1..7: the library's methods.
    Dither = JSONCheckedKey(json, "dither", 0, std::numeric_limits<int32_t>::min(), kDitherMethods, "Invalid dither");
    PdfTitle = JSONTextKey(json, "pdf_title");
    TiffCompression = JSONInteger32Key(json, "tiff_compression", 0);
    PngCompression = JSONInteger32Key(json, "png_compression", 0);
    RotAngle = CounterClockwise(JSONInteger64Key(json, "rot_angle", 0));
}

} // namespace orvn
