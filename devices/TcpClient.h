// A raw TCP connection to a host and port, connected and read on a thread of
// its own that posts to the main thread (never waiting for it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/ConnectGate.h"
#include "devices/DeviceReader.h"

namespace orvn {

class TTcpClient {
public:
    TTcpClient() = default;
    // Closes the connection.
    ~TTcpClient();
    TTcpClient(const TTcpClient&) = delete;
    TTcpClient& operator=(const TTcpClient&) = delete;

    // A host name or IP address, without port, brackets or anything else.
    std::string Address;
    int32_t Port = 0;
    // Milliseconds for connecting (the name lookup included).
    int32_t Timeout = 0;
    // The caller found "Address:Port" on the allow list. Either way an
    // address of this machine or its network needs its own entry (see
    // PassGate); without it no public address is reached either.
    bool NameAllowed = false;
    // The socket's receive buffer and the size of one read, in bytes.
    int32_t ReceiveBufferSize = 8192;
    // Posted to the main thread after each burst of received data (bytes with
    // no more following within kBurstIdleMs, or kPieceSize of them), when the
    // remote side closed and after a send failed.
    std::function<void()> OnReadData;

    void SetAddress(const std::string& value) { Address = value; }
    void SetPort(int32_t value) { Port = value; }
    void SetTimeout(int32_t value) { Timeout = value; }
    void SetReceiveBufferSize(int32_t value) { ReceiveBufferSize = value; }

    static constexpr int kBurstIdleMs = 100;
    static constexpr size_t kPieceSize = 64 * 1024;

    // Connects on the read thread, which then reads; done runs on the main
    // thread with "" once connected, else with "Could not connect to
    // `<address>:<port>` - Error: <code>" (an errno value, or a negative
    // name-lookup code).
    void Connect(std::function<void(const std::string& error)> done);
    // Queues length bytes of data for the socket; 0, or the errno of the
    // failure (no connection, a failed earlier send, a full queue).
    int32_t SendData(const std::string& data, size_t length);
    // The bytes received and not yet taken.
    std::string ReadData();
    // True once the remote side closed (or reset) the connection; reading has
    // stopped then, and the bytes before it are in ReadData.
    bool RemoteClosed() const;
    // 0, or the errno of a queued send that failed.
    int WriteError() const;
    bool Connected() const;
    // Closes at once: the remote side reads end of file.
    void Close();

private:
    std::unique_ptr<TDeviceReader> reader_;
};

// A connected socket to one of the addresses the gate let through (in turn)
// within timeoutMs, its receive buffer set; gives up early when cancelFd
// becomes readable. Raises with the text the channel reports, which names
// target ("host:port"): a failed lookup gives its code, and a name none of
// whose addresses passed reads as a refused connection.
int OpenTcpSocket(const std::string& target, const TGateResult& gate, int32_t timeoutMs, int32_t receiveBuffer,
                  int cancelFd);

} // namespace orvn
