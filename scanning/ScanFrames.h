// What a scan makes of the scanner's option descriptors and of the frames it
// sends, apart from the library calls that fetch them: which source, mode and
// value to set, and how raw lines become the image's pixels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "scanning/ScannerBackend.h"

namespace orvn {

// A page larger than this (in raw bytes) is refused rather than held in memory:
// an A4 page in colour at 1200 dpi stays below it.
constexpr size_t kMaxScanBytes = size_t(512) << 20;

// The values a numeric option allows, in the option's own units.
struct TNumberConstraint {
    enum TKind { None, Range, List } Kind = None;
    int32_t Min = 0;
    int32_t Max = 0;
    int32_t Quant = 0; // 0: every value of the range
    std::vector<int32_t> Values;
};

// The allowed value closest to wanted.
int32_t AllowedValue(const TNumberConstraint& constraint, int32_t wanted);

// The colour mode among a scanner's modes, if it offers one.
std::optional<std::string> ColorMode(const std::vector<std::string>& modes);

// The feeder among a scanner's sources: a simplex one first, a duplex one only
// when nothing else feeds.
std::optional<std::string> FeederSource(const std::vector<std::string>& sources);

// The resolution the scanner reports it took, or the asked one when it
// reports none that is usable.
int32_t TakenResolution(std::optional<double> taken, int32_t asked);

// One frame as the scanner describes it.
struct TFrameFormat {
    enum TKind { Gray, RGB, Red, Green, Blue } Kind = Gray;
    int32_t PixelsPerLine = 0;
    int32_t BytesPerLine = 0;
    int32_t Lines = 0; // -1: told only by the frame's end
    int32_t Depth = 8; // 1 (line art), 8 or 16 bits a sample
};

// Whether the image can be made of frames of this format.
bool UsableFrameFormat(const TFrameFormat& format);

// Raises "too large" when bytes of one frame pass cap.
void CheckFrameBytes(size_t bytes, size_t cap = kMaxScanBytes);

// Adds a frame's raw lines to image: the first frame sets its size and
// channels, a later one (only a single colour of a three-colour image) fills
// its channel. A set bit of line art is black; 16-bit samples are in host
// order and keep their high byte.
void AddFrame(TScanImage& image, bool first, const TFrameFormat& format, const ByteArray& raw);

} // namespace orvn
