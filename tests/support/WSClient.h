// A real TLS WebSocket client for tests (Boost.Beast, synchronous).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/FreePort.h"

namespace orvn::test {

struct WSMessage {
    bool Text = true;
    std::string Data;
};

class WSClient {
public:
    WSClient();
    ~WSClient();

    // Connects to host:port (TLS when tls) and upgrades on target with the
    // given Origin (none when empty). Answers the HTTP status of the upgrade
    // response (101 on success, 403 when refused, 0 when the connection
    // closed without an answer).
    int Connect(const std::string& host, uint16_t port, const std::string& target, const std::string& origin,
                bool tls = true, const std::string& caPem = {});
    void SendText(const std::string& text);
    void SendBinary(const std::string& bytes);
    // The next message, or nothing when the time is up or the peer closed.
    std::optional<WSMessage> Read(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
    // Reads text messages until one satisfies pred or the time is up.
    std::vector<WSMessage> ReadAll(std::chrono::milliseconds quiet);
    bool Closed() const;
    // The code of the peer's close frame once a read ended on it; 0 when the
    // connection ended without one (what a browser reports as 1006).
    int CloseCode() const;
    // The serial number (hex) of the certificate the server presented; empty without TLS.
    std::string PeerSerial() const;
    void Close();
    std::string Body() const; // body of a refused upgrade

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// A raw HTTP request over TLS (or plain), answering the status line's code and
// the whole response text; 0 when the server closed without answering.
int RawHttp(const std::string& host, uint16_t port, const std::string& request, std::string* response = nullptr,
            bool tls = true);

} // namespace orvn::test
