// Request "bt": a two-way channel between the page and a paired Bluetooth
// serial (RFCOMM) device on the allow list, open until {"close": true} or the
// connection's end.
#pragma once

#include <memory>
#include <string>

#include "devices/Bluetooth.h"
#include "devices/DeviceChannel.h"

namespace orvn {

class TBTHandler : public TDeviceChannel {
public:
    using TDeviceChannel::TDeviceChannel;
    ~TBTHandler() override;

    void Process() override;

    static constexpr int32_t kDefaultTimeout = 1000;
    static constexpr int32_t kMaxTimeout = 60000;
    static constexpr int32_t kDefaultReceiveBufferSize = 1024;
    static constexpr int32_t kMaxReceiveBufferSize = 64 * 1024;

    std::unique_ptr<TBTDevice> Device;

private:
    void CloseDevice() override;
    void OnFollowUp(const TJSONObject& json) override;
    void OnConnected(const std::string& error);
    void OnReadData();
};

void RegisterBTHandler();

} // namespace orvn
