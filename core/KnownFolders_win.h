// Folders only Windows has.
#pragma once

#include <string>

namespace orvn {

std::string ProgramDataDirectory(); // %PROGRAMDATA%, the machine-wide data folder

} // namespace orvn
