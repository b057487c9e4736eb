// The Windows sources of the log viewer: the Application event log, matched on
// the record's source, and the agent's own log file.
#include "ui/viewlogs.h"

#include "core/EventLog.h"
#include "core/EventLogRecords_win.h"

namespace orvn {

std::vector<std::string> TViewLogsForm::GetEventLog(const std::string& name)
{
    // The event log may be unreadable (or hold nothing of ours); the agent's
    // own file keeps the same entries.
    std::vector<std::string> lines = eventlog::ReadSystemEventLog("Application", name, kMaxLines);
    if (!lines.empty())
        return lines;
    return ReadLogFile(TEventLog::LogFilePath(), name, kMaxLines);
}

} // namespace orvn
