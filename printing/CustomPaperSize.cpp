#include "printing/CustomPaperSize.h"

#include <charconv>
#include <cmath>
#include <regex>

#include "core/BrillTypes.h"

namespace orvn {

namespace {

const std::regex& Pattern()
{
    // ECMAScript regex_match covers the whole text; no final newline slips through.
    static const std::regex pattern(R"(^Custom\.([0-9]+(\.[0-9]+)?)x([0-9]+(\.[0-9]+)?)(mm|cm|in)?$)");
    return pattern;
}

// "." is the decimal separator whatever the locale; overflow is not a size.
bool ParseNumber(const std::string& text, double& value)
{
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
    return std::regex_match(name, Pattern());
}

TCustomPaperSize::TCustomPaperSize(const std::string& name)
{
    std::smatch match;
    if (!std::regex_match(name, match, Pattern())) {
        throw Exception("Invalid custom paper format");
    }
    Unit = cpuInches;
    if (!ParseNumber(match[1].str(), Width) || !ParseNumber(match[3].str(), Height)) {
        throw Exception("Invalid custom paper format");
    }
    const std::string unit = match[5].str();
    if (unit == "mm") {
        Unit = cpuMillimeters;
    } else if (unit == "cm") {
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
