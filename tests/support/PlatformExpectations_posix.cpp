#include "tests/support/PlatformExpectations.h"

namespace orvn::test {

const TPlatformExpectations& ThisPlatform()
{
    static const TPlatformExpectations table{
        R"({"result":[]})",
    };
    return table;
}

} // namespace orvn::test
