#include "core/LocalTime.h"

namespace orvn {

long LocalTimeOf(std::time_t when, std::tm& local)
{
    local = std::tm{};
    ::localtime_s(&local, &when);
    // The local fields read as UTC, less the moment itself: the offset east
    // of UTC with daylight saving included (msvcrt exports no _get_timezone).
    std::tm fields = local;
    const std::time_t asUtc = ::_mkgmtime(&fields);
    return asUtc == static_cast<std::time_t>(-1) ? 0 : static_cast<long>(asUtc - when);
}

std::time_t UtcTimeOf(std::tm fields) { return ::_mkgmtime(&fields); }

} // namespace orvn
