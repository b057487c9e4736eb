// A raw TCP connection to a network printer (the port 9100 protocol): connect
// within a time-out, send everything or fail, end without resetting the data
// in flight.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/BrillTypes.h"
#include "core/ConnectGate.h"

namespace orvn {

// Milliseconds left until until; 0 when it has passed.
inline int RemainingMs(std::chrono::steady_clock::time_point until)
{
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left, INT32_MAX));
}

// The error code and text of a failed getaddrinfo (rc), given the system
// error saved right after it.
int AddressLookupError(int rc, int savedError, std::string& text);
// The code of a refused connection (ECONNREFUSED, WSAECONNREFUSED).
int ConnectionRefusedError();

class TPrinterSocket {
public:
    // name is the printer as errors name it ("host:port").
    explicit TPrinterSocket(std::string name) : name_(std::move(name)) {}
    ~TPrinterSocket();
    TPrinterSocket(const TPrinterSocket&) = delete;
    TPrinterSocket& operator=(const TPrinterSocket&) = delete;

    // Each address of host that the gate lets through (see PassGate;
    // nameAllowed: "host:port" is on the allow list) in turn, each within
    // timeoutMs; the name lookup within lookupTimeoutMs. Raises "Could not
    // connect to the network printer. Connection Error: <code>" (refused
    // addresses read as a refused connection) or a socket error.
    void Connect(const std::string& host, int32_t port, bool nameAllowed, int timeoutMs, int lookupTimeoutMs);
    // Every byte, or a socket error; a peer that takes nothing for timeoutMs
    // fails, and so does one that has not taken everything by deadline.
    void Send(const uint8_t* data, size_t count, int timeoutMs, std::chrono::steady_clock::time_point deadline);
    // Ends the sending side and reads what the printer still says, so that
    // the close does not reset the connection under data in flight.
    void Finish(int lingerMs);

private:
    Exception SocketError(int code, const std::string& text) const
    {
        return Exception("Network printer " + name_ + ": socket error " + std::to_string(code) + " (" + text + ")");
    }
    // 0 when connected (socket_ is then set), else the error.
    int TryConnect(const TGateAddress& address, int timeoutMs);
    void Close();

    std::string name_;
    intptr_t socket_ = -1;
};

} // namespace orvn
