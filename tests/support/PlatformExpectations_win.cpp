/*
 * Holds the answers the shared tests expect on Windows, in one table built at the first call to
 * ThisPlatform; both of its unreachable-peer texts come from a single helper.
 */
#include "tests/support/PlatformExpectations.h"

#include "devices/Bluetooth_win.h"

namespace orvn::test {

namespace {

// Takes the host alone, because the message names neither the file nor the URI; the two lambdas in
// the table drop that argument.
std::string CannotConnect(const std::string& host)
{
    return "Could not get " + host + ": A connection with the server could not be established (12029)";
}

} // namespace

const TPlatformExpectations& ThisPlatform()
{
    static const TPlatformExpectations table{
        .BtDevicesListWithoutBluetooth = std::string("\"") + kBluetoothApisUnusable + "\"",
        .LibraryWithoutImageEntries = "version.dll",
        .LibraryNowhere = "nothing-here.dll",
        .UnreachableDownload = [](const std::string&, const std::string& host) { return CannotConnect(host); },
        .UnreachableIPPStart = [](const std::string&, const std::string& host) { return CannotConnect(host); },
        .ConnectAttempts = 1,
        .ProxiedDefaultPort = ":80",
        .PrivateFolderMode = 0777,
        .PrivateFileMode = 0666,
        .DirectoryLinks = false,
        .ListLineEnd = "\r\n",
    };
    return table;
}

} // namespace orvn::test
