// A Bluetooth RFCOMM (serial) connection to a paired device, used by the
// Bluetooth printer target and the Bluetooth channel, and the address texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/BrillTypes.h"
#include "core/Nullable.h"
#include "devices/DeviceReader.h"

namespace orvn {


class TBTDevice {
public:
    TBTDevice();
    // Closes the connection.
    ~TBTDevice();
    TBTDevice(const TBTDevice&) = delete;
    TBTDevice& operator=(const TBTDevice&) = delete;

    // "XX:XX:XX:XX:XX:XX", most significant byte first.
    std::string Address;
    // The RFCOMM channel, 1 to 30.
    int32_t Channel = 0;
    // The request's read time-out in milliseconds, kept: reads here wait until
    // data comes or the reader is stopped.
    int32_t Timeout = 1000;
    // Bytes taken by one read.
    int32_t ReceiveBufferSize = 1024;
    // The longest wait for the connection and for a send to make progress.
    int32_t ConnectTimeout = 10000;
    int32_t SendTimeout = 10000;
    // Set before Connect: the connection is then read and written on a thread
    // of its own (TDeviceReader) and this is posted to the main thread (never
    // waited for) after each read, at the remote end and after a failed send;
    // ReadData hands the bytes over. A call posted before Close does nothing
    // after it.
    std::function<void()> OnReadData;
    // Opens the connected socket for ConnectAsync in place of RFCOMM when set
    // (the tests hand over one end of a socket pair); raises on failure.
    static std::function<int(const std::string& address, int32_t channel, int cancelFd)> OpenSocket;

    void SetAddress(const std::string& value) { Address = value; }
    void SetChannel(int32_t value) { Channel = value; }
    void SetTimeout(int32_t value) { Timeout = value; }
    void SetReceiveBufferSize(int32_t value) { ReceiveBufferSize = value; }

    // Connects and returns when the channel stands or has failed. Raises
    // orvn::Exception "Could not connect to `<address>` Channel `<channel>`
    // - Error at Socket: <errno>" or "... - Error at Connect: <errno>" (an
    // address or channel that is not valid gives EINVAL there).
    void Connect();
    // Connects on the reader thread (OnReadData must be set): done runs on
    // the main thread with "" once connected or with Connect's error text.
    void ConnectAsync(std::function<void(const std::string& error)> done);
    // Takes a connected stream socket in place of Connect (the descriptor is
    // then owned; the tests use a socket pair).
    void Attach(int fd);
    bool Connected() const;
    // Sends every byte (short writes continue where they stopped); answers 0.
    // Raises "Bluetooth comm is not open." without a connection and "Error at
    // Send: <errno>" when sending fails or makes no progress for SendTimeout.
    // With a reader thread the bytes are queued for it (a later failure shows
    // in WriteError).
    int32_t SendBytes(const void* data, size_t count);
    int32_t SendBytes(const ByteArray& bytes);
    // The text's bytes (UTF-8 as it is held) through SendBytes.
    int32_t SendData(const std::string& data);
    // The bytes received and not yet taken.
    std::string ReadData();
    // True once the remote side closed the connection; reading then stops.
    bool RemoteClosed() const;
    // 0, or the errno of a queued send that failed.
    int WriteError() const;
    // Closes at once; the remote side reads end of file.
    void Close();

private:
    int fd_ = -1; // without a reader thread
    std::unique_ptr<TDeviceReader> reader_;
    // What the platform keeps while a socket is open (Winsock's start on
    // Windows), released after the socket is closed.
    std::shared_ptr<void> keep_;
};

// A paired device as the list of devices shows it; absent values are null.
struct TBTDeviceInfo {
    TNullable<std::string> Name;
    TNullable<std::string> Address;
    TNullable<uint32_t> ClassOfDevice;
    TNullable<bool> Connected;
    TNullable<bool> Remembered;
    TNullable<bool> Authenticated;
    // {"name", "address", "class", "connected", "remembered", "authenticated"}
    TJSONObject ToJSON() const;
};

class TBTDeviceManager {
public:
    // The paired devices that offer the Serial Port service, in the order
    // BlueZ lists them, as an array of TBTDeviceInfo objects; empty without a
    // system bus or BlueZ. Waits for the bus at most kListTimeoutMs: call it
    // from a worker thread. On Windows: every device the system knows, from
    // BluetoothApis.dll (empty without it; raises when it lacks an entry).
    TJSONObject GetDevices();
    static constexpr int kListTimeoutMs = 3000;
};

// The Serial Port service class (0x1101) as BlueZ lists service UUIDs.
inline constexpr const char* kSerialPortServiceUUID = "00001101-0000-1000-8000-00805f9b34fb";

// The 48-bit address of "XX:XX:XX:XX:XX:XX" (exactly six hexadecimal pairs,
// any case, most significant first); 0 when the text is not such an address.
uint64_t StringToBTAddress(const std::string& text);
// Six address bytes, least significant first (as the system stores them),
// as upper-case pairs joined by ":", most significant first.
std::string BTAddressToString(const uint8_t bytes[6]);
// The address with every "-" replaced by ":".
std::string BtAddressFormatToColons(const std::string& address);

} // namespace orvn
