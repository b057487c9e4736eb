#include "tests/support/PlatformExpectations.h"

namespace orvn::test {

const TPlatformExpectations& ThisPlatform()
{
    static const TPlatformExpectations table{
        R"({"result":[]})",
        "libz.so.1",
        "libnothing-here.so.9",
    };
    return table;
}

} // namespace orvn::test
