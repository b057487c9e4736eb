/*
 * Converts and compares byte by byte with the header's helpers; the converters work on their own
 * copy.
 */
#include "core/AsciiCase.h"

#include <algorithm>

namespace orvn {

std::string AsciiLower(std::string s)
{
    for (char& c : s)
        c = AsciiLowerChar(c);
    return s;
}

std::string AsciiUpper(std::string s)
{
    for (char& c : s)
        c = AsciiUpperChar(c);
    return s;
}

bool AsciiEqualsIgnoreCase(std::string_view a, std::string_view b)
{
    // Sizes are compared first because std::equal reads as many bytes from b as a has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return AsciiLowerChar(x) == AsciiLowerChar(y);
           });
}

} // namespace orvn
