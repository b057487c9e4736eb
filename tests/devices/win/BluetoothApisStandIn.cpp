// A stand-in for the system's BluetoothApis.dll: three known devices, and a
// refusal when the search or the record is not the one the system expects.
#include <cstdint>
#include <cstring>

#include "devices/Bluetooth_win.h"

namespace {

using SearchParams = orvn::TBtSearchParams;
using DeviceRecord = orvn::TBtDeviceRecord;

struct Device {
    const wchar_t* Name;
    uint64_t Address;
    ULONG Class;
    BOOL Connected, Remembered, Authenticated;
};

wchar_t gLongName[249];

const Device kDevices[] = {
    {L"Scale", 0x001A7DDA7113ull, 0x1F00, TRUE, TRUE, TRUE},
    {L"Caisse \u00e9\u4e2d", 0x0A0B0C0D0E0Full, 0x240404, FALSE, TRUE, FALSE},
    {gLongName, 0xFFEEDDCCBBAAull, 0, FALSE, FALSE, FALSE},
};
constexpr int kCount = sizeof kDevices / sizeof kDevices[0];

struct Find {
    int Next;
};
LONG gOpen = 0;

BOOL Fill(Find* find, DeviceRecord* record)
{
    if (!record || record->dwSize != sizeof(DeviceRecord)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (find->Next >= kCount) {
        SetLastError(ERROR_NO_MORE_ITEMS);
        return FALSE;
    }
    const Device& d = kDevices[find->Next++];
    std::memset(reinterpret_cast<char*>(record) + sizeof(DWORD), 0x5A, sizeof *record - sizeof(DWORD));
    record->Address.ullLong = d.Address;
    record->ulClassofDevice = d.Class;
    record->fConnected = d.Connected ? 7 : 0; // any non-zero value is true
    record->fRemembered = d.Remembered;
    record->fAuthenticated = d.Authenticated;
    // The system's names fill the whole field without a terminator when they are that long.
    size_t n = wcslen(d.Name);
    if (n > 248)
        n = 248;
    std::memset(record->szName, 0, sizeof record->szName);
    std::memcpy(record->szName, d.Name, n * sizeof(wchar_t));
    return TRUE;
}

} // namespace

extern "C" {

__declspec(dllexport) HANDLE WINAPI BluetoothFindFirstDevice(const SearchParams* params, DeviceRecord* record)
{
    if (!gLongName[0]) {
        for (int i = 0; i < 248; ++i)
            gLongName[i] = L'A' + i % 26;
    }
    if (!params || params->dwSize != sizeof(SearchParams) || !params->fReturnAuthenticated ||
        !params->fReturnRemembered || !params->fReturnUnknown || !params->fReturnConnected || params->fIssueInquiry ||
        params->cTimeoutMultiplier != 1 || params->hRadio) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    Find* find = new Find{0};
    if (!Fill(find, record)) {
        delete find;
        return nullptr;
    }
    InterlockedIncrement(&gOpen);
    return find;
}

__declspec(dllexport) BOOL WINAPI BluetoothFindNextDevice(HANDLE find, DeviceRecord* record)
{
    return find ? Fill(static_cast<Find*>(find), record) : FALSE;
}

#ifndef ORVN_STANDIN_INCOMPLETE
__declspec(dllexport) BOOL WINAPI BluetoothFindDeviceClose(HANDLE find)
{
    if (!find)
        return FALSE;
    delete static_cast<Find*>(find);
    InterlockedDecrement(&gOpen);
    return TRUE;
}
#endif

// For the tests: searches not closed yet.
__declspec(dllexport) LONG WINAPI StandInOpenFinds() { return gOpen; }

} // extern "C"
