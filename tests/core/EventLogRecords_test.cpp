// The event-log reader over record buffers built here, laid out as
// ReadEventLogW returns them (the same test runs on Linux and under Wine).
#include "core/EventLogRecords.h"

#include <cstdio>
#include <cstring>
#include <deque>

#include <gtest/gtest.h>

namespace orvn::eventlog {
namespace {

// Describes one record for Build. The defaults make a valid record of the source "orvn1" without
// SID or strings, so a test sets only the fields it is about.
struct TSpec {
    uint32_t Number = 1;
    uint32_t Time = 1798280430; // 2026-12-26 10:20:30 UTC
    uint32_t Id = 1000;
    uint16_t Type = 4;
    uint16_t Category = 0;
    std::u16string Source = u"orvn1";
    std::u16string Computer = u"PC1";
    // Copied into the record byte for byte. The tests put readable text here, as only the lookup
    // in Fixed gives it a meaning.
    std::string Sid;
    std::vector<std::u16string> Strings;
};

// Overwrites four bytes in place, lowest first, so the buffer must already reach to at + 4. For
// 1000, which is 0x3E8, the bytes are E8 03 00 00.
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void Put16(std::vector<uint8_t>& b, size_t at, uint16_t v)
{
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}
// Appends the text as UTF-16, low byte first, with a two-byte zero at the end. Each unit is
// written as it is, which lets a test put half of a surrogate pair into a record.
void PutText(std::vector<uint8_t>& b, const std::u16string& s)
{
    for (char16_t c : s)
        b.push_back(static_cast<uint8_t>(c)), b.push_back(static_cast<uint8_t>(c >> 8));
    b.push_back(0), b.push_back(0);
}
// Works on offsets from the start of the record, because the buffer holds just one record; a size
// of 78 grows to 80.
void Align4(std::vector<uint8_t>& b)
{
    while (b.size() % 4)
        b.push_back(0);
}

// Appends the variable parts first, behind a zeroed header, and notes where the SID and the
// strings begin. The header is filled in last, because the total length and the offsets are known
// only then.
std::vector<uint8_t> Build(const TSpec& s)
{
    using namespace record;
    std::vector<uint8_t> b(kFixedSize, 0);
    PutText(b, s.Source);
    PutText(b, s.Computer);
    Align4(b);
    const size_t sidAt = b.size();
    b.insert(b.end(), s.Sid.begin(), s.Sid.end());
    Align4(b);
    const size_t stringsAt = b.size();
    for (const auto& text : s.Strings)
        PutText(b, text);
    Align4(b);
    // Room for the second copy of the length, which closes the record and is written at length - 4
    // below.
    b.resize(b.size() + 4);
    const uint32_t length = static_cast<uint32_t>(b.size());
    Put32(b, kLength, length);
    Put32(b, kReserved, kSignature);
    Put32(b, kRecordNumber, s.Number);
    Put32(b, kTimeGenerated, s.Time);
    Put32(b, kTimeWritten, s.Time);
    Put32(b, kEventId, s.Id);
    Put16(b, kEventType, s.Type);
    Put16(b, kNumStrings, static_cast<uint16_t>(s.Strings.size()));
    Put16(b, kEventCategory, s.Category);
    Put32(b, kStringOffset, static_cast<uint32_t>(stringsAt));
    Put32(b, kUserSidLength, static_cast<uint32_t>(s.Sid.size()));
    Put32(b, kUserSidOffset, s.Sid.empty() ? 0 : static_cast<uint32_t>(sidAt));
    // Points at the closing length, so the record has no data bytes of its own.
    Put32(b, kDataOffset, static_cast<uint32_t>(length - 4));
    Put32(b, length - 4, length);
    return b;
}

std::string Two(int v)
{
    char text[8];
    std::snprintf(text, sizeof text, "%02d", v);
    return text;
}

// A fixed formatter in place of the system's formats; SIDs "alice" and "bob" are known.
TRecordFormat Fixed()
{
    TRecordFormat f;
    // Written out by hand, so the expected lines do not depend on the locale or time format of the
    // machine.
    f.Date = [](const TRecordTime& t) { return std::to_string(t.Year) + "-" + Two(t.Month) + "-" + Two(t.Day); };
    f.Time = [](const TRecordTime& t) { return Two(t.Hour) + ":" + Two(t.Minute) + ":" + Two(t.Second); };
    f.LookupSid = [](const std::string& sid, std::string& user, std::string& domain) {
        if (sid != "alice-sid" && sid != "bob-sid")
            return false;
        // Cuts off the four characters of "-sid": "alice-sid" becomes "alice".
        user = sid.substr(0, sid.size() - 4);
        domain = "OFFICE";
        return true;
    };
    return f;
}

// Runs one record through building, parsing and formatting. Both temporary buffers live until the
// end of the whole expression, so the pointer stays valid; at(0) throws if the parser found no
// record.
std::string Line(const TSpec& s) { return FormatRecord(ParseRecords(Build(s).data(), Build(s).size()).at(0), Fixed()); }

// Behaves as ReadEventLogW over records, newest first: as many whole records
// as fit per call, the size of the next one when none fits.
struct TFakeLog {
    std::deque<std::vector<uint8_t>> Records;
    // The size offered in every call, including those that end in BufferTooSmall or End, so a test
    // can follow how the buffer grew.
    std::vector<uint32_t> BufferSizes;
    TRecordReader Reader()
    {
        // The function keeps a pointer to this log and takes records out of its queue. The log
        // must outlive it, and all readers of one log share what is left.
        return [this](uint8_t* buffer, uint32_t size, uint32_t& got, uint32_t& needed) {
            BufferSizes.push_back(size);
            if (Records.empty())
                return TReadStatus::End;
            // The record stays in the queue, so a second call with at least the needed size
            // receives it.
            if (Records.front().size() > size) {
                needed = static_cast<uint32_t>(Records.front().size());
                return TReadStatus::BufferTooSmall;
            }
            got = 0;
            while (!Records.empty() && got + Records.front().size() <= size) {
                std::memcpy(buffer + got, Records.front().data(), Records.front().size());
                got += static_cast<uint32_t>(Records.front().size());
                Records.pop_front();
            }
            return TReadStatus::Ok;
        };
    }
};

TEST(EventLogRecords, TheLineFollowsThePattern)
{
    TSpec s;
    s.Number = 7;
    s.Id = 0xC0000000u | 1000; // severity bits are not part of the shown id
    s.Type = 1;
    s.Category = 3;
    s.Strings = {u"a", u"b"};
    // A record without a SID shows N/A for both names, and each string is followed by a semicolon,
    // the last one included.
    EXPECT_EQ(Line(s), "Number: 7  Date: 2026-12-26 10:20:30 ID: 1000  Type: Error Category: 3 User: N/A Domain: N/A "
                       "Computer: PC1 Data: a;b;\r\n");

    s.Strings.clear();
    s.Time = 1798243200; // 2026-12-26 00:00:00: the date alone
    s.Sid = "alice-sid";
    EXPECT_EQ(Line(s), "Number: 7  Date: 2026-12-26 ID: 1000  Type: Error Category: 3 User: alice Domain: OFFICE "
                       "Computer: PC1 Data: \r\n");
    s.Sid = "unknown-sid"; // cannot be looked up: no names
    // A SID that is present but unknown leaves both names empty, which differs from the N/A of a
    // record without one.
    EXPECT_NE(Line(s).find(" User:  Domain:  Computer: "), std::string::npos) << Line(s);
}

TEST(EventLogRecords, TypesAndDates)
{
    // The values 0, 3 and 32 have no name and give an empty text; 3 must not be taken for a mix of
    // 1 and 2.
    const std::pair<uint16_t, const char*> types[] = {{0, ""}, {1, "Error"}, {2, "Warning"}, {3, ""},
        {4, "Information"}, {8, "Audit Success"}, {16, "Audit Failure"}, {32, ""}};
    for (const auto& [type, text] : types) {
        TSpec s;
        s.Type = type;
        EXPECT_NE(Line(s).find("  Type: " + std::string(text) + " Category: "), std::string::npos) << type;
    }
    const TRecordTime leap = RecordTime(951825599); // 2000-02-29 11:59:59
    // Packs the three fields into one number for a single comparison: 2000 * 10000 + 2 * 100 + 29
    // is 20000229.
    EXPECT_EQ(leap.Year * 10000 + leap.Month * 100 + leap.Day, 20000229);
    EXPECT_EQ(leap.Hour * 10000 + leap.Minute * 100 + leap.Second, 115959);
    // The largest value of the field, which has to be taken as unsigned; as a signed number it
    // would be -1 and fall in 1969.
    const TRecordTime last = RecordTime(0xFFFFFFFFu); // 2106-02-07 06:28:15
    EXPECT_EQ(last.Year * 10000 + last.Month * 100 + last.Day, 21060207);
    EXPECT_EQ(last.Hour * 10000 + last.Minute * 100 + last.Second, 62815);
}

TEST(EventLogRecords, TextOutsideAsciiSurvives)
{
    TSpec s;
    s.Computer = u"B\u00dcRO-PC";
    // The printer sign is a surrogate pair in UTF-16 and must become one sequence of four bytes.
    // The lone 0xD800 has no partner and becomes U+FFFD, the bytes EF BF BD.
    s.Strings = {u"Zo\u00eb \u65e5\u672c \U0001F5A8", std::u16string(u"lone ") + char16_t(0xD800)};
    const std::string line = Line(s);
    EXPECT_NE(line.find("Computer: B\xC3\x9CRO-PC Data: Zo\xC3\xAB \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x96\xA8;lone "
                        "\xEF\xBF\xBD;\r\n"),
              std::string::npos)
        << line;
}

TEST(EventLogRecords, OnlyTheSourceItselfIsShownNewestFirst)
{
    TFakeLog log;
    // Only the first and the last name match, numbered 10 and 5. The others differ in case, are
    // longer or are shorter, so the comparison is exact and covers the whole name.
    const std::u16string sources[] = {u"orvn1", u"Other", u"ORVN1", u"orvn1x", u"orvn", u"orvn1"};
    uint32_t number = 10;
    for (const auto& source : sources) {
        TSpec s;
        s.Number = number--;
        s.Source = source;
        log.Records.push_back(Build(s));
    }
    const auto lines = ReadRecords(log.Reader(), "orvn1", Fixed(), 100);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("Number: 10  ", 0), 0u);
    EXPECT_EQ(lines[1].rfind("Number: 5  ", 0), 0u);

    for (const auto& source : sources) {
        TSpec s;
        s.Source = source;
        log.Records.push_back(Build(s));
    }
    // Two of the six records would match, so a single line shows that the cap ended the reading.
    EXPECT_EQ(ReadRecords(log.Reader(), "orvn1", Fixed(), 1).size(), 1u); // the cap
}

TEST(EventLogRecords, ARecordLargerThanTheBufferIsReadWhole)
{
    TFakeLog log;
    TSpec small, large;
    small.Strings = {u"before"};
    large.Strings = {std::u16string(40000, u'x'), u"end"}; // about 80 KiB
    // The large record stands between two small ones, to show that neither neighbour is lost when
    // the buffer has to grow.
    log.Records = {Build(small), Build(large), Build(small)};
    ASSERT_GT(log.Records[1].size(), kReadBufferSize);

    const auto lines = ReadRecords(log.Reader(), "orvn1", Fixed(), 100);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[1].find("Data: " + std::string(40000, 'x') + ";end;\r\n"), std::string::npos);
    EXPECT_EQ(log.BufferSizes.front(), kReadBufferSize);
    // The buffer grows to exactly the size asked for and keeps it: the last call, answered with
    // End, still offers that size.
    EXPECT_EQ(log.BufferSizes.back(), Build(large).size());

    // A record beyond any sane size ends the reading; what came before stays.
    log.Records = {Build(small)};
    uint32_t calls = 0;
    TRecordReader read = [&](uint8_t* buffer, uint32_t size, uint32_t& got, uint32_t& needed) {
        // The first call delivers the one small record. The next asks for one byte more than the
        // limit, and the count of 2 shows that no further attempt is made.
        if (calls++ == 0)
            return log.Reader()(buffer, size, got, needed);
        needed = kMaxReadBufferSize + 1;
        return TReadStatus::BufferTooSmall;
    };
    EXPECT_EQ(ReadRecords(read, "orvn1", Fixed(), 100).size(), 1u);
    EXPECT_EQ(calls, 2u);
}

TEST(EventLogRecords, DamagedRecordsNeverReachPastTheBuffer)
{
    TSpec s;
    s.Strings = {u"a"};
    s.Sid = "alice-sid";
    const std::vector<uint8_t> good = Build(s);

    std::vector<uint8_t> two = good;
    two.insert(two.end(), good.begin(), good.end());
    EXPECT_EQ(ParseRecords(two.data(), two.size()).size(), 2u);
    // One byte short is enough to drop the second record, while the first is still returned.
    EXPECT_EQ(ParseRecords(two.data(), two.size() - 1).size(), 1u); // the second is cut
    EXPECT_TRUE(ParseRecords(good.data(), record::kFixedSize - 1).empty());

    // Overwrites one 32-bit field in a fresh copy of the good record, so each case has a single
    // fault.
    auto damaged = [&](size_t at, uint32_t value) {
        std::vector<uint8_t> b = good;
        Put32(b, at, value);
        return ParseRecords(b.data(), b.size());
    };
    // A length shorter than the fixed part or longer than the buffer, or a wrong signature, makes
    // the whole record unusable.
    EXPECT_TRUE(damaged(record::kLength, 10).empty());
    EXPECT_TRUE(damaged(record::kLength, 0xFFFFFFF0u).empty());
    EXPECT_TRUE(damaged(record::kReserved, 0).empty());
    // A bad offset costs only the part it points to; the record itself is still returned, without
    // its SID here and without its strings below.
    auto r = damaged(record::kUserSidOffset, 0xFFFFFFF0u);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_TRUE(r[0].Sid.empty());
    r = damaged(record::kStringOffset, 0x7FFFFFFFu);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_TRUE(r[0].Strings.empty());
    std::vector<uint8_t> many = good;
    Put16(many, record::kNumStrings, 60000); // more strings than the record holds
    r = ParseRecords(many.data(), many.size());
    ASSERT_EQ(r.size(), 1u);
    // The count in the header is not believed beyond the bytes that are there: reading stops at
    // the record's end, and the real first string still comes out right.
    EXPECT_LT(r[0].Strings.size(), 60u);
    EXPECT_EQ(r[0].Strings.at(0), "a");

    // A reader that keeps answering bytes that hold no record ends the reading.
    int reads = 0;
    // Always answers Ok and never End. The filler gives a length of 0x5A5A5A5A, so no record is
    // found, and a loop that waited for End would not finish.
    TRecordReader junk = [&](uint8_t* buffer, uint32_t size, uint32_t& got, uint32_t&) {
        ++reads;
        std::memset(buffer, 0x5A, size);
        got = size;
        return TReadStatus::Ok;
    };
    EXPECT_TRUE(ReadRecords(junk, "orvn1", Fixed(), 100).empty());
    EXPECT_EQ(reads, 1);

    // Names without their terminating zero stop at the record's end.
    std::vector<uint8_t> open(record::kFixedSize + 16, 'z');
    Put32(open, record::kLength, static_cast<uint32_t>(open.size()));
    Put32(open, record::kReserved, record::kSignature);
    Put32(open, record::kStringOffset, 0);
    Put32(open, record::kUserSidLength, 0);
    Put16(open, record::kNumStrings, 0);
    r = ParseRecords(open.data(), open.size());
    ASSERT_EQ(r.size(), 1u);
    // Of the 16 bytes after the fixed part, the last four belong to the closing length. That
    // leaves 12 bytes, or six units of 0x7A7A, and 18 bytes in UTF-8.
    EXPECT_EQ(r[0].Source.size(), 6u * 3); // six U+7A7A, three bytes each
    // The source name ran up to the end of the usable bytes, so nothing is left for the computer
    // name.
    EXPECT_TRUE(r[0].Computer.empty());
}

} // namespace
} // namespace orvn::eventlog
