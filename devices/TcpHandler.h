// Request "tcp": a two-way channel between the page and a TCP host and port
// on the allow list, open until {"close": true} or the connection's end.
#pragma once

#include <memory>
#include <string>

#include "devices/DeviceChannel.h"
#include "devices/TcpClient.h"

namespace orvn {

class TTcpHandler : public TDeviceChannel {
public:
    using TDeviceChannel::TDeviceChannel;
    ~TTcpHandler() override;

    void Process() override;

    // Bounds of the request's values.
    static constexpr int32_t kDefaultTimeout = 1000;
    static constexpr int32_t kMaxTimeout = 60000;
    static constexpr int32_t kDefaultReceiveBufferSize = 8192;
    static constexpr int32_t kMaxReceiveBufferSize = 1024 * 1024;

private:
    void CloseDevice() override;
    void OnFollowUp(const TJSONObject& json) override;
    void OnConnected(const std::string& error);
    void OnReadData();

    std::unique_ptr<TTcpClient> Client;
};

void RegisterTcpHandler();

} // namespace orvn
