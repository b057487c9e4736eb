/*
 * Turns raw event log buffers into the viewer's text lines. ReadRecords calls the supplied reader
 * until it has enough lines, the log ends or a read fails; ParseRecords cuts each batch into
 * records, and those with the wanted source go through FormatRecord. The reader must advance by
 * itself, since no position is passed to it. Records own copies of their text, so the buffer can
 * be reused for the next batch.
 */
#include "core/EventLogRecords.h"

#include <algorithm>

namespace orvn::eventlog {

namespace {

// Assembles the value byte by byte, so neither the alignment of p nor the host's byte order
// matters.
uint32_t Word32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

uint16_t Word16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

void AppendUtf8(std::string& out, uint32_t cp)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | cp >> 6);
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | cp >> 12);
        out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | cp >> 18);
        out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// The zero-terminated UTF-16 text at *at within [*at, end); *at moves past
// its zero (to end when there is none).
std::string TakeString(const uint8_t* record, size_t& at, size_t end)
{
    size_t units = 0;
    // Both bytes of a unit must lie before end, so an odd last byte is never read. With at 56 and
    // end 61, the units at 56 and 58 are tested, and the one at 60 is not, because 61 < 61 is
    // false.
    while (at + 2 * units + 1 < end && Word16(record + at + 2 * units) != 0)
        ++units;
    std::string text = Utf16LeToUtf8(record + at, units);
    // Without the limit, text lacking its zero would move at past end: at 56, end 60 and two units
    // give 62.
    at = std::min(end, at + 2 * units + 2);
    return text;
}

} // namespace

std::string Utf16LeToUtf8(const uint8_t* data, size_t units)
{
    std::string out;
    out.reserve(units);
    for (size_t i = 0; i < units; ++i) {
        uint32_t cp = Word16(data + 2 * i);
        if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < units) {
            const uint32_t low = Word16(data + 2 * i + 2);
            if (low >= 0xDC00 && low < 0xE000) {
                // Each surrogate half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 +
                // 0x200 = 0x1F600. The extra step of i then skips the low half, which would
                // otherwise be taken for a lone surrogate.
                AppendUtf8(out, 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00));
                ++i;
                continue;
            }
        }
        AppendUtf8(out, cp >= 0xD800 && cp < 0xE000 ? 0xFFFD : cp);
    }
    return out;
}

std::vector<TEventRecord> ParseRecords(const uint8_t* data, size_t size)
{
    using namespace record;
    std::vector<TEventRecord> records;
    size_t offset = 0;
    // offset never exceeds size, because each length is checked against the remainder, so this
    // unsigned subtraction cannot wrap.
    while (size - offset >= kFixedSize) {
        const uint8_t* p = data + offset;
        const uint32_t length = Word32(p + kLength);
        // A zero length would leave offset unchanged and loop forever. Stopping here still returns
        // the records parsed so far.
        if (length < kFixedSize || length > size - offset || Word32(p + kReserved) != kSignature)
            break;
        // The trailing copy of the length is not part of the variable text.
        const size_t end = length >= kFixedSize + 4 ? length - 4 : length;
        TEventRecord r;
        r.Number = Word32(p + kRecordNumber);
        r.TimeGenerated = Word32(p + kTimeGenerated);
        r.EventId = Word32(p + kEventId);
        r.Type = Word16(p + kEventType);
        r.Category = Word16(p + kEventCategory);
        size_t at = kFixedSize;
        r.Source = TakeString(p, at, end);
        r.Computer = TakeString(p, at, end);
        // Widened to 64 bits so that the sum of an offset and a length near the 32-bit limit
        // cannot wrap and pass the check against end.
        const uint64_t sidOffset = Word32(p + kUserSidOffset), sidLength = Word32(p + kUserSidLength);
        if (sidLength > 0 && sidOffset >= kFixedSize && sidOffset + sidLength <= end)
            r.Sid.assign(reinterpret_cast<const char*>(p + sidOffset), static_cast<size_t>(sidLength));
        // An offset inside the fixed part, zero included, yields no strings, and a count larger
        // than the text holds stops at end.
        size_t stringAt = Word32(p + kStringOffset);
        if (stringAt >= kFixedSize)
            for (uint16_t n = Word16(p + kNumStrings); n > 0 && stringAt < end; --n)
                r.Strings.push_back(TakeString(p, stringAt, end));
        records.push_back(std::move(r));
        offset += length;
    }
    return records;
}

TRecordTime RecordTime(uint32_t secondsSince1970)
{
    // Days to civil date (proleptic Gregorian), from 1970-01-01.
    const int64_t days = secondsSince1970 / 86400;
    const int64_t rest = secondsSince1970 % 86400;
    // Counts days from 0000-03-01, so that a leap day is the last day of its counted year.
    const int64_t z = days + 719468;
    const int64_t era = z / 146097;
    const int64_t doe = z - era * 146097;
    // The corrections take out the leap days before dividing. For 2000-02-29, doe 146096 gives
    // 145999 / 365 = 399, then doy 365 and mp 11, which end as day 29, month 2, year 2000.
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    // January and February belong to the counted year that began the March before, so they need
    // one more.
    const int year = static_cast<int>(yoe + era * 400 + (month <= 2 ? 1 : 0));
    return {year, month, day, static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60),
            static_cast<int>(rest % 60)};
}

std::string RecordTypeText(uint16_t type)
{
    switch (type) {
    case 1: return "Error";
    case 2: return "Warning";
    case 4: return "Information";
    case 8: return "Audit Success";
    case 16: return "Audit Failure";
    default: return "";
    }
}

std::string FormatRecord(const TEventRecord& r, const TRecordFormat& format)
{
    const TRecordTime t = RecordTime(r.TimeGenerated);
    std::string date = format.Date ? format.Date(t) : std::string();
    // Midnight shows the date alone.
    if ((t.Hour || t.Minute || t.Second) && format.Time)
        date += " " + format.Time(t);
    // These defaults remain only for a record without a SID.
    std::string user = "N/A", domain = "N/A";
    if (!r.Sid.empty()) {
        // A SID that cannot be looked up shows no names.
        if (!format.LookupSid || !format.LookupSid(r.Sid, user, domain)) {
            user.clear();
            domain.clear();
        }
    }
    std::string strings;
    for (const std::string& s : r.Strings)
        strings += s + ";";
    // Only the low 16 bits of the identifier are shown: 0x40000007 appears as 7.
    return "Number: " + std::to_string(r.Number) + "  Date: " + date + " ID: " + std::to_string(r.EventId & 0xFFFF) +
           "  Type: " + RecordTypeText(r.Type) + " Category: " + std::to_string(r.Category) + " User: " + user +
           " Domain: " + domain + " Computer: " + r.Computer + " Data: " + strings + "\r\n";
}

std::vector<std::string> ReadRecords(const TRecordReader& read, const std::string& source,
                                     const TRecordFormat& format, size_t maxLines)
{
    std::vector<std::string> lines;
    std::vector<uint8_t> buffer(kReadBufferSize);
    while (lines.size() < maxLines) {
        uint32_t got = 0, needed = 0;
        const TReadStatus status = read(buffer.data(), static_cast<uint32_t>(buffer.size()), got, needed);
        if (status == TReadStatus::BufferTooSmall) {
            // The next record is larger than the buffer: read it whole.
            if (needed <= buffer.size() || needed > kMaxReadBufferSize)
                break;
            // needed is larger than the buffer here, so every retry grows it and the loop cannot
            // repeat with the same size. The larger buffer stays in use for later batches.
            buffer.resize(needed);
            continue;
        }
        if (status != TReadStatus::Ok || got == 0)
            break;
        const std::vector<TEventRecord> records = ParseRecords(buffer.data(), std::min<size_t>(got, buffer.size()));
        if (records.empty())
            break; // a batch without one whole record: the log is damaged
        // The limit is checked again per record, since one batch may hold more matches than are
        // still wanted.
        for (const TEventRecord& r : records)
            if (r.Source == source && lines.size() < maxLines)
                lines.push_back(FormatRecord(r, format));
    }
    return lines;
}

} // namespace orvn::eventlog
