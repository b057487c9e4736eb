// The printer target of a print job: where its files go. Seven kinds, by the
// target JSON's "type":
//   0 the default printer        4 a network printer (raw TCP to host:port)
//   1 an installed printer       5 the printer the user picks in the print dialog
//   2 a parallel port            6 a Bluetooth printer (RFCOMM)
//   3 a serial port
// The spooler targets (0, 1, 5) prepare a printer object and hand the file to
// its file printer; the device targets (2, 3, 4, 6) send the file's bytes to
// the device themselves, once per copy, and open and close the device within
// one Print. Network, serial and Bluetooth devices must be on the allow list
// (an exact entry: "host:port", the port path, the device address).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/BrillTypes.h"
#include "devices/LazSerial.h"
#include "printing/BrillPrinters.h"
#include "printing/jobs/FileBase.h"

namespace orvn {

// What one Print did.
struct TTargetPrintResult {
    // True for the spooler targets: the spooler's job ids came through the
    // file's OnGetPrintJobID (and are in JobIds) and the job ends when the
    // spooler says so. False for the device targets: there is no spooler
    // job, and the file is printed when Print returns.
    bool Spooled = false;
    std::vector<uint32_t> JobIds;
};

class TClientPrintPrinterParser {
public:
    virtual ~TClientPrintPrinterParser() = default;
    TClientPrintPrinterParser(const TClientPrintPrinterParser&) = delete;
    TClientPrintPrinterParser& operator=(const TClientPrintPrinterParser&) = delete;

    // Prints the file of info with Copies copies. printer is the fresh
    // printer object of this file (the spooler targets need it; the device
    // targets and the dialog target do not use it). Raises with the text the
    // file's cancellation reports.
    virtual TTargetPrintResult Print(TJobFileInfo& info, TPrinter* printer) = 0;
    // True for the kinds whose files go to the spooler.
    virtual bool SpoolsJobs() const = 0;

    // The printer or device the last file went to (empty before the first Print).
    std::string Name;
    // Copies of the current file, set by the job handler before each Print;
    // 1 to kMaxCopies.
    int32_t Copies = 1;

protected:
    TClientPrintPrinterParser() = default;
    // Raises unless Copies is 1 to kMaxCopies.
    void CheckCopies() const;
    // Hands the file to its file printer and collects the job ids.
    TTargetPrintResult PrintFile(TJobFileInfo& info, TPrinter& printer);
    // The printer's default paper, else its first paper, else "A4"; failures are ignored.
    static void SelectDefaultPaper(TPrinter& printer);
    // The queue's own default tray; nothing is forced when it has none.
    static void SelectDefaultTray(TPrinter& printer);
};

// "type" 0.
class TDefaultPrinter : public TClientPrintPrinterParser {
public:
    explicit TDefaultPrinter(const TJSONObject& json);
    TTargetPrintResult Print(TJobFileInfo& info, TPrinter* printer) override;
    bool SpoolsJobs() const override { return true; }
};

// "type" 1. The requested name is this class's Name; the printer actually
// used is the base's Name.
class TInstalledPrinter : public TClientPrintPrinterParser {
public:
    // Raises "Invalid values" for a "duplex" outside 0..3.
    explicit TInstalledPrinter(const TJSONObject& json);
    TTargetPrintResult Print(TJobFileInfo& info, TPrinter* printer) override;
    bool SpoolsJobs() const override { return true; }

    // "name": "default" (exact) is the system's default printer; empty keeps
    // the printer object's own selection.
    std::string Name;
    std::string TrayName;
    std::string PaperName;
    bool UseDefaultIfNotExist = false;
    TDuplexOption Duplex = doDefault;
    bool AutoDetectRawModeDataType = false;
    int32_t DriverModel = 0;
    std::string MediaType;

private:
    // The platform's steps: a custom paper the printer takes (info's
    // CustomPaper is set, in inches, when it was), and the spooler data type
    // of raw documents.
    void SelectCustomPaper(const std::string& paperName, TJobFileInfo& info, TPrinter& printer);
    void SelectRawModeDataType(TPrinter& printer);
};

// The spooler data type of raw documents: "XPS_PASS" for a version-4 driver,
// "RAW" otherwise. With autoDetect the version is driverVersion()'s answer
// (asked only then), else driverModel.
std::string RawModeDataTypeFor(bool autoDetect, int32_t driverModel, const std::function<int32_t()>& driverVersion);

// "type" 2. On Windows the file's bytes go to the port LPT1..LPT9 or
// COM1..COM99 (a COM port only when the allow list names it, as for the
// serial target); elsewhere Print raises.
class TParallelPrinter : public TClientPrintPrinterParser {
public:
    // Raises "ParallelPrinter: Port Name is required" for an empty "port".
    explicit TParallelPrinter(const TJSONObject& json);
    TTargetPrintResult Print(TJobFileInfo& info, TPrinter* printer) override;
    bool SpoolsJobs() const override { return false; }

    std::string Port;
};

// "type" 3.
class TSerialPrinter : public TClientPrintPrinterParser {
public:
    // Raises "SerialPrinter required parameters were not specified or are
    // invalid" for an empty "port", a "baud_rate" that is not positive, or a
    // frame or flow setting missing or out of its range.
    explicit TSerialPrinter(const TJSONObject& json);
    TTargetPrintResult Print(TJobFileInfo& info, TPrinter* printer) override;
    bool SpoolsJobs() const override { return false; }

    std::string SerialPort;
    int32_t BaudRate = 0;
    TDataBits DataBits = db8bits;
    TFlowControl FlowControl = fcNone;
    TParity Parity = pNone;
    TStopBits StopBits = sbOne;
    // How long the port is tried before "Could not open port <port>. Timeout".
    // The attempts pause while the main thread's queue keeps running.
    int32_t OpenTimeoutMs = 180000;
    int32_t OpenRetryPauseMs = 250;
};

// "type" 4.
class TNetworkPrinter : public TClientPrintPrinterParser {
public:
    // Raises "NetworkPrinter required parameters were not specified." when
    // "ip" and "dns" are both empty or "port" is not 1..65535.
    explicit TNetworkPrinter(const TJSONObject& json);
    TTargetPrintResult Print(TJobFileInfo& info, TPrinter* printer) override;
    bool SpoolsJobs() const override { return false; }

    std::string DNSName;
    std::string IPAddr;
    int32_t Port = 0;
    int32_t ConnectTimeoutMs = 1500;
    // The longest a send may wait for the printer to take more data.
    int32_t SendTimeoutMs = 30000;
    // The longest the name lookup may take, and the whole exchange.
    int32_t LookupTimeoutMs = 10000;
    int32_t TotalTimeoutMs = 600000;
};

// "type" 5.
class TUserSelectedPrinter : public TClientPrintPrinterParser {
public:
    explicit TUserSelectedPrinter(const TJSONObject& json);
    // Prints on the process-wide printer object (Printer()) after the user
    // picked its printer and copies in the desktop's print dialog; raises
    // EPrinter "User has cancelled the operation." when the dialog is not
    // accepted. The printer's raw mode is restored afterwards.
    TTargetPrintResult Print(TJobFileInfo& info, TPrinter* printer) override;
    bool SpoolsJobs() const override { return true; }
};

// "type" 6.
class TBluetoothPrinter : public TClientPrintPrinterParser {
public:
    // Raises "BluetoothPrinter required parameters were not specified." for an
    // empty "address" or a "channel" outside 1..30.
    explicit TBluetoothPrinter(const TJSONObject& json);
    TTargetPrintResult Print(TJobFileInfo& info, TPrinter* printer) override;
    bool SpoolsJobs() const override { return false; }

    std::string Address;
    int32_t Channel = 0;
};

// The target of "type" 0..6 from the target JSON; raises the target's check
// messages (and "Invalid printer type" for any other type).
std::shared_ptr<TClientPrintPrinterParser> CreatePrinterTarget(int32_t type, const TJSONObject& json);
// Makes the job reader build its targets with CreatePrinterTarget (once, at start-up).
void RegisterPrinterTargets();

} // namespace orvn
