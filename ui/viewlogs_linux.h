// The Linux sources of the log viewer: the systemd journal, matched on the
// syslog identifier, and the agent's own log file.
#pragma once

#include <string>
#include <vector>

#include "ui/viewlogs.h"

namespace orvn {

// Entries of the given journal files (all local journals when files is empty)
// whose syslog identifier is name, as "yyyy-mm-dd hh:mm:ss name[pid]: message";
// false when no journal could be opened.
bool ReadJournal(const std::vector<std::string>& files, const std::string& name, size_t maxLines,
                 std::vector<std::string>& lines);

} // namespace orvn
