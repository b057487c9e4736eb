#include "tests/support/PlatformExpectations.h"

#include "devices/Bluetooth_win.h"

namespace orvn::test {

const TPlatformExpectations& ThisPlatform()
{
    static const TPlatformExpectations table{
        std::string("\"") + kBluetoothApisUnusable + "\"",
        "version.dll",
        "nothing-here.dll",
    };
    return table;
}

} // namespace orvn::test
