// The log viewer on Windows: what the agent's logger writes is what the
// viewer shows (the event log's records on Windows; under Wine, whose event
// log keeps nothing, the agent's log file).
#include "ui/viewlogs.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "core/BrillResources.h"
#include "core/EventLog.h"
#include "tests/support/TestEnv.h"

namespace orvn {
namespace {

bool Shows(const std::vector<std::string>& lines, const std::string& text)
{
    for (const std::string& line : lines)
        if (line.find(text) != std::string::npos)
            return true;
    return false;
}

TEST(ViewLogsWin, TheViewerShowsWhatTheLoggerWrote)
{
    test::TempHome home;
    const std::string marker = "viewer test " + std::to_string(GetCurrentProcessId()) + " Zo\xC3\xAB";
    {
        TEventLog log;
        log.SetActive(true);
        log.Warning(marker);
        log.Info("another entry");
    }
    TViewLogsForm form;
    form.FormCreate();
    EXPECT_TRUE(Shows(form.Lines, marker)) << form.Lines.size() << " lines";
    EXPECT_TRUE(Shows(form.Lines, "another entry"));
    EXPECT_EQ(form.Title(), ORVNPRODUCTNAME + " - Logs");
}

TEST(ViewLogsWin, OnlyTheAgentsLinesOfTheFileAreShown)
{
    test::TempHome home;
    std::filesystem::create_directories(std::filesystem::u8path(TEventLog::LogFilePath()).parent_path());
    test::WriteFile(std::filesystem::u8path(TEventLog::LogFilePath()),
                    "2026-12-26 10:00:00 orvn1[5] INFO: started\r\n2026-12-26 10:00:00 other[7] INFO: not ours\r\n"
                    "2026-12-26 10:00:01 orvn1[5] ERROR: failed\r\nAdditional info: its reason\r\n");
    const auto lines = ReadLogFile(TEventLog::LogFilePath(), TViewLogsForm::LogName(), TViewLogsForm::kMaxLines);
    EXPECT_EQ(lines, (std::vector<std::string>{"2026-12-26 10:00:00 orvn1[5] INFO: started",
                                               "2026-12-26 10:00:01 orvn1[5] ERROR: failed\nAdditional info: its reason"}));
}

} // namespace
} // namespace orvn
