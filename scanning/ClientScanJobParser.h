// The parameters of one scan job, read once from the request's data object.
#pragma once

#include <cstdint>
#include <string>

#include "core/BrillTypes.h"

namespace orvn {

enum TPixelMode : int32_t { pmGrayscale = 0, pmColor = 1, pmBlackAndWhite = 2 };

enum TImageFormat : int32_t { ifJPG = 0, ifPNG = 1, ifTIFF = 2, ifPDF = 3 };

class TClientScanJobParser {
public:
    // Reads the keys in their fixed order; the first failing check raises
    // orvn::Exception with its text.
    explicit TClientScanJobParser(const TJSONObject& data);

    TPixelMode PixelColorMode = pmColor;
    int32_t Resolution = 0;
    TImageFormat ImageFormat = ifJPG;
    std::string ScannerName;
    bool EnableDuplex = false;
    bool EnableFeeder = false;
    int32_t FeederCount = 0;
    int32_t JpgCompressionQuality = 100;
    uint8_t Threshold = 128;
    // Below 0: neither threshold nor dithering; 0: threshold; n: dithering method n - 1.
    int32_t Dither = 0;
    std::string PdfTitle;
    bool ShowUI = false;
    bool ShowProgressUI = false;
    std::string VideoDeviceName;
    bool UseVideoDevice = false;
    int32_t TiffCompression = 0;
    int32_t PngCompression = 0;
    // Counter-clockwise degrees; 0 or below: no rotation.
    int32_t RotAngle = 0;
};

// The number of dithering methods the image library offers ("dither" 1..this).
constexpr int32_t kDitherMethods = 7;

} // namespace orvn
