#include "scanning/LocalTime.h"

namespace orvn {

long LocalTimeOf(std::time_t when, std::tm& local)
{
    local = std::tm{};
    ::localtime_s(&local, &when);
    // Seconds west of UTC, and the daylight-saving shift when it applies.
    long zone = 0;
    long bias = 0;
    ::_get_timezone(&zone);
    if (local.tm_isdst > 0)
        ::_get_dstbias(&bias);
    return -(zone + bias);
}

} // namespace orvn
