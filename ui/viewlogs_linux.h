// The Linux sources of the log viewer: the systemd journal, matched on the
// syslog identifier, and the agent's own log file.
#pragma once

#include <string>
#include <vector>

namespace orvn {

// Entries of the given journal files (all local journals when files is empty)
// whose syslog identifier is name, as "yyyy-mm-dd hh:mm:ss name[pid]: message";
// false when no journal could be opened.
bool ReadJournal(const std::vector<std::string>& files, const std::string& name, size_t maxLines,
                 std::vector<std::string>& lines);
// The lines of a log file that hold name.
std::vector<std::string> ReadLogFile(const std::string& path, const std::string& name, size_t maxLines);

} // namespace orvn
