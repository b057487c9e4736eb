// Case of protocol text (names, keywords, schemes, hexadecimal): only A-Z and
// a-z change, so the answer never depends on the process locale (a Turkish one
// lower-cases 'I' to a dotless i) and the bytes of UTF-8 text stay as they are.
#pragma once

#include <string>
#include <string_view>

namespace orvn {

constexpr char AsciiLowerChar(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char AsciiUpperChar(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::string AsciiLower(std::string s);
std::string AsciiUpper(std::string s);
bool AsciiEqualsIgnoreCase(std::string_view a, std::string_view b);

} // namespace orvn
