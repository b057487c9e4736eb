// The log viewer: the agent's entries of a real journal file (written by
// systemd-journal-remote from an export stream), of the agent's log file, and
// the window that shows them.
#include "ui/viewlogs.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include <QApplication>
#include <QPlainTextEdit>

#include <gtest/gtest.h>

#include "tests/support/QtTestApplication.h"

#include "core/BrillResources.h"
#include "core/EventLog.h"
#include "tests/support/TestEnv.h"
#include "ui/qt/LogViewer.h"
#include "ui/viewlogs_linux.h"

namespace orvn {
namespace {

// One export-format entry.
std::string Entry(uint64_t usec, const std::string& ident, const std::string& pid, const std::string& message)
{
    // In the export format each field is a line of its own and an empty line ends the entry, so
    // the message must not contain a line break. The monotonic time is derived from the real time,
    // which keeps both clocks in the same order within the one boot id.
    return "__REALTIME_TIMESTAMP=" + std::to_string(usec) + "\n__MONOTONIC_TIMESTAMP=" + std::to_string(usec / 1000) +
           "\n_BOOT_ID=0123456789abcdef0123456789abcdef\nSYSLOG_IDENTIFIER=" + ident + "\nSYSLOG_PID=" + pid +
           "\nMESSAGE=" + message + "\n\n";
}

// Turns export text into a real journal file. The single dash makes the tool read from standard
// input. EXPECT is used because ASSERT cannot leave a function that returns a value, so the path
// is returned even if the tool failed.
std::filesystem::path WriteJournal(const test::TempDir& dir, const std::string& exportText)
{
    const auto input = dir.Path() / "entries.export";
    test::WriteFile(input, exportText);
    const auto journal = dir.Path() / "test.journal";
    const std::string command = "/lib/systemd/systemd-journal-remote -o '" + journal.string() + "' - < '" +
                                input.string() + "' 2>/dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0) << "systemd-journal-remote is needed (scripts/install-deps.sh)";
    return journal;
}

TEST(ViewLogs, TheLogNameIsTheInternalNameAndTheMajorVersion)
{
    EXPECT_EQ(TViewLogsForm::LogName(), "orvn1");
    TViewLogsForm form;
    EXPECT_EQ(form.Title(), ORVNPRODUCTNAME + " - Logs");
}

TEST(ViewLogs, JournalEntriesOfTheAgentOnlyInOrder)
{
    test::TempDir dir;
    const uint64_t t0 = 1766780000000000ull;
    // The middle entry carries the name in its message but has another identifier, so a filter
    // that searched the text would wrongly let it through.
    const auto journal = WriteJournal(dir, Entry(t0, "orvn1", "42", "Listening on 28443") +
                                               Entry(t0 + 1000000, "sshd", "7", "mentions orvn1 but is not ours") +
                                               Entry(t0 + 2000000, "orvn1", "42", "Connection from localhost"));
    std::vector<std::string> lines;
    ASSERT_TRUE(ReadJournal({journal.string()}, "orvn1", 100, lines));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find(" orvn1[42]: Listening on 28443"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find(" orvn1[42]: Connection from localhost"), std::string::npos) << lines[1];
    // Only the length is compared, because the hour shown depends on the time zone of the machine
    // that runs the test.
    EXPECT_EQ(lines[0].size(), std::string("2025-12-26 20:13:20 orvn1[42]: Listening on 28443").size());

    // The newest entries are kept when there are more than the cap.
    ASSERT_TRUE(ReadJournal({journal.string()}, "orvn1", 1, lines));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("Connection from localhost"), std::string::npos);

    // No matching entry still counts as success, with an empty result; false is kept for a journal
    // that cannot be opened, as in the last check.
    ASSERT_TRUE(ReadJournal({journal.string()}, "nobody", 100, lines));
    EXPECT_TRUE(lines.empty());
    EXPECT_FALSE(ReadJournal({(dir.Path() / "missing.journal").string()}, "orvn1", 100, lines));
}

TEST(ViewLogs, TheLogFileFallbackIsReadWholeAndFiltered)
{
    test::TempDir dir;
    const auto path = dir.Path() / "orvn.log";
    {
        std::ofstream out(path);
        // Several megabytes of matching lines, and some that are not ours.
        for (int i = 0; i < 60000; ++i)
            out << "2026-12-26 10:00:00 orvn1[9] Information: line " << i << " " << std::string(60, 'x') << "\r\n";
        out << "2026-12-26 10:00:01 orvn10[3] INFO: another program's line\n"
            << "and its second line\n";
    }
    const auto lines = ReadLogFile(path.string(), "orvn1", TViewLogsForm::kMaxLines);
    ASSERT_EQ(lines.size(), 60000u);
    EXPECT_EQ(lines.back().find("line 59999"), 42u) << lines.back();
    EXPECT_EQ(lines.back().back(), 'x');
    EXPECT_TRUE(ReadLogFile((dir.Path() / "none.log").string(), "orvn1", 10).empty());
}

// An error is written as two lines, the error and its reason: the viewer shows
// the entry whole, from the agent's own log as from the journal.
TEST(ViewLogs, AnEntryKeepsTheLinesThatContinueIt)
{
    test::TempHome home;
    test::TempDir dir;
    TEventLog log([](const std::string&) { return std::unique_ptr<TSystemLog>(); });
    log.SetActive(true);
    log.Info("Listening");
    log.Error("Job ID t1\r\nAdditional info: Cannot connect to printer");
    const auto lines = ReadLogFile(TEventLog::LogFilePath(), "orvn1", TViewLogsForm::kMaxLines);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("] INFO: Listening"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1].substr(lines[1].find("] ERROR: ")),
              "] ERROR: Job ID t1\nAdditional info: Cannot connect to printer");

    const uint64_t t0 = 1766780000000000ull;
    const auto journal =
        WriteJournal(dir, "__REALTIME_TIMESTAMP=" + std::to_string(t0) +
                              "\n__MONOTONIC_TIMESTAMP=1\n_BOOT_ID=0123456789abcdef0123456789abcdef\n"
                              "SYSLOG_IDENTIFIER=orvn1\nSYSLOG_PID=42\nMESSAGE\n" +
                              [] {
                                  const std::string m = "Job ID t1\r\nAdditional info: Paper jam";
                                  std::string size(8, '\0');
                                  for (int i = 0; i < 8; ++i)
                                      size[i] = static_cast<char>((m.size() >> (8 * i)) & 0xFF);
                                  return size + m;
                              }() + "\n\n");
    std::vector<std::string> entries;
    ASSERT_TRUE(ReadJournal({journal.string()}, "orvn1", 100, entries));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_NE(entries[0].find(" orvn1[42]: Job ID t1\nAdditional info: Paper jam"), std::string::npos) << entries[0];
}

TEST(ViewLogs, TheWindowShowsTheLines)
{
    TViewLogsForm form;
    form.Lines = {"first orvn1 line", "second orvn1 line"};
    LogViewer viewer(form);
    EXPECT_EQ(viewer.windowTitle().toStdString(), form.Title());
    EXPECT_TRUE(viewer.Memo()->isReadOnly());
    EXPECT_EQ(viewer.Memo()->toPlainText().toStdString(), "first orvn1 line\nsecond orvn1 line\n");

    // With nothing to show it says why, and where the log is written.
    TViewLogsForm empty;
    LogViewer blank(empty);
    const std::string shown = blank.Memo()->toPlainText().toStdString();
    EXPECT_EQ(shown, TViewLogsForm::EmptyText());
    EXPECT_NE(shown.find("No log entries yet."), std::string::npos) << shown;
    EXPECT_NE(shown.find(TEventLog::LogFilePath()), std::string::npos) << shown;
}

} // namespace
} // namespace orvn
