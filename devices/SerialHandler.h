// Request "serial": a two-way channel between the page and a serial port on
// the allow list, open until {"close": true} or the connection's end.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "devices/DeviceChannel.h"
#include "devices/LazSerial.h"

namespace orvn {

class TSerialHandler : public TDeviceChannel {
public:
    using TDeviceChannel::TDeviceChannel;
    ~TSerialHandler() override;

    void Process() override;

    // Makes the port object (tests put a fake in).
    static std::function<std::unique_ptr<TLazSerial>()> CreatePort;
    // How long a port that does not open is tried again, and how often.
    static int32_t OpenTimeoutMs;
    static int32_t OpenRetryMs;
    // Received bytes without a line end go out once this many are held.
    static constexpr size_t kBufferCap = 64 * 1024;

    std::unique_ptr<TLazSerial> Serial;
    bool Opened = false;
    std::string EndText;
    std::string Buffer;

private:
    void CloseDevice() override;
    void OnFollowUp(const TJSONObject& json) override;
    void TryOpen();
    void OnSerialData();

    std::chrono::steady_clock::time_point started_;
};

void RegisterSerialHandler();

} // namespace orvn
