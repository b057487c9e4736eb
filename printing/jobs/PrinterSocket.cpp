#include "printing/jobs/PrinterSocket.h"

#include <cerrno>

#include "core/ConnectGate.h"

namespace orvn {

void TPrinterSocket::Connect(const std::string& host, int32_t port, bool nameAllowed, int timeoutMs,
                             int lookupTimeoutMs)
{
    // Resolved once by the gate; only the addresses it let through are tried.
    const TGateResult gate = PassGate(host, static_cast<uint16_t>(port), nameAllowed, lookupTimeoutMs);
    if (gate.TimedOut)
        throw SocketError(ETIMEDOUT, "the name lookup took too long");
    if (gate.Result != 0) {
        std::string text;
        const int code = AddressLookupError(gate.Result, gate.SavedError, text);
        throw SocketError(code, text);
    }
    // A name none of whose addresses passed reads as a refused connection.
    int lastError = ConnectionRefusedError();
    // Each address in turn, each within the time-out.
    for (const TGateAddress& address : gate.Allowed) {
        const int error = TryConnect(address, timeoutMs);
        if (error == 0)
            break;
        lastError = error;
    }
    if (socket_ == -1)
        throw Exception("Could not connect to the network printer. Connection Error: " + std::to_string(lastError));
}

} // namespace orvn
