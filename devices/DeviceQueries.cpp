#include "devices/DeviceQueries.h"

#include "devices/Bluetooth.h"
#include "devices/LazSerial.h"
#include "server/MiscHandler.h"

namespace orvn {

void RegisterDeviceQueries()
{
    RegisterQuery(jtSerialPortsList,
                  [](const TSharedParts&, const TJSONObject&) { return NamesArray(ListSerialPorts()); });
    // BlueZ may take seconds to answer: the list is made on a worker.
    RegisterQuery(
        jtBtDevicesList,
        [](const TSharedParts&, const TJSONObject&) {
            TBTDeviceManager manager;
            return std::optional<TJSONObject>(manager.GetDevices());
        },
        TQueryThread::Worker);
}

} // namespace orvn
