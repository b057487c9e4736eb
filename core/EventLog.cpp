#include "core/EventLog.h"

#include <cstdio>
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <utility>

#include "Version.h"
#include "core/BrillResources.h"
#include "core/BrillUtils.h"

namespace orvn {

namespace {

// The code point of the UTF-8 sequence at text[at] and its length; length 0
// for an invalid sequence (overlong, surrogate, past U+10FFFF, cut short).
std::pair<uint32_t, size_t> DecodeUtf8(const std::string& text, size_t at)
{
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    size_t length = 0;
    uint32_t cp = 0;
    uint32_t min = 0;
    if (lead < 0x80)
        return {lead, 1};
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        cp = lead & 0x1Fu;
        min = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        cp = lead & 0x0Fu;
        min = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        cp = lead & 0x07u;
        min = 0x10000;
    } else {
        return {0, 0};
    }
    if (at + length > text.size())
        return {0, 0};
    for (size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80)
            return {0, 0};
        cp = (cp << 6) | (byte(at + i) & 0x3Fu);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return {0, 0};
    return {cp, length};
}

// Code points that break or reorder a line in a log viewer.
bool EscapedCodePoint(uint32_t cp)
{
    return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 ||
           (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

void AppendEscape(std::string& out, uint32_t cp)
{
    static const char digits[] = "0123456789abcdef";
    switch (cp) {
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: break;
    }
    if (cp < 0x80) {
        out += "\\x";
        out += digits[cp >> 4];
        out += digits[cp & 0xF];
        return;
    }
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4)
        out += digits[(cp >> shift) & 0xF];
}

} // namespace

std::string LogText(const std::string& text, size_t maxBytes)
{
    std::string out;
    out.reserve(std::min(text.size(), maxBytes) + 16);
    size_t at = 0;
    while (at < text.size() && at < maxBytes) {
        const auto [cp, length] = DecodeUtf8(text, at);
        if (length == 0) {
            out += "\xEF\xBF\xBD"; // U+FFFD
            ++at;
        } else if (EscapedCodePoint(cp)) {
            AppendEscape(out, cp);
            at += length;
        } else if (at + length > maxBytes) {
            break; // a character is not split by the cut
        } else {
            out.append(text, at, length);
            at += length;
        }
    }
    if (at < text.size())
        out += "...(" + std::to_string(text.size() - at) + " more bytes)";
    return out;
}

const char* TEventLog::TypeText(TEventType type)
{
    switch (type) {
    case TEventType::etDebug: return "DEBUG";
    case TEventType::etInfo: return "INFO";
    case TEventType::etWarning: return "WARNING";
    case TEventType::etError: return "ERROR";
    }
    return "INFO";
}

TEventLog::TEventLog() : opener_(OpenSystemLog) {}

TEventLog::TEventLog(TSystemLogOpener opener) : opener_(std::move(opener)) {}

TEventLog::~TEventLog() = default;

std::string TEventLog::Identification() const
{
    return AsciiLower(ORVNINTERNALNAME) + std::to_string(ORVN_VERSION_MAJOR);
}

bool TEventLog::Active() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return active_;
}

void TEventLog::SetActive(bool active)
{
    std::lock_guard<std::mutex> lock(mutex_);
    active_ = active;
    if (active_ && !opened_) {
        ident_ = Identification();
        if (opener_)
            system_ = opener_(ident_);
        opened_ = true;
    }
}

std::string TEventLog::LogFilePath()
{
    return AgentDirectory() + AsciiLower(ORVNINTERNALNAME) + ".log";
}

void TEventLog::Log(TEventType type, const std::string& message)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!active_)
        return;
    if (system_)
        system_->Write(type, message);

    // The log file keeps the same lines for the viewer (the system log may not
    // be readable for this user).
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::u8path(AgentDirectory()), ec);
    const TDateTime now = NowLocal();
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d", now.Year, now.Month, now.Day, now.Hour,
                  now.Minute, now.Second);
    eventlog::AppendToFile(LogFilePath(), std::string(stamp) + " " + ident_ + "[" +
                                              std::to_string(eventlog::CurrentProcessId()) + "] " + TypeText(type) +
                                              ": " + message + "\n");
}

} // namespace orvn
