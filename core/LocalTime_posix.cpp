#include "core/LocalTime.h"

namespace orvn {

long LocalTimeOf(std::time_t when, std::tm& local)
{
    local = std::tm{};
    ::localtime_r(&when, &local);
    return local.tm_gmtoff;
}

std::time_t UtcTimeOf(std::tm fields) { return ::timegm(&fields); }

} // namespace orvn
