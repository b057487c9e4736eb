#include "core/BrillUtils.h"

#include "core/AtomicFile.h"
#include "core/BrillResources.h"
#include "core/BrillUtilsPlatform.h"
#include "core/ConnectGate.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string_view>
#include <unordered_set>

#include "Version.h"

namespace orvn {

namespace detail {

std::string TrimControl(const std::string& s)
{
    size_t b = 0, e = s.size();
    // The cast matters where char is signed: bytes of a multi-byte UTF-8 character would be
    // negative there, compare below the space and be trimmed away.
    while (b < e && static_cast<unsigned char>(s[b]) <= ' ')
        ++b;
    // Stopping at b keeps e from running past the start when the text is blank throughout; the
    // result is then empty.
    while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ')
        --e;
    return s.substr(b, e - b);
}

std::string ToHexUpper(const unsigned char* data, size_t n)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        // The high four bits come first, so 0x4F becomes "4F".
        out += digits[data[i] >> 4];
        out += digits[data[i] & 0x0f];
    }
    return out;
}

namespace {
bool IsUpperHex(std::string_view text)
{
    return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
}
} // namespace

bool IsTempName(std::string_view name, std::string_view prefix)
{
    // The length is tested first, so neither substr can start past the end. With the prefix "tmp"
    // only names of 35 characters go on to the digit test.
    return name.size() == prefix.size() + 32 && name.substr(0, prefix.size()) == prefix &&
           IsUpperHex(name.substr(prefix.size()));
}

bool IsSpoolName(std::string_view name)
{
    // 36 characters of identifier and 4 of extension. Testing the size first matters, as
    // substr(36) raises on a shorter name.
    if (name.size() != 40 || (name.substr(36) != ".raw" && name.substr(36) != ".pdf"))
        return false;
    for (size_t i = 0; i < 36; ++i) {
        // The dashes split the identifier into groups of 8, 4, 4, 4 and 12 digits; every other
        // position must hold an upper-case hex digit.
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? name[i] != '-' : !IsUpperHex(name.substr(i, 1)))
            return false;
    }
    return true;
}

bool IsConversionName(std::string_view name)
{
    constexpr std::string_view prefix = "orvnconv.";
    // The six characters after the prefix may be anything; only their number is checked, 15
    // characters in all.
    return name.size() == prefix.size() + 6 && name.substr(0, prefix.size()) == prefix;
}

} // namespace detail

namespace {

using detail::CreateEmptyFile;
using detail::FileExists;
using detail::TrimControl;

// Appends value with zeros in front up to width digits. The sign is not counted in width, so -5 at
// width 4 gives "-0005", and a number with more digits is written whole.
void AppendPadded(std::string& out, long value, int width)
{
    bool negative = value < 0;
    // Negating as unsigned keeps the smallest long defined, whose positive counterpart does not
    // fit in a long.
    unsigned long v = negative ? 0UL - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
    // The largest 64-bit value has 20 digits, so to_chars cannot run out of room and its error
    // code needs no test.
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    int len = static_cast<int>(res.ptr - buf);
    if (negative)
        out += '-';
    for (int i = len; i < width; ++i)
        out += '0';
    out.append(buf, res.ptr);
}

// Lines separated by LF, CR LF or CR; a final line break ends the last line
// rather than starting an empty one.
std::vector<std::string> SplitLines(const std::string& content)
{
    std::vector<std::string> lines;
    std::string line;
    for (size_t i = 0; i < content.size(); ++i) {
        char c = content[i];
        if (c == '\r' || c == '\n') {
            lines.push_back(std::move(line));
            // A moved-from string has no specified content, so it is cleared before the next line
            // is collected.
            line.clear();
            // Skipping the LF makes CR LF one break: "a\r\n\r\nb" gives "a", an empty line and
            // "b".
            if (c == '\r' && i + 1 < content.size() && content[i + 1] == '\n')
                ++i;
        } else {
            line += c;
        }
    }
    if (!line.empty())
        lines.push_back(std::move(line));
    return lines;
}

std::string ListPath(const char* name) { return AgentDirectory() + name; }

std::unordered_set<std::string> ReadList(const char* name)
{
    std::unordered_set<std::string> entries;
    for (auto& line : SplitLines(ReadWholeFile(ListPath(name)))) {
        // An empty line or a lone "*" stands for no site at all.
        if (line.empty() || line == "*")
            continue;
        // Entries are lowered here and candidates by their makers, so the lookup ignores ASCII
        // case. The set also makes repeated lines harmless.
        entries.insert(AsciiLower(std::move(line)));
    }
    return entries;
}

// The order of candidates is the priority: the first one present in either list decides, so a
// block on an exact host beats an allow on a wildcard that comes later. When the same name is in
// both lists, allow wins.
TSiteTrust Lookup(const std::vector<std::string>& candidates)
{
    auto allow = ReadList("allow_list");
    auto block = ReadList("block_list");
    for (const auto& c : candidates) {
        if (allow.count(c))
            return stAllowed;
        if (block.count(c))
            return stBlocked;
    }
    return stNotListed;
}

// Adds one pattern per dot, from the longest suffix to the shortest: "a.example.com" gives
// "*.example.com", then "*.com", each followed by suffix. Text without a dot, or starting with
// one, adds nothing.
void AddWildcards(std::vector<std::string>& out, const std::string& s, const std::string& suffix)
{
    if (s.empty() || s[0] == '.')
        return;
    for (size_t i = 1; i < s.size(); ++i)
        if (s[i] == '.')
            out.push_back("*" + s.substr(i) + suffix);
}

void MigrateList(const std::string& folder, const char* oldName, const char* newName)
{
    std::string oldPath = folder + oldName;
    std::string newPath = folder + newName;
    // An existing new file is left alone, so entries added to it survive although this runs before
    // every check. The old file is copied and stays in place.
    if (FileExists(oldPath) && !FileExists(newPath))
        WriteFileAtomically(newPath, ReadWholeFile(oldPath));
}

} // namespace

std::string ErrnoMessage(int err) { return std::strerror(err); }

std::filesystem::path Utf8Path(const std::string& text)
{
    return std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

std::string PathUtf8(const std::filesystem::path& path)
{
    const std::u8string text = path.u8string();
    return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

// i must be below text.size(): at the end the terminating NUL would be read and reported as a
// sequence of one byte.
size_t UTF8SequenceLength(const std::string& text, size_t i)
{
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char c = byte(i);
    size_t length = 0;
    uint32_t min = 0;
    uint32_t cp = 0;
    if (c < 0x80)
        return 1;
    if ((c & 0xE0) == 0xC0) {
        length = 2;
        cp = c & 0x1F;
        // min is the smallest code point that needs this length. It exposes overlong forms: C0 80
        // decodes to 0, which is below 0x80.
        min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        length = 3;
        cp = c & 0x0F;
        min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        length = 4;
        cp = c & 0x07;
        min = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is invalid, and this also keeps the loop below
    // inside the text.
    if (i + length > text.size())
        return 0;
    for (size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80)
            return 0;
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        cp = cp << 6 | (byte(i + k) & 0x3F);
    }
    // Refuses overlong forms, values beyond the Unicode range and the surrogates, which UTF-8 may
    // not encode.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return length;
}

std::string CutUTF8(const std::string& text, size_t maxBytes)
{
    std::string out;
    for (size_t i = 0; i < text.size();) {
        const size_t length = UTF8SequenceLength(text, i);
        if (length == 0) {
            // Only one byte is dropped, so a valid sequence starting right after a bad byte is
            // still found.
            ++i;
            continue;
        }
        // Stops at the first sequence that does not fit instead of trying shorter ones after it,
        // so the result has no gap: a one-byte letter followed by a three-byte character, cut to
        // 3, leaves just the letter.
        if (out.size() + length > maxBytes)
            break;
        out.append(text, i, length);
        i += length;
    }
    return out;
}

// ---- text and bytes ----

std::string TrimSPLeft(const std::string& s)
{
    size_t b = s.find_first_not_of(' ');
    return b == std::string::npos ? std::string() : s.substr(b);
}

std::string TrimSPRight(const std::string& s)
{
    size_t e = s.find_last_not_of(' ');
    return e == std::string::npos ? std::string() : s.substr(0, e + 1);
}

std::string TrimSP(const std::string& s) { return TrimSPLeft(TrimSPRight(s)); }

std::string SeparateLeft(const std::string& value, const std::string& delimiter)
{
    // An empty delimiter counts as absent; find would otherwise match it at position 0.
    size_t pos = delimiter.empty() ? std::string::npos : value.find(delimiter);
    return pos == std::string::npos ? value : value.substr(0, pos);
}

std::string SeparateRight(const std::string& value, const std::string& delimiter)
{
    size_t pos = delimiter.empty() ? std::string::npos : value.find(delimiter);
    return pos == std::string::npos ? value : value.substr(pos + delimiter.size());
}

std::string FetchBin(std::string& value, const std::string& delimiter)
{
    std::string result = SeparateLeft(value, delimiter);
    std::string rest = SeparateRight(value, delimiter);
    // A delimiter that was found makes rest shorter than value, so equality means there was none.
    // "a=b" split at "=" answers "a" and leaves "b"; a second call answers "b" and leaves value
    // empty.
    value = rest == value ? std::string() : std::move(rest);
    return result;
}

std::string Fetch(std::string& value, const std::string& delimiter)
{
    std::string result = TrimSP(FetchBin(value, delimiter));
    value = TrimSP(value);
    return result;
}

std::string BoolToStr(bool b) { return b ? "true" : "false"; }

ByteArray Int64ToByte(int64_t v)
{
    ByteArray out(8);
    // Shifting the unsigned form gives the two's complement bytes of a negative number: -2 becomes
    // FE followed by seven FF.
    uint64_t u = static_cast<uint64_t>(v);
    for (int i = 0; i < 8; ++i)
        out[i] = static_cast<uint8_t>(u >> (8 * i));
    return out;
}

int32_t ConvertToInt(const ByteArray& bytes)
{
    if (bytes.size() != 4)
        return 0;
    // Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more would be
    // shifted into the sign bit.
    uint32_t u = static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
                 static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
    return static_cast<int32_t>(u);
}

std::string FormatPrinterNameForCups(const std::string& name)
{
    std::string out = name;
    // CUPS queue names cannot hold spaces.
    std::replace(out.begin(), out.end(), ' ', '_');
    return out;
}

// The fields are written as given and never shifted: utc states which clock dt was read from and
// so only selects the suffix.
std::string DateToISO8601(const TDateTime& dt, bool utc)
{
    std::string out;
    // 23 characters up to the milliseconds and 6 for an offset.
    out.reserve(29);
    AppendPadded(out, dt.Year, 4);
    out += '-';
    AppendPadded(out, dt.Month, 2);
    out += '-';
    AppendPadded(out, dt.Day, 2);
    out += 'T';
    AppendPadded(out, dt.Hour, 2);
    out += ':';
    AppendPadded(out, dt.Minute, 2);
    out += ':';
    AppendPadded(out, dt.Second, 2);
    out += '.';
    AppendPadded(out, dt.Millisecond, 3);
    if (utc) {
        out += 'Z';
        return out;
    }
    const long offset = detail::LocalUtcOffsetSeconds(dt);
    // The sign is set aside so that division and remainder work on a positive number: -12600
    // seconds are 210 minutes and end as "-03:30".
    long minutes = (offset < 0 ? -offset : offset) / 60;
    // A zone level with UTC, or less than a minute from it, is written as "Z" and not as a zero
    // offset.
    if (minutes == 0) {
        out += 'Z';
        return out;
    }
    out += offset > 0 ? '+' : '-';
    AppendPadded(out, minutes / 60, 2);
    out += ':';
    AppendPadded(out, minutes % 60, 2);
    return out;
}

std::string URLExtractPath(const std::string& url)
{
    if (!url.empty() && url[0] == '/')
        return url;
    // Without a slash or colon the text is taken for a relative name such as "index.html" and
    // returned as it is.
    if (url.find_first_of("/:") == std::string::npos)
        return url;
    size_t start = 0;
    size_t scheme = url.find("://");
    if (scheme != std::string::npos)
        start = scheme + 3;
    else if (url.compare(0, 2, "//") == 0)
        start = 2;
    size_t pathStart = url.find_first_of("/?#", start);
    if (pathStart == std::string::npos || url[pathStart] != '/')
        return "/";
    size_t pathEnd = url.find_first_of("?#", pathStart);
    return url.substr(pathStart, pathEnd == std::string::npos ? std::string::npos : pathEnd - pathStart);
}

std::vector<std::string> ReadLines(const std::string& path)
{
    if (!FileExists(path))
        CreateEmptyFile(path);
    return SplitLines(ReadWholeFile(path));
}

std::string JoinLines(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines)
        text += line + kLineEnd;
    return text;
}

std::string GenerateTempFileName(const std::string& prefix)
{
    unsigned char guid[16];
    detail::RandomBytes(guid, sizeof guid);
    // A version 4 (random) GUID.
    guid[6] = static_cast<unsigned char>((guid[6] & 0x0f) | 0x40);
    // Sets the two top bits to 10, the standard GUID variant, so the 17th hex digit is 8, 9, A or
    // B.
    guid[8] = static_cast<unsigned char>((guid[8] & 0x3f) | 0x80);
    return (prefix.empty() ? std::string("tmp") : prefix) + detail::ToHexUpper(guid, sizeof guid);
}


// ---- recognizers ----

bool IsIP(const std::string& s)
{
    size_t start = 0;
    for (int part = 0; part < 4; ++part) {
        size_t dot = s.find('.', start);
        // The first three parts must be followed by a dot and the fourth must not, so "1.2.3" and
        // "1.2.3.4.5" both fail.
        if ((part < 3) != (dot != std::string::npos))
            return false;
        // Spaces around a number are accepted, though not inside it.
        std::string field = TrimSP(s.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (field.empty())
            return false;
        unsigned value = 0;
        for (char c : field) {
            if (c < '0' || c > '9')
                return false;
            value = value * 10 + static_cast<unsigned>(c - '0');
            // Testing after every digit keeps value from overflowing on a long run of digits.
            // Leading zeros pass, so "001" counts as 1.
            if (value > 255)
                return false;
        }
        // After the last part dot is npos and this wraps to 0, which is never used because the
        // loop ends.
        start = dot + 1;
    }
    return true;
}

bool ValidateBluetoothAddressFormat(const std::string& s)
{
    // Six hex pairs joined by ":" anywhere in the text (in either case on
    // Linux, upper case only in the Windows build); one pass, as the address
    // comes from a page.
    constexpr size_t kLength = 17;
    auto isHex = [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') ||
               (detail::kBluetoothAddressAnyCase && c >= 'a' && c <= 'f');
    };
    auto matchesAt = [&](size_t at) {
        for (size_t i = 0; i < kLength; ++i) {
            const char c = s[at + i];
            if (i % 3 == 2 ? c != ':' : !isHex(c))
                return false;
        }
        return true;
    };
    for (size_t at = 0; at + kLength <= s.size(); ++at) {
        if (matchesAt(at))
            return true;
    }
    return false;
}

// ---- version and application information ----

std::string GetVersionInfo()
{
    // "+ 0" keeps an empty part (a version without all four numbers) at 0.
    return std::to_string(ORVN_VERSION_MAJOR + 0) + "." + std::to_string(ORVN_VERSION_MINOR + 0) + "." +
           std::to_string(ORVN_VERSION_PATCH + 0) + "." + std::to_string(ORVN_VERSION_TWEAK + 0);
}

std::string GetMajorVersion()
{
    return std::to_string(ORVN_VERSION_MAJOR + 0) + "." + std::to_string(ORVN_VERSION_MINOR + 0);
}

TJSONObject GetAppInfo()
{
    TJSONObject info = TJSONObject::object();
    info["version"] = GetVersionInfo();
    info["os"] = kSystemName;
    info["arch"] = ORVN_ARCH;
    return info;
}

// ---- folders and product kind ----

std::string GetBaseDir()
{
    const std::string d(1, kPathDelimiter);
    return d + "." + AsciiLower(ORVNSHORTCOMPANYNAME) + d + AsciiLower(ORVNINTERNALNAME) + d;
}

std::string AgentDirectory()
{
    std::string base = LocalAppDataDirectory();
    while (!base.empty() && IsPathDelimiter(base.back()))
        base.pop_back();
    return base + GetBaseDir();
}

// rfind limited to position 0 can match only at the start, which makes this a prefix test.
bool IsORVN() { return ORVNPRODUCTNAME.rfind("Orvane", 0) == 0; }

bool IsTessaline() { return ORVNPRODUCTNAME.rfind("Tessaline", 0) == 0; }

// ---- user, privileges, system ----

// ---- site trust ----

TSiteParts SplitSite(const std::string& site)
{
    std::string s = TrimControl(site);
    if (s.compare(0, 2, "./") == 0)
        s.erase(0, 2);
    if (size_t scheme = s.find("://"); scheme != std::string::npos)
        s.erase(0, scheme + 3);
    else if (s.compare(0, 2, "//") == 0)
        s.erase(0, 2);
    // User information: the last "@" of the authority.
    size_t slash = s.find('/');
    size_t at = s.rfind('@', slash == std::string::npos ? std::string::npos : slash);
    if (at != std::string::npos && (slash == std::string::npos || at < slash))
        s.erase(0, at + 1);

    TSiteParts parts;
    std::string rest;
    bool bracketed = !s.empty() && s[0] == '[';
    if (bracketed) {
        size_t close = s.find(']');
        if (close == std::string::npos)
            throw Exception("Invalid host: " + site, "EConvertError");
        parts.Host = s.substr(1, close - 1);
        // Only the text behind the bracket is searched for a port, so the colons of an IPv6
        // address are not mistaken for its separator.
        rest = s.substr(close + 1);
    } else {
        rest = s;
    }
    // Cut before the port is looked for, so a colon in a query or fragment cannot be taken for
    // one.
    if (size_t cut = rest.find_first_of("#?"); cut != std::string::npos)
        rest.erase(cut);

    slash = rest.find('/');
    size_t colon = rest.find(':');
    // A colon behind the first slash belongs to the path.
    if (colon != std::string::npos && (slash == std::string::npos || colon < slash)) {
        if (!bracketed)
            parts.Host = rest.substr(0, colon);
        size_t portLen = slash == std::string::npos ? std::string::npos : slash - colon - 1;
        std::string portText = rest.substr(colon + 1, portLen);
        // Wider than a port needs, so "70000" still parses and gets the range message below.
        uint64_t port = 0;
        const char* b = portText.data();
        const char* e = b + portText.size();
        auto res = std::from_chars(b, e, port);
        // from_chars stops at the first non-digit, so the end pointer must be compared to refuse
        // "80x". An empty port, as in "host:", is refused as well.
        if (portText.empty() || res.ec != std::errc() || res.ptr != e)
            throw Exception("'" + portText + "' is not a valid integer value", "EConvertError");
        if (port > 65535)
            throw Exception("'" + portText + "' is not a valid port number", "EConvertError");
        parts.Port = static_cast<uint32_t>(port);
    } else if (!bracketed) {
        parts.Host = rest.substr(0, slash);
    }
    return parts;
}

std::vector<std::string> SiteTrustCandidates(const std::string& site)
{
    // Tested before splitting, because SplitSite would read everything after the first colon as a
    // port and raise.
    if (ValidateBluetoothAddressFormat(site))
        return {AsciiLower(site)};
    TSiteParts parts = SplitSite(site);
    std::string host = AsciiLower(parts.Host);
    std::string hostport = parts.Port != 0 ? host + ":" + std::to_string(parts.Port) : host;
    if (hostport.empty()) {
        std::string whole = AsciiLower(site);
        return whole.empty() ? std::vector<std::string>{} : std::vector<std::string>{whole};
    }
    // A host written with a wildcard is no real site: it must not meet the
    // wildcard entries as if it were one of them.
    if (host.find('*') != std::string::npos)
        return {};
    // For "a.example.com:443" the order is "a.example.com:443", "a.example.com:*",
    // "*.example.com:443", "*.com:443", "*.example.com:*", "*.com:*". Lookup depends on this
    // order.
    std::vector<std::string> out{hostport, host + ":*"};
    AddWildcards(out, hostport, "");
    AddWildcards(out, host, ":*");
    return out;
}

TSiteTrust CheckSiteTrust(const std::string& site)
{
    // Checked before SplitSite trims them: a text with a control character is
    // not the text anything connects to.
    if (HasControlCharacter(site))
        return stNotListed;
    try {
        NormalizeAllowBlockLists();
        auto candidates = SiteTrustCandidates(site);
        if (candidates.empty())
            return stNotListed;
        return Lookup(candidates);
    } catch (...) {
        return stNotListed;
    }
}

TSiteTrust CheckLocalResourceTrust(const std::string& resource)
{
    try {
        if (resource.empty() || resource == "*" || HasControlCharacter(resource))
            return stNotListed;
        NormalizeAllowBlockLists();
        return Lookup({AsciiLower(resource)});
    } catch (...) {
        return stNotListed;
    }
}

namespace {

// Every list is read whole on each new connection: an entry stays short and
// on its line.
void CheckSiteText(const std::string& site)
{
    if (site.size() > kMaxSiteLength)
        throw Exception("The site is not valid: it is longer than " + std::to_string(kMaxSiteLength) +
                        " characters.");
    if (std::any_of(site.begin(), site.end(), [](char c) {
            const auto byte = static_cast<unsigned char>(c);
            return byte < 0x20 || byte == 0x7F;
        }))
        throw Exception("The site is not valid: it holds a control character.");
}

bool IsHostChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Dot-separated labels of letters, digits, "-" and "_" (lower case already).
bool IsDomain(std::string_view host)
{
    if (host.empty())
        return false;
    size_t label = 0;
    for (char c : host) {
        if (c == '.') {
            if (label == 0)
                return false;
            label = 0;
        } else if (IsHostChar(c)) {
            ++label;
        } else {
            return false;
        }
    }
    return label != 0;
}

bool IsIPv6Text(std::string_view host)
{
    return host.find(':') != std::string_view::npos && std::all_of(host.begin(), host.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == ':' || c == '.';
           });
}

uint16_t DefaultPortOf(std::string_view scheme)
{
    if (scheme == "http" || scheme == "ws")
        return 80;
    if (scheme == "https" || scheme == "wss")
        return 443;
    return 0;
}

} // namespace

std::string NormalizeSite(const std::string& site)
{
    CheckSiteText(site);
    const auto invalid = [&](const std::string& why) { return Exception("The site is not valid: " + why + "."); };
    std::string s = AsciiLower(TrimSP(site));
    // Entries match in any case; the address format check wants upper case on Windows.
    std::string upper = s;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](char c) { return c >= 'a' && c <= 'f' ? static_cast<char>(c - 'a' + 'A') : c; });
    if (s.size() == 17 && ValidateBluetoothAddressFormat(upper))
        return s;

    std::string scheme;
    if (size_t mark = s.find("://"); mark != std::string::npos) {
        scheme = s.substr(0, mark);
        if (scheme.empty() || !std::all_of(scheme.begin(), scheme.end(), [](char c) {
                return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
            }))
            throw invalid("the scheme is not valid");
        s.erase(0, mark + 3);
        // An origin or URL: its path, query and fragment name no site.
        if (size_t end = s.find_first_of("/?#"); end != std::string::npos)
            s.erase(end);
    }
    if (s.find('@') != std::string::npos)
        throw invalid("user information is not allowed");
    // A local resource's own name (a serial port's path, a camera's name) is
    // an entry compared whole: kept as given, with no port and no wildcard.
    // Text made only of what hosts are made of must be a host.
    const bool hostLike =
        std::all_of(s.begin(), s.end(), [](char c) { return IsHostChar(c) || c == '.' || c == '*'; });
    if (scheme.empty() && !hostLike && s[0] != '[' && s.find_first_of(":*") == std::string::npos) {
        for (size_t i = 0; i < s.size();) {
            const size_t length = UTF8SequenceLength(s, i);
            if (length == 0)
                throw invalid("the name is no UTF-8 text");
            i += length;
        }
        return TrimSP(site);
    }

    std::string host;
    std::string rest;
    bool bracketed = false;
    if (!s.empty() && s[0] == '[') {
        const size_t close = s.find(']');
        if (close == std::string::npos)
            throw invalid("the IPv6 address is not closed");
        host = s.substr(1, close - 1);
        rest = s.substr(close + 1);
        bracketed = true;
        if (!IsIPv6Text(host))
            throw invalid("the IPv6 address is not valid");
    } else {
        const size_t colon = s.find(':');
        host = s.substr(0, colon);
        rest = colon == std::string::npos ? std::string() : s.substr(colon);
        const bool wildcard = host.compare(0, 2, "*.") == 0;
        if (!IsDomain(wildcard ? std::string_view(host).substr(2) : std::string_view(host)))
            throw invalid("the host is not valid");
    }

    std::string port;
    if (!rest.empty()) {
        if (rest[0] != ':' || rest.size() == 1)
            throw invalid("the port is not valid");
        port = rest.substr(1);
        if (port != "*") {
            uint32_t value = 0;
            const auto res = std::from_chars(port.data(), port.data() + port.size(), value);
            if (port.size() > 5 || res.ec != std::errc() || res.ptr != port.data() + port.size() || value == 0 ||
                value > 65535)
                throw invalid("the port is not valid");
            port = std::to_string(value);
            if (value == DefaultPortOf(scheme))
                port.clear();
        }
    }
    std::string entry = bracketed ? "[" + host + "]" : host;
    return port.empty() ? entry : entry + ":" + port;
}

void SitesManagerAdd(const std::string& site, bool allow)
{
    CheckSiteText(site);
    std::string folder = AgentDirectory();
    MakePrivateFolders(folder.substr(0, folder.size() - 1));
    std::string path = folder + (allow ? "allow_list" : "block_list");
    CreateEmptyFile(path);
    // The file is replaced rather than written in place, so a list the user
    // made read-only would otherwise be overwritten anyway.
    detail::CheckWritable(path);
    const std::string wanted = AsciiLower(site);
    std::string content;
    for (const auto& line : SplitLines(ReadWholeFile(path))) {
        if (AsciiLower(line) == wanted)
            return;
        content += line + kLineEnd;
    }
    content += site + kLineEnd;
    WriteFileAtomically(path, content);
}

void NormalizeAllowBlockLists()
{
    std::string folder = AgentDirectory();
    // Each step has its own handler, so one that fails does not keep the later ones from running.
    auto step = [](auto&& fn) {
        try {
            fn();
        } catch (...) {
            // Reports nothing: the files stay as they were.
        }
    };
    step([&] { MakePrivateFolders(folder.substr(0, folder.size() - 1)); });
    // Migration must come before the empty files are made: MigrateList skips a list that already
    // exists, so the old entries would never be copied.
    step([&] { MigrateList(folder, "white_list", "allow_list"); });
    step([&] { MigrateList(folder, "black_list", "block_list"); });
    step([&] { CreateEmptyFile(folder + "allow_list"); });
    step([&] { CreateEmptyFile(folder + "block_list"); });
}

} // namespace orvn
