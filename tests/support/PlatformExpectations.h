// What the shared tests expect where the platforms answer differently, one
// table per platform (PlatformExpectations_posix.cpp, _win.cpp).
#pragma once

#include <string>

namespace orvn::test {

struct TPlatformExpectations {
    // "bt_devices_list" on a machine without a usable Bluetooth stack (the
    // tests' machine): BlueZ absent gives the empty list; Wine's
    // BluetoothApis.dll cannot be called, which is an error.
    std::string BtDevicesListWithoutBluetooth;
    // A library the loader finds that lacks the image library's entry
    // points, and a name no library on the machine has.
    std::string LibraryWithoutImageEntries;
    std::string LibraryNowhere;
};

const TPlatformExpectations& ThisPlatform();

} // namespace orvn::test
