// Cameras are a feature of the Windows agent: none is listed here, and a
// camera job is refused.
#include "scanning/Camera.h"

namespace orvn {

TCameraPlatform& CameraPlatform()
{
    static TCameraPlatform platform;
    return platform;
}

} // namespace orvn
