/*
 * Holds the answers the shared tests expect on Linux, in one table built at the first call to
 * ThisPlatform and handed out by reference from then on.
 */
#include "tests/support/PlatformExpectations.h"

namespace orvn::test {

const TPlatformExpectations& ThisPlatform()
{
    // The initialisers must follow the order in which the struct declares its fields, as
    // designated initialisers require in C++.
    static const TPlatformExpectations table{
        .BtDevicesListWithoutBluetooth = R"({"result":[]})",
        .LibraryWithoutImageEntries = "libz.so.1",
        .LibraryNowhere = "libnothing-here.so.9",
        .UnreachableDownload = [](const std::string& file, const std::string&) { return "Could not download " + file; },
        .UnreachableIPPStart = [](const std::string& uri,
                                  const std::string&) { return "The IPP exchange with " + uri + " failed: "; },
        .ConnectAttempts = 2,
        .ProxiedDefaultPort = "",
        .PrivateFolderMode = 0700,
        .PrivateFileMode = 0600,
        .DirectoryLinks = true,
        .ListLineEnd = "\n",
    };
    return table;
}

} // namespace orvn::test
