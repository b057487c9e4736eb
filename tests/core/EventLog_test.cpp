// The logger: what reaches the system log (recorded here through the opener
// seam) and the lines of the agent's log file.
#include "core/EventLog.h"

#include <cstring>
#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "core/BrillUtils.h"
#include "tests/support/TestEnv.h"

namespace orvn {
namespace {

// Lives outside the logger, so a test can still look at the calls after the writer has taken them.
struct TRecorded {
    std::vector<std::string> Opened;
    std::vector<std::pair<TEventType, std::string>> Written;
};

class TRecordingLog : public TSystemLog {
public:
    explicit TRecordingLog(TRecorded& r) : r_(r) {}
    void Write(TEventType type, const std::string& message) override { r_.Written.emplace_back(type, message); }

private:
    TRecorded& r_;
};

// The opener and the writers it makes hold r by reference, so r must outlive the logger. The tests
// declare it before the log for that reason.
TEventLog::TSystemLogOpener Recorder(TRecorded& r)
{
    return [&r](const std::string& ident) {
        r.Opened.push_back(ident);
        return std::make_unique<TRecordingLog>(r);
    };
}

TEST(EventLog, InactiveItWritesNothing)
{
    test::TempHome home;
    TRecorded r;
    TEventLog log(Recorder(r));
    log.Error("not written");
    // Creating the logger and logging while inactive must not even open the system log.
    EXPECT_TRUE(r.Opened.empty());
    EXPECT_TRUE(r.Written.empty());
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::u8path(TEventLog::LogFilePath())));
}

TEST(EventLog, EachLevelReachesTheSystemLogAndTheFile)
{
    test::TempHome home;
    TRecorded r;
    TEventLog log(Recorder(r));
    // Activation alone opens the system log; the checks below run before any message is logged.
    log.SetActive(true);
    // The name the log viewer looks for (TViewLogsForm::LogName).
    ASSERT_EQ(r.Opened, std::vector<std::string>{log.Identification()});
    EXPECT_EQ(r.Opened[0], "orvn1");

    log.Debug("d");
    log.Info("i \xC3\xBC");
    log.Warning("w");
    log.Error("e");
    log.SetActive(false);
    // Dropped, not queued: "after" is missing from both the expected records and the file lines,
    // even though the logger is activated again.
    log.Error("after");
    log.SetActive(true); // the system log is opened once
    log.Info("again");
    EXPECT_EQ(r.Opened.size(), 1u);
    const std::vector<std::pair<TEventType, std::string>> expected = {{TEventType::etDebug, "d"},
        {TEventType::etInfo, "i \xC3\xBC"}, {TEventType::etWarning, "w"}, {TEventType::etError, "e"},
        {TEventType::etInfo, "again"}};
    EXPECT_EQ(r.Written, expected);

    const std::vector<std::string> lines = ReadLines(TEventLog::LogFilePath());
    const char* suffixes[] = {"] DEBUG: d", "] INFO: i \xC3\xBC", "] WARNING: w", "] ERROR: e", "] INFO: again"};
    ASSERT_EQ(lines.size(), std::size(suffixes));
    for (size_t i = 0; i < lines.size(); ++i) {
        // "yyyy-mm-dd hh:mm:ss orvn1[pid] LEVEL: message"
        const std::string& line = lines[i];
        // The date and time take 19 characters, positions 0 to 18, so the identification begins
        // with the space at 19.
        EXPECT_EQ(line.substr(19, 7), " orvn1[") << line;
        EXPECT_TRUE(line[4] == '-' && line[7] == '-' && line[10] == ' ' && line[13] == ':' && line[16] == ':') << line;
        // The time and pid change from run to run, so only the end of the line is compared as a
        // whole.
        EXPECT_EQ(line.substr(line.size() - std::strlen(suffixes[i])), suffixes[i]) << line;
    }
}

TEST(LogText, OutsideTextStaysOnItsLine)
{
    const std::string r = "\xEF\xBF\xBD"; // U+FFFD
    struct Case {
        std::string text;
        std::string logged;
    };
    const Case cases[] = {
        {"plain id 7", "plain id 7"},
        {"C:\\Users\\a b\\file.pdf", "C:\\Users\\a b\\file.pdf"},
        {"a\nb\r\nc\td", "a\\nb\\r\\nc\\td"},
        {std::string("nul\0\x01\x1b[2J\x7f", 10), "nul\\x00\\x01\\x1b[2J\\x7f"},
        // Kept: valid UTF-8 text. Escaped: the C1 controls (NEL), the Unicode
        // line and paragraph separators, and direction overrides.
        {"B\xC3\xBC" "ro \xE2\x82\xAC \xF0\x9F\x96\xA8", "B\xC3\xBC" "ro \xE2\x82\xAC \xF0\x9F\x96\xA8"},
        {"a\xC2\x85" "b\xE2\x80\xA8" "c\xE2\x80\xA9" "d\xE2\x80\xAE" "e\xE2\x81\xA6",
         "a\\u0085b\\u2028c\\u2029d\\u202ee\\u2066"},
        // Replaced: bytes that are no UTF-8 (a lone continuation, an overlong
        // line feed, a surrogate, a sequence cut short).
        {"a\x80" "b\xC0\x8A" "c\xED\xA0\x80" "d\xE2\x82",
         "a" + r + "b" + r + r + "c" + r + r + r + "d" + r + r},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logged);
        EXPECT_EQ(LogText(c.text), c.logged);
    }
}

TEST(LogText, LongTextIsCutWithAMarker)
{
    EXPECT_EQ(LogText(std::string(1100, 'a')), std::string(1024, 'a') + "...(76 more bytes)");
    EXPECT_EQ(LogText(std::string(1024, 'a')), std::string(1024, 'a'));
    // A character is not split by the cut, and escapes do not count as cut text.
    EXPECT_EQ(LogText("abc\xE2\x82\xAC", 5), "abc...(3 more bytes)");
    EXPECT_EQ(LogText("\n\n\nx", 3), "\\n\\n\\n...(1 more bytes)");
    // 50 MiB of line breaks becomes one bounded line.
    EXPECT_LT(LogText(std::string(50u << 20, '\n')).size(), 8192u);
}

} // namespace
} // namespace orvn
