/*
 * Packs a colour code into one number with red in the lowest byte. SHTMLColorToColor cuts out the
 * leading run of word characters, sets length from it, and only then judges its size and its
 * digits, so length is set even when the default colour is answered.
 */
#include "core/HTMLColor.h"

namespace orvn {

namespace {

bool IsWordChar(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

uint32_t SHTMLColorToColor(const std::string& text, int32_t& length, uint32_t defaultColour)
{
    length = 0;
    size_t start = (!text.empty() && text[0] == '#') ? 1 : 0;
    size_t end = start;
    while (end < text.size() && IsWordChar(text[end]))
        ++end;
    const std::string code = text.substr(start, end - start);
    length = static_cast<int32_t>(code.size());

    int v[6];
    if (code.size() == 6) {
        for (int i = 0; i < 6; ++i)
            v[i] = HexValue(code[i]);
    } else if (code.size() == 3) {
        // One short digit fills both halves of its channel: "abc" gives 10, 10, 11, 11, 12, 12,
        // the same as "aabbcc".
        for (int i = 0; i < 3; ++i)
            v[2 * i] = v[2 * i + 1] = HexValue(code[i]);
    } else {
        return defaultColour;
    }
    for (int d : v)
        if (d < 0)
            return defaultColour;
    const uint32_t red = uint32_t(v[0] * 16 + v[1]);
    const uint32_t green = uint32_t(v[2] * 16 + v[3]);
    const uint32_t blue = uint32_t(v[4] * 16 + v[5]);
    return red + green * 256 + blue * 65536;
}

} // namespace orvn
