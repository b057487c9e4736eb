// Reads an HTML colour code such as "#1a2B3c" or "#abc".
#pragma once

#include <cstdint>
#include <string>

namespace orvn {

// Answers red + green * 256 + blue * 65536, or defaultColour when the code is
// not six or three hexadecimal digits. length receives the number of
// characters of the code that were looked at (the leading run of letters,
// digits and "_" after one optional "#").
uint32_t SHTMLColorToColor(const std::string& text, int32_t& length, uint32_t defaultColour);

} // namespace orvn
