// Windows parts of the Bluetooth module: the RFCOMM socket address, the
// socket family connects use, and the run-time binding of BluetoothApis.dll.
#pragma once

#ifdef _WIN32

#include <cstdint>
#include <functional>
#include <string>

namespace orvn {

constexpr int kAFBth = 32;           // AF_BTH
constexpr int kBthProtoRFCOMM = 3;   // BTHPROTO_RFCOMM

#pragma pack(push, 1)
// SOCKADDR_BTH as the system takes it (packed, 30 bytes).
struct TSockAddrBth {
    uint16_t AddressFamily;
    uint64_t BtAddr;
    GUID ServiceClassId;
    uint32_t Port;
};
#pragma pack(pop)
static_assert(sizeof(TSockAddrBth) == 30, "SOCKADDR_BTH is packed");

// The records of bluetoothapis.h (BLUETOOTH_DEVICE_SEARCH_PARAMS and
// BLUETOOTH_DEVICE_INFO) with the sizes the system checks.
struct TBtSearchParams {
    DWORD dwSize;
    BOOL fReturnAuthenticated;
    BOOL fReturnRemembered;
    BOOL fReturnUnknown;
    BOOL fReturnConnected;
    BOOL fIssueInquiry;
    UCHAR cTimeoutMultiplier;
    HANDLE hRadio;
};
static_assert(sizeof(TBtSearchParams) == 40, "BLUETOOTH_DEVICE_SEARCH_PARAMS");

struct TBtDeviceRecord {
    DWORD dwSize;
    union {
        uint64_t ullLong;
        BYTE rgBytes[6];
    } Address;
    ULONG ulClassofDevice;
    BOOL fConnected;
    BOOL fRemembered;
    BOOL fAuthenticated;
    SYSTEMTIME stLastSeen;
    SYSTEMTIME stLastUsed;
    WCHAR szName[248];
};
static_assert(sizeof(TBtDeviceRecord) == 560, "BLUETOOTH_DEVICE_INFO");

// How a device's socket is made and where it connects to. The agent uses
// RFCOMM; the tests put a loopback TCP family in its place, so that the
// connect, the read thread and the sends run over a real Winsock socket.
struct TBTSocketFamily {
    int Family = kAFBth;
    int Type = SOCK_STREAM;
    int Protocol = kBthProtoRFCOMM;
    // Fills out for the device address (StringToBTAddress) and channel and
    // answers the address length; 0 when there is nothing to connect to.
    std::function<int(uint64_t address, int32_t channel, sockaddr_storage& out)> MakeAddress;
};
// RFCOMM over AF_BTH: SOCKADDR_BTH with the address, no service class and
// the channel as port; channels 1..30 only, and never the address 0.
TBTSocketFamily RFCOMMSocketFamily();
// The family later connects use; an empty MakeAddress puts RFCOMM back.
void SetBTSocketFamily(const TBTSocketFamily& family);

// Loads BluetoothApis.dll from the system folder once and binds its entry
// points; nothing happens when it is not there. Raises 'Symbol "<name>" was
// not found in BluetoothApis.dll' (the library is then let go again).
void LoadBluetoothApis();
// Raised instead when the library is Wine's, whose functions end the process
// that calls them: the device list fails with it and the agent goes on.
extern const char* const kBluetoothApisUnusable;
bool IsBluetoothApisLoaded();
// Lets the library go and loads it from folder from now on (the system
// folder when empty): the tests' own stand-in.
void SetBluetoothApisFolder(const std::wstring& folder);

} // namespace orvn

#endif
