// A serial port: device, line speed, frame and flow control, raw reads and
// writes, and the modem lines. Used by the serial printer target and the
// serial channel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "devices/DeviceReader.h"

namespace orvn {

// Ordinals travel on the wire ("data_bits", "parity", "stop_bits", "flow_control"): keep them.
enum TDataBits : int32_t { db8bits = 0, db7bits = 1, db6bits = 2, db5bits = 3 };
enum TParity : int32_t { pNone = 0, pOdd = 1, pEven = 2, pMark = 3, pSpace = 4 };
// One and a half stop bits exist on 5-bit frames only; on longer frames the
// port sends two, which a receiver set for one and a half accepts.
enum TStopBits : int32_t { sbOne = 0, sbOneAndHalf = 1, sbTwo = 2 };
enum TFlowControl : int32_t { fcNone = 0, fcXonXoff = 1, fcHardware = 2 };

class TLazSerial {
public:
    TLazSerial();
    // Closes the port.
    virtual ~TLazSerial();
    TLazSerial(const TLazSerial&) = delete;
    TLazSerial& operator=(const TLazSerial&) = delete;

    // Settings, read by Open.
    std::string Device;
    int32_t BaudRate = 9600;
    TDataBits DataBits = db8bits;
    TParity Parity = pNone;
    TStopBits StopBits = sbOne;
    TFlowControl FlowControl = fcNone;
    // The longest a write may wait for the port to take another byte.
    int32_t WriteTimeoutMs = 30000;

    // Set before Open: the port is then read and written on a thread of its
    // own (TDeviceReader) and this is posted to the main thread (never waited
    // for) after bytes arrived and once the port hung up; ReadData hands the
    // bytes over. A call posted before Close does nothing after it.
    std::function<void()> OnRxData;

    // Opens Device (a terminal device, never becoming the controlling one)
    // for exclusive use in raw mode with the settings above. Raises
    // orvn::Exception (the port stays closed) when it cannot.
    virtual void Open();
    virtual void Close();
    virtual bool Active() const;
    // True once the device went away (unplugged, or the other side of a
    // pseudo-terminal closed); reading then stops.
    virtual bool HungUp() const;

    // Writes every byte; raises when the port fails or takes nothing for
    // WriteTimeoutMs. With a reader thread the bytes are queued for it instead
    // (raising only when the queue is full or a write failed before).
    virtual void WriteBuffer(const void* data, size_t count);
    void WriteData(const std::string& data);
    // The bytes received and not yet taken.
    virtual std::string ReadData();

    // Modem lines. Devices without them (pseudo-terminals) answer false and
    // the setters change nothing.
    virtual bool SetRTS(bool on);
    virtual bool SetDTR(bool on);
    virtual bool GetCTS();
    virtual bool GetDSR();

    // The open descriptor, -1 when closed.
    int Handle() const;

private:
    // The opened port becomes this object's, read on a thread of its own
    // when OnRxData is set.
    void Adopt(int fd);
    // The platform's part. OpenPort opens Device for exclusive use with the
    // settings and answers its descriptor, raising (with nothing left open)
    // when it cannot; WritePort and ReadPort serve an open port without a
    // reader thread; ReleasePort gives up the exclusive use before a close.
    int OpenPort();
    void WritePort(const void* data, size_t count);
    std::string ReadPort();
    static void ReleasePort(int fd);
    static void ClosePort(int fd);
    // The text of a system error code (errno after a refused queued write).
    static std::string ErrorText(int code);

    int fd_ = -1; // without a reader thread
    bool hungUp_ = false;
    std::unique_ptr<TDeviceReader> reader_;
};

// The serial ports of this machine as a page names them in "port": on
// Windows "COM3"-style names in number order (those the serial drivers
// registered and those the system maps to a device), elsewhere the /dev
// paths of the terminals that have a device behind them, sorted.
std::vector<std::string> ListSerialPorts();

} // namespace orvn
