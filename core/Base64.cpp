#include "core/Base64.h"

#include <limits>

#include <openssl/evp.h>

namespace orvn {

std::string Base64Encode(const ByteArray& bytes)
{
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    if (bytes.empty())
        return out;
    // The library writes a trailing NUL past the groups: a buffer one longer.
    out.resize(out.size() + 1);
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                  static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

ByteArray Base64Decode(const std::string& text)
{
    const auto invalid = [] { return Exception("Invalid Base64 text", "EBase64DecodingException"); };
    std::string groups;
    groups.reserve(text.size() + 3);
    size_t padding = 0;
    for (unsigned char c : text) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n')
            continue;
        if (c == '=') {
            ++padding;
            continue;
        }
        const bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                              c == '+' || c == '/';
        if (!alphabet || padding > 0)
            throw invalid();
        groups.push_back(static_cast<char>(c));
    }
    const size_t rest = groups.size() % 4;
    const bool ok = padding == 0 ? rest != 1 : (rest == 2 && padding == 2) || (rest == 3 && padding == 1);
    if (!ok)
        throw invalid();
    const size_t missing = rest == 0 ? 0 : 4 - rest;
    groups.append(missing, '=');
    ByteArray out(groups.size() / 4 * 3);
    if (groups.empty())
        return out;
    if (groups.size() > static_cast<size_t>(std::numeric_limits<int>::max()))
        throw invalid();
    const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(groups.data()),
                                  static_cast<int>(groups.size()));
    if (n < 0)
        throw invalid();
    // The library counts the padded group whole.
    out.resize(static_cast<size_t>(n) - missing);
    return out;
}

} // namespace orvn
