#include "scanning/LocalTime.h"

namespace orvn {

long LocalTimeOf(std::time_t when, std::tm& local)
{
    local = std::tm{};
    ::localtime_s(&local, &when);
    // The local wall time read as UTC, less the real instant: the offset,
    // daylight saving included.
    std::tm copy = local;
    return static_cast<long>(::_mkgmtime(&copy) - when);
}

} // namespace orvn
