#include "printing/CustomPaperSize.h"

#include <charconv>
#include <cmath>
#include <string_view>

#include "core/BrillTypes.h"

namespace orvn {

namespace {

// The parts of "Custom.<number>x<number>[mm|cm|in]", a number being digits
// with an optional "." and more digits. A single left-to-right scan: the name
// comes from a page and may be megabytes long.
struct TCustomPaperParts {
    std::string_view Width;
    std::string_view Height;
    std::string_view Unit;
};

bool ScanNumber(std::string_view text, size_t& at, std::string_view& number)
{
    const size_t start = at;
    auto digits = [&] {
        const size_t from = at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9')
            ++at;
        return at > from;
    };
    if (!digits())
        return false;
    if (at < text.size() && text[at] == '.') {
        ++at;
        if (!digits())
            return false;
    }
    number = text.substr(start, at - start);
    return true;
}

bool SplitCustomPaper(std::string_view name, TCustomPaperParts& parts)
{
    constexpr std::string_view prefix = "Custom.";
    if (name.substr(0, prefix.size()) != prefix)
        return false;
    size_t at = prefix.size();
    if (!ScanNumber(name, at, parts.Width) || at >= name.size() || name[at] != 'x')
        return false;
    ++at;
    if (!ScanNumber(name, at, parts.Height))
        return false;
    parts.Unit = name.substr(at);
    return parts.Unit.empty() || parts.Unit == "mm" || parts.Unit == "cm" || parts.Unit == "in";
}

// A longer number is no paper size; the bound keeps its parse cheap.
constexpr size_t kMaxNumberText = 64;

// "." is the decimal separator whatever the locale; overflow is not a size.
bool ParseNumber(std::string_view text, double& value)
{
    if (text.size() > kMaxNumberText)
        return false;
    const char* first = text.data();
    const char* last = first + text.size();
    auto [ptr, ec] = std::from_chars(first, last, value, std::chars_format::fixed);
    return ec == std::errc() && ptr == last && std::isfinite(value);
}

// How each unit converts into each other one: multiply or divide by a factor.
struct TConversion {
    bool Multiply;
    double Factor;
};
constexpr TConversion kConversions[3][3] = {
    /* from mm */ {{true, 1.0}, {false, 10.0}, {false, 25.4}},
    /* from cm */ {{true, 10.0}, {true, 1.0}, {false, 2.54}},
    /* from in */ {{true, 25.4}, {true, 2.54}, {true, 1.0}},
};

} // namespace

bool IsCustomPaper(const std::string& name)
{
    TCustomPaperParts parts;
    return SplitCustomPaper(name, parts);
}

TCustomPaperSize::TCustomPaperSize(const std::string& name)
{
    TCustomPaperParts parts;
    if (!SplitCustomPaper(name, parts) || !ParseNumber(parts.Width, Width) || !ParseNumber(parts.Height, Height)) {
        throw Exception("Invalid custom paper format");
    }
    Unit = cpuInches;
    if (parts.Unit == "mm") {
        Unit = cpuMillimeters;
    } else if (parts.Unit == "cm") {
        Unit = cpuCentimeters;
    }
}

void TCustomPaperSize::ConvertTo(TCustomPaperSizeUnit unit)
{
    if (unit == Unit || unit < cpuMillimeters || unit > cpuInches) {
        return;
    }
    const TConversion& step = kConversions[Unit][unit];
    if (step.Multiply) {
        Width *= step.Factor;
        Height *= step.Factor;
    } else {
        Width /= step.Factor;
        Height /= step.Factor;
    }
    Unit = unit;
}

} // namespace orvn
