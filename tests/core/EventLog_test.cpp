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

} // namespace
} // namespace orvn
