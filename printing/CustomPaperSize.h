// Custom paper names "Custom.<width>x<height>[mm|cm|in]" (inches without a unit).
#pragma once

#include <cstdint>
#include <string>

namespace orvn {

enum TCustomPaperSizeUnit : int32_t { cpuMillimeters = 0, cpuCentimeters = 1, cpuInches = 2 };

// True when name is a custom paper name (case-sensitive, the whole text).
bool IsCustomPaper(const std::string& name);

class TCustomPaperSize {
public:
    // Raises "Invalid custom paper format" for any other name.
    explicit TCustomPaperSize(const std::string& name);

    // Converts Width and Height in place; readers convert before they read.
    void ConvertTo(TCustomPaperSizeUnit unit);

    double Width = 0;
    double Height = 0;
    TCustomPaperSizeUnit Unit = cpuInches;
};

} // namespace orvn
