// The reading side of the Windows event log, kept portable so that tests on
// every system drive it with record buffers they build: the record layout
// (EVENTLOGRECORD), the log viewer's line for one record, and the reading loop
// over ReadEventLogW's contract.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace orvn::eventlog {

// EVENTLOGRECORD: 14 little-endian 32-bit words (four of them split into
// 16-bit halves), followed by the source and computer names (UTF-16, each
// ending with a zero), the user's SID, the insertion strings and the data; the
// record ends with its length again.
namespace record {
constexpr size_t kLength = 0, kReserved = 4, kRecordNumber = 8, kTimeGenerated = 12, kTimeWritten = 16,
                 kEventId = 20, kEventType = 24, kNumStrings = 26, kEventCategory = 28, kReservedFlags = 30,
                 kClosingRecordNumber = 32, kStringOffset = 36, kUserSidLength = 40, kUserSidOffset = 44,
                 kDataLength = 48, kDataOffset = 52, kFixedSize = 56;
constexpr uint32_t kSignature = 0x654c664c; // "LfLe"
} // namespace record

struct TEventRecord {
    uint32_t Number = 0;
    uint32_t TimeGenerated = 0; // seconds since 1970-01-01 UTC
    uint32_t EventId = 0;
    uint16_t Type = 0;
    uint16_t Category = 0;
    std::string Source;   // UTF-8
    std::string Computer; // UTF-8
    std::string Sid;      // the binary SID; empty when the record has none
    std::vector<std::string> Strings; // UTF-8
};

// The records of a buffer as ReadEventLogW fills it, in order. Reading stops
// at a record whose length does not fit what remains; names and strings never
// reach past their record.
std::vector<TEventRecord> ParseRecords(const uint8_t* data, size_t size);

// UTF-16LE code units to UTF-8; a lone surrogate becomes U+FFFD.
std::string Utf16LeToUtf8(const uint8_t* data, size_t units);

// Fields of a UTC time.
struct TRecordTime {
    int Year, Month, Day, Hour, Minute, Second;
};
TRecordTime RecordTime(uint32_t secondsSince1970);

struct TRecordFormat {
    // The system's short date format and long time format.
    std::function<std::string(const TRecordTime&)> Date;
    std::function<std::string(const TRecordTime&)> Time;
    // Account name and domain of a binary SID; false when it cannot be looked up.
    std::function<bool(const std::string& sid, std::string& user, std::string& domain)> LookupSid;
};

// "Error", "Warning", "Information", "Audit Success", "Audit Failure"; "" for any other type.
std::string RecordTypeText(uint16_t type);
// The viewer's line for one record, ending with CR LF.
std::string FormatRecord(const TEventRecord& r, const TRecordFormat& format);

enum class TReadStatus { Ok, BufferTooSmall, End, Failed };
// One ReadEventLogW call: fills up to size bytes of buffer and sets bytesRead;
// BufferTooSmall sets bytesNeeded to the size the next record needs.
using TRecordReader =
    std::function<TReadStatus(uint8_t* buffer, uint32_t size, uint32_t& bytesRead, uint32_t& bytesNeeded)>;

constexpr uint32_t kReadBufferSize = 65536;
constexpr uint32_t kMaxReadBufferSize = 16u << 20;

// The lines of the records whose source equals source exactly, in the order
// read, at most maxLines. The buffer starts at kReadBufferSize and grows to
// what a larger record needs, so no record is cut or ends the reading.
std::vector<std::string> ReadRecords(const TRecordReader& read, const std::string& source,
                                     const TRecordFormat& format, size_t maxLines);

} // namespace orvn::eventlog
