/*
 * Writes log lines to the system log and to a file, and makes text from elsewhere fit on one line.
 * SetActive(true) has to come first, as Log drops its message while inactive. One mutex guards the
 * active flag, the one-time opening and both writes. LogText touches no shared state and is the
 * caller's step: Log writes its message as given.
 */
#include "core/EventLog.h"

#include <cstdio>
#include <algorithm>
#include <cstdint>
#include <filesystem>

#include "Version.h"
#include "core/BrillResources.h"
#include "core/BrillUtils.h"

namespace orvn {

namespace {

// The code point of the valid UTF-8 sequence of length bytes at text[at].
uint32_t CodePointAt(const std::string& text, size_t at, size_t length)
{
    // Indexed by a length of 1 to 4; LogText makes no call for length 0. The bytes E2 80 A8 give
    // 0x2, then 0x80, then 0x2028.
    static const unsigned char leadBits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    uint32_t cp = static_cast<unsigned char>(text[at]) & leadBits[length];
    for (size_t i = 1; i < length; ++i)
        cp = (cp << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3Fu);
    return cp;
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
    // Two digits are enough here (0x1B becomes \x1b). Four cover the rest, since EscapedCodePoint
    // picks nothing above 0x2069.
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
        const size_t length = UTF8SequenceLength(text, at);
        const uint32_t cp = length == 0 ? 0 : CodePointAt(text, at, length);
        // Tested before cp, whose filler 0 would otherwise come out as \x00. Only one byte is
        // skipped, so a valid character right after it is kept.
        if (length == 0) {
            out += "\xEF\xBF\xBD"; // U+FFFD
            ++at;
        } else if (EscapedCodePoint(cp)) {
            AppendEscape(out, cp);
            at += length;
        } else if (at + length > maxBytes) {
            // maxBytes counts input bytes, not output: "abcé" (5 bytes) cut at 4 stops at 3 and
            // gives "abc...(2 more bytes)".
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
    // Switching off and on again reuses the first system log. opened_ is set even when the opener
    // yields nothing, so it is not asked again and Log writes to the file alone.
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
    // Held through both writes, so lines of several threads keep the same order in the system log
    // and the file.
    std::lock_guard<std::mutex> lock(mutex_);
    if (!active_)
        return;
    if (system_)
        system_->Write(type, message);

    // The log file keeps the same lines for the viewer (the system log may not
    // be readable for this user).
    std::error_code ec;
    // With ec a failure here does not throw, and the append is still tried.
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
