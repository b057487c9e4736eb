// The decisions of the Windows printing utilities that need no Win32 call:
// which spooled jobs a user may cancel and a driver's version from WMI rows.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/WmiQuery.h"

namespace orvn {

struct TSpoolerJob {
    uint32_t Id = 0;
    std::string UserName;
};

// The ids of the jobs that belong to user (Windows account names ignore
// letter case), in list order: cancelling the printer's jobs for a page
// never touches another user's jobs.
std::vector<uint32_t> OwnJobIds(const std::vector<TSpoolerJob>& jobs, const std::string& user);

// The version digit after "driverName," in the first Win32_PrinterDriver
// "Name" (driver, version and environment joined by ",") that starts so; 3
// when no row does. Raises "\"x\" is an invalid integer" for a non-digit.
int32_t DriverVersionFromRows(const TWmiRows& rows, const std::string& driverName);

} // namespace orvn
