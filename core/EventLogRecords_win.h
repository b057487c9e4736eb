// The records of this computer's event log, through the Windows event log API.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "core/EventLogRecords.h"

namespace orvn::eventlog {

// The system's formats and LookupAccountSidW.
TRecordFormat SystemRecordFormat();
// The lines of the records of source in the log logName of this computer,
// newest first; none when the log cannot be opened.
std::vector<std::string> ReadSystemEventLog(const std::string& logName, const std::string& source, size_t maxLines);

} // namespace orvn::eventlog
