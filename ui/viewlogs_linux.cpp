#include "ui/viewlogs_linux.h"

#include <ctime>
#include <deque>

#include <systemd/sd-journal.h>

#include "core/EventLog.h"
#include "core/LocalTime.h"
#include "ui/viewlogs.h"

namespace orvn {

namespace {

// The value of one field of the current entry ("" when it has none).
std::string Field(sd_journal* journal, const char* name)
{
    const void* data = nullptr;
    size_t length = 0;
    if (sd_journal_get_data(journal, name, &data, &length) < 0)
        return {};
    std::string text(static_cast<const char*>(data), length);
    const size_t eq = text.find('=');
    return eq == std::string::npos ? std::string() : text.substr(eq + 1);
}

template <class Lines>
void Keep(Lines& lines, std::string line, size_t maxLines)
{
    lines.push_back(std::move(line));
    if (lines.size() > maxLines)
        lines.pop_front();
}

} // namespace

bool ReadJournal(const std::vector<std::string>& files, const std::string& name, size_t maxLines,
                 std::vector<std::string>& lines)
{
    sd_journal* journal = nullptr;
    int rc;
    if (files.empty()) {
        rc = sd_journal_open(&journal, SD_JOURNAL_LOCAL_ONLY);
    } else {
        std::vector<const char*> paths;
        for (const std::string& file : files)
            paths.push_back(file.c_str());
        paths.push_back(nullptr);
        rc = sd_journal_open_files(&journal, paths.data(), 0);
    }
    if (rc < 0 || !journal)
        return false;
    std::deque<std::string> kept;
    const std::string match = "SYSLOG_IDENTIFIER=" + name;
    if (sd_journal_add_match(journal, match.data(), match.size()) >= 0) {
        SD_JOURNAL_FOREACH(journal)
        {
            uint64_t usec = 0;
            sd_journal_get_realtime_usec(journal, &usec);
            const std::time_t seconds = static_cast<std::time_t>(usec / 1000000);
            std::tm local{};
            LocalTimeOf(seconds, local);
            char stamp[32];
            std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
            std::string pid = Field(journal, "SYSLOG_PID");
            if (pid.empty())
                pid = Field(journal, "_PID");
            // A message of several lines is one entry; its lines end in "\n" alone.
            std::string message;
            for (char c : Field(journal, "MESSAGE")) {
                if (c == '\n' && !message.empty() && message.back() == '\r')
                    message.pop_back();
                message += c;
            }
            Keep(kept, std::string(stamp) + " " + name + (pid.empty() ? "" : "[" + pid + "]") + ": " + message,
                 maxLines);
        }
    }
    sd_journal_close(journal);
    lines.assign(kept.begin(), kept.end());
    return true;
}

std::vector<std::string> TViewLogsForm::GetEventLog(const std::string& name)
{
    // The journal holds the lines the agent sent to syslog; where it has none
    // (no journal, or one the user may not read) the agent's own file has them.
    std::vector<std::string> lines;
    if (ReadJournal({}, name, kMaxLines, lines) && !lines.empty())
        return lines;
    return ReadLogFile(TEventLog::LogFilePath(), name, kMaxLines);
}

} // namespace orvn
