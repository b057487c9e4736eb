// The log viewer's logic: the agent's entries of the system log, shown once
// when the window opens. The window (Qt here) only shows Lines.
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
    // The log lines of name, oldest first; empty when there are none or the
    // log cannot be read. At most kMaxLines, the newest.
    static std::vector<std::string> GetEventLog(const std::string& name);

    static constexpr size_t kMaxLines = 100000;
    std::vector<std::string> Lines;
};

} // namespace orvn
