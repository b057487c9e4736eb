// What the shared tests expect where the platforms answer differently, one
// table per platform (PlatformExpectations_posix.cpp, _win.cpp).
#pragma once

#include <functional>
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
    // A download (of file) or an IPP exchange (with uri) that reaches no peer
    // at host: a closed port, or an address the gate refuses. Linux's HTTP
    // client reports that no response came and the caller says what failed
    // (a download names its file only); Windows raises WinHTTP's failure,
    // which names the host. The IPP text is the start of the answer.
    std::function<std::string(const std::string& file, const std::string& host)> UnreachableDownload;
    std::function<std::string(const std::string& uri, const std::string& host)> UnreachableIPPStart;
    // How often a request that gets no connection is tried (Linux once more).
    int ConnectAttempts;
    // What a request through a proxy writes after the host of a URL on the
    // scheme's default port: WinHTTP names the port.
    std::string ProxiedDefaultPort;
    // The permission bits std::filesystem reports for the agent's private
    // folders and files. Windows keeps none (they are private by the ACL they
    // inherit from the user's own folder): a folder reads 0777 and a file
    // 0666 there.
    unsigned PrivateFolderMode;
    unsigned PrivateFileMode;
    // Whether a test can make a link to a directory (Wine cannot).
    bool DirectoryLinks;
    // The line ending of the agent's list files.
    std::string ListLineEnd;
};

const TPlatformExpectations& ThisPlatform();

} // namespace orvn::test
