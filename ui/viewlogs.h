// The log viewer's logic: the agent's entries of the system log, shown once
// when the window opens. The window (Qt on Linux, Win32 on Windows) only
// shows Lines.
#pragma once

#include <string>
#include <vector>

namespace orvn {

class TViewLogsForm {
public:
    // FormCreate: reads the entries of the program's log name.
    void FormCreate();
    std::string Title() const;
    // The program's log name: the lower-case internal name and the major version.
    static std::string LogName();
    // The log lines of name; empty when there are none or the log cannot be
    // read. At most kMaxLines, the newest. Linux: the journal's entries, oldest
    // first. Windows: the Application event log's records, newest first, each
    // line ending with CR LF.
    // Where the system log has none, the lines of the agent's log file.
    static std::vector<std::string> GetEventLog(const std::string& name);

    // What the window shows in place of entries when there are none: that
    // there are none yet, and where the log is written when debugging is on.
    static std::string EmptyText();

    static constexpr size_t kMaxLines = 100000;
    // Entries, oldest first on Linux; an entry of several lines holds "\n".
    std::vector<std::string> Lines;
};

// The entries of a log file written under name (each with the lines that
// continue it), at most maxLines (the last ones).
std::vector<std::string> ReadLogFile(const std::string& path, const std::string& name, size_t maxLines);

} // namespace orvn
