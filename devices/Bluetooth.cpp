// Bluetooth addresses and device information.
#include "devices/Bluetooth.h"

#include <algorithm>
#include <cctype>

#include "core/AsciiCase.h"

namespace orvn {

namespace {

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c = AsciiLowerChar(c);
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

} // namespace

uint64_t StringToBTAddress(const std::string& text)
{
    uint64_t address = 0;
    size_t at = 0;
    for (int part = 0; part < 6; ++part) {
        if (part > 0) {
            if (at >= text.size() || text[at] != ':')
                return 0;
            ++at;
        }
        int value = 0;
        size_t digits = 0;
        while (at < text.size() && HexDigit(text[at]) >= 0 && digits < 2) {
            value = value * 16 + HexDigit(text[at]);
            ++at;
            ++digits;
        }
        // Exactly two digits a byte: one text, one address.
        if (digits != 2)
            return 0;
        address = address << 8 | static_cast<uint64_t>(value);
    }
    return at == text.size() ? address : 0;
}

std::string BTAddressToString(const uint8_t bytes[6])
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (int i = 5; i >= 0; --i) {
        out += hex[bytes[i] >> 4];
        out += hex[bytes[i] & 0x0F];
        if (i > 0)
            out += ':';
    }
    return out;
}

std::string BtAddressFormatToColons(const std::string& address)
{
    std::string out = address;
    for (char& c : out) {
        if (c == '-')
            c = ':';
    }
    return out;
}

TJSONObject TBTDeviceInfo::ToJSON() const
{
    TJSONObject object = TJSONObject::object();
    TNullableJSON::Add(object, "name", Name);
    TNullableJSON::Add(object, "address", Address);
    TNullableJSON::Add(object, "class", ClassOfDevice);
    TNullableJSON::Add(object, "connected", Connected);
    TNullableJSON::Add(object, "remembered", Remembered);
    TNullableJSON::Add(object, "authenticated", Authenticated);
    return object;
}

} // namespace orvn
