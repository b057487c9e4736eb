#include "printing/jobs/ClientPrintPrinterParser.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>

#include "core/BrillFileStream.h"
#include "core/BrillUtils.h"
#include "core/ConnectGate.h"
#include "core/Desktop.h"
#include "core/JSONKeys.h"
#include "core/MainThread.h"
#include "devices/Bluetooth.h"
#include "printing/BrillUtilsPrinting.h"
#include "printing/CustomPaperSize.h"
#include "printing/OSPrinters.h"
#include "printing/jobs/ClientPrintJobParser.h"
#include "printing/jobs/PrinterSocket.h"

namespace orvn {

namespace {

using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------- keys of the target JSON

bool InRange(int64_t value, int64_t low, int64_t high)
{
    // Both ends count. Callers test the 64-bit JSON value before narrowing it, so 4294967297 is
    // refused instead of wrapping round to 1.
    return value >= low && value <= high;
}

// ---------------------------------------------------------------- waiting on the main thread

// A pause that keeps the main thread's queue running when taken there, so
// other requests and connections are served meanwhile.
void Pause(int ms)
{
    // GetMainThread may raise; that is taken as having no main thread, and the pause becomes a
    // plain sleep.
    MainThread* main = nullptr;
    try {
        main = &GetMainThread();
    } catch (...) {
        main = nullptr;
    }
    if (main && main->IsMainThread())
        main->WaitFor([] { return false; }, std::chrono::milliseconds(ms));
    else
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Reads [offset, offset + count) of the file into buffer.
void ReadChunk(TStream& file, int64_t offset, uint8_t* buffer, int64_t count)
{
    // The position is set before every read, so a new copy can start over at offset 0 wherever the
    // previous one left the stream.
    file.SetPosition(offset);
    file.ReadBuffer(buffer, count);
}

// The most bytes read and sent in one step for each kind of device. They also cap the buffer, so
// memory use does not grow with the file.
constexpr int64_t kNetworkChunk = 10485760;
constexpr int64_t kSerialChunk = 1024;
constexpr int64_t kBluetoothChunk = 65536;

const char* const kSerialInvalid = "SerialPrinter required parameters were not specified or are invalid";
const char* const kNetworkInvalid = "NetworkPrinter required parameters were not specified.";
const char* const kBluetoothInvalid = "BluetoothPrinter required parameters were not specified.";

} // namespace

// ---------------------------------------------------------------- base

void TClientPrintPrinterParser::CheckCopies() const
{
    // Copies is a public field that can change between files, so each Print tests it again before
    // it touches a printer or device.
    if (Copies < 1 || Copies > kMaxCopies)
        throw Exception("Copies out of range: " + std::to_string(Copies));
}

TTargetPrintResult TClientPrintPrinterParser::PrintFile(TJobFileInfo& info, TPrinter& printer)
{
    TTargetPrintResult result;
    // Set before printing starts; the ids are added later by the callback below, while the file
    // printer runs.
    result.Spooled = true;
    // The file printer takes the callback when it is made: pass the ids on
    // and keep them, then give the information its own callback back.
    struct TRestore {
        // The destructor also runs when GetFile or Print raises. Without it info would keep a
        // callback that refers to the local result after this function has ended.
        TJobFileInfo& Info;
        TGetPrintJobIDEvent Saved;
        ~TRestore() { Info.OnGetPrintJobID = std::move(Saved); }
    } restore{info, info.OnGetPrintJobID};
    // A copy of its own for the lambda, because restore.Saved has to stay intact until it is moved
    // back into info.
    TGetPrintJobIDEvent forward = restore.Saved;
    // Runs once for each id reported. A manual duplex file prints in up to two passes, so JobIds
    // can end up with two entries for one file.
    info.OnGetPrintJobID = [&result, forward](uint32_t id) {
        result.JobIds.push_back(id);
        if (forward)
            forward(id);
    };
    // Must follow the assignment above: TFileBase copies OnGetPrintJobID in its constructor, so a
    // callback set later would never be called.
    std::unique_ptr<TFileBase> fp = info.GetFile(&printer);
    fp->Print();
    return result;
}

void TClientPrintPrinterParser::SelectDefaultPaper(TPrinter& printer)
{
    // The fallback sits in its own try block, so a failure to read or set the default leads to the
    // paper list, and a failure there is dropped as well.
    try {
        printer.PaperSize().SetPaperName(printer.DoGetDefaultPaperName());
    } catch (...) {
        try {
            const TStrings papers = printer.PaperSize().SupportedPapers();
            printer.PaperSize().SetPaperName(papers.empty() ? std::string("A4") : papers.front());
        } catch (...) {
            // The paper stays as it was.
        }
    }
}

void TClientPrintPrinterParser::SelectDefaultTray(TPrinter& printer)
{
    // Without a default of its own the queue picks its tray itself: naming
    // its first tray would override that choice.
    try {
        const std::string tray = printer.DefaultBinName();
        if (!tray.empty())
            printer.SetBinName(tray);
    } catch (...) {
        // The tray stays as the queue has it.
    }
}

// ---------------------------------------------------------------- 0: default printer

TDefaultPrinter::TDefaultPrinter(const TJSONObject&) {}

TTargetPrintResult TDefaultPrinter::Print(TJobFileInfo& info, TPrinter* printer)
{
    if (!printer)
        throw Exception("No printer object for the default printer");
    CheckCopies();
    // Index -1 stands for the system's default printer. It is selected first because the name,
    // paper and tray read below belong to whichever printer is selected.
    printer->SetPrinterIndex(-1);
    Name = printer->PrinterName();
    SelectDefaultPaper(*printer);
    SelectDefaultTray(*printer);
    printer->SetDuplex(doDefault);
    printer->SetCopies(Copies);
    printer->Title = info.FileName;
    return PrintFile(info, *printer);
}

// ---------------------------------------------------------------- 1: installed printer

TInstalledPrinter::TInstalledPrinter(const TJSONObject& json)
{
    Name = JSONTextKey(json, "name");
    const int64_t duplex = JSONInteger64Key(json, "duplex", 0);
    // The range is tested before the cast, so Duplex can hold only a declared option. A missing
    // key reads as 0 and passes.
    if (!InRange(duplex, doDefault, doDuplexShortEdge))
        throw Exception("Invalid values");
    Duplex = static_cast<TDuplexOption>(duplex);
    PaperName = JSONTextKey(json, "paper");
    TrayName = JSONTextKey(json, "tray");
    UseDefaultIfNotExist = JSONBooleanKey(json, "use_default", false);
    AutoDetectRawModeDataType = JSONBooleanKey(json, "auto_detect_raw_mode_data_type", false);
    const int64_t driverModel = JSONInteger64Key(json, "driver_model", 0);
    // A number that does not fit 32 bits becomes 0 instead of raising. Only the value 4 matters
    // later, so 0 leads to the "RAW" data type.
    DriverModel = InRange(driverModel, INT32_MIN, INT32_MAX) ? static_cast<int32_t>(driverModel) : 0;
    MediaType = JSONTextKey(json, "media_type");
}

TTargetPrintResult TInstalledPrinter::Print(TJobFileInfo& info, TPrinter* printer)
{
    if (!printer)
        throw Exception("No printer object for the installed printer");
    CheckCopies();
    // SelectCustomPaper sets this only when the printer takes the paper. Cleared here, a paper
    // left from an earlier print of the same info cannot reach the file printer, which lays pages
    // out by it.
    info.CustomPaper.reset();

    try {
        if (Name == "default")
            printer->SetPrinterIndex(-1);
        else
            printer->SetPrinter(Name);
    } catch (const std::exception& e) {
        // Without the fallback the error goes on with its text, but as a plain Exception whatever
        // its type was.
        if (!UseDefaultIfNotExist)
            throw Exception(e.what());
        printer->SetPrinterIndex(-1);
    }
    // The qualifier matters: a bare Name is the requested name. Overwriting that after a fallback
    // would make the next file ask for the default printer by name instead of trying the requested
    // one again.
    TClientPrintPrinterParser::Name = printer->PrinterName();

    if (!PaperName.empty()) {
        // A paper the printer cannot take leaves its paper as it was.
        try {
            if (IsCustomPaper(PaperName))
                SelectCustomPaper(PaperName, info, *printer);
            else
                printer->PaperSize().SetPaperName(PaperName);
        } catch (...) {
        }
    } else {
        SelectDefaultPaper(*printer);
    }

    // Unlike the paper and the media type, a requested tray is set outside any try block, so an
    // error from SetBinName ends the Print.
    if (!TrayName.empty())
        printer->SetBinName(TrayName);
    else
        SelectDefaultTray(*printer);

    // Best effort: a media type that cannot be set is passed over and the file still prints.
    if (!MediaType.empty()) {
        try {
            printer->SetMediaTypeName(MediaType);
        } catch (...) {
        }
    }

    printer->SetDuplex(Duplex);
    printer->SetCopies(Copies);
    printer->Title = info.DocName.empty() ? info.FileName : info.DocName;
    // Runs after the printer has been chosen, since the driver version may be looked up through
    // the selected printer's name.
    SelectRawModeDataType(*printer);
    return PrintFile(info, *printer);
}

std::string RawModeDataTypeFor(bool autoDetect, int32_t driverModel, const std::function<int32_t()>& driverVersion)
{
    // The two sources are never mixed: with autoDetect on and a driver version of 3 the answer is
    // "RAW", even when driverModel is 4.
    const int32_t model = autoDetect ? driverVersion() : driverModel;
    return model == 4 ? "XPS_PASS" : "RAW";
}

// ---------------------------------------------------------------- 2: parallel port

TParallelPrinter::TParallelPrinter(const TJSONObject& json)
{
    Port = JSONTextKey(json, "port");
    // Only emptiness is tested here; whether the name is a port that can be printed to is settled
    // in Print.
    if (Port.empty())
        throw Exception("ParallelPrinter: Port Name is required");
}

// ---------------------------------------------------------------- 3: serial port

TSerialPrinter::TSerialPrinter(const TJSONObject& json)
{
    SerialPort = JSONTextKey(json, "port");
    // The defaults lie outside the ranges tested below, so a missing key fails the same check as a
    // bad value.
    const int64_t baud = JSONInteger64Key(json, "baud_rate", 0);
    const int64_t dataBits = JSONInteger64Key(json, "data_bits", -1);
    const int64_t flow = JSONInteger64Key(json, "flow_control", -1);
    const int64_t parity = JSONInteger64Key(json, "parity", -1);
    const int64_t stopBits = JSONInteger64Key(json, "stop_bits", -1);
    // The data bits run from db8bits as the low end to db5bits as the high end, so the JSON number
    // is the enumerator's value and not a count of bits.
    if (SerialPort.empty() || !InRange(baud, 1, INT32_MAX) || !InRange(dataBits, db8bits, db5bits) ||
        !InRange(flow, fcNone, fcHardware) || !InRange(parity, pNone, pSpace) || !InRange(stopBits, sbOne, sbTwo))
        throw Exception(kSerialInvalid);
    BaudRate = static_cast<int32_t>(baud);
    DataBits = static_cast<TDataBits>(dataBits);
    FlowControl = static_cast<TFlowControl>(flow);
    Parity = static_cast<TParity>(parity);
    StopBits = static_cast<TStopBits>(stopBits);
}

TTargetPrintResult TSerialPrinter::Print(TJobFileInfo& info, TPrinter*)
{
    Name = SerialPort;
    CheckCopies();
    // Checked before the file is read or the port is opened, so a port that is not listed is never
    // touched.
    if (CheckLocalResourceTrust(SerialPort) != stAllowed)
        throw Exception("Cannot open the serial port `" + SerialPort + "` because it's not in the allow list.");

    std::unique_ptr<TStream> file = info.OpenData();
    const int64_t size = file->GetSize();

    TLazSerial port;
    port.Device = SerialPort;
    port.Parity = Parity;
    port.BaudRate = BaudRate;
    port.DataBits = DataBits;
    port.StopBits = StopBits;
    port.FlowControl = FlowControl;

    // The port may be busy or not plugged in yet: it is tried again and
    // again, the main thread serving other requests between the attempts.
    const auto until = Clock::now() + std::chrono::milliseconds(OpenTimeoutMs);
    // The port is tried before the time is looked at, so at least one attempt is made even with a
    // timeout of 0.
    while (true) {
        try {
            port.Open();
            break;
        } catch (const std::exception&) {
            // A failed attempt is retried.
        }
        const int left = RemainingMs(until);
        if (left == 0)
            throw Exception("Could not open port " + SerialPort + ". Timeout");
        // The pause is at least 1 ms, which prevents a busy loop, and no longer than the time
        // left. With 100 ms left and a pause of 250 ms it waits 100 ms, tries once more, and then
        // times out.
        Pause(std::min(std::max(OpenRetryPauseMs, 1), left));
    }

    // For an empty file the buffer is empty and the inner loop never runs: the port is opened and
    // closed with nothing sent.
    std::vector<uint8_t> buffer(static_cast<size_t>(std::min(size, kSerialChunk)));
    for (int32_t copy = 0; copy < Copies; ++copy) {
        for (int64_t offset = 0; offset < size;) {
            // The last chunk is shorter: a file of 2500 bytes goes out as 1024, 1024 and 452
            // bytes, from offsets 0, 1024 and 2048.
            const int64_t count = std::min(size - offset, kSerialChunk);
            ReadChunk(*file, offset, buffer.data(), count);
            port.WriteBuffer(buffer.data(), static_cast<size_t>(count));
            offset += count;
        }
    }
    port.Close();
    // The default result has Spooled false and no job ids, which tells the caller that the file is
    // already done.
    return {};
}

// ---------------------------------------------------------------- 4: network printer

TNetworkPrinter::TNetworkPrinter(const TJSONObject& json)
{
    IPAddr = JSONTextKey(json, "ip");
    DNSName = JSONTextKey(json, "dns");
    const int64_t port = JSONInteger64Key(json, "port", 0);
    if ((IPAddr.empty() && DNSName.empty()) || !InRange(port, 1, 65535))
        throw Exception(kNetworkInvalid);
    // The host check of the TCP channel: the text checked against the list is
    // the text connected to, with nothing in it that points elsewhere.
    if (!IsBareHost(!IPAddr.empty() ? IPAddr : DNSName))
        throw Exception(kNetworkInvalid);
    Port = static_cast<int32_t>(port);
}

TTargetPrintResult TNetworkPrinter::Print(TJobFileInfo& info, TPrinter*)
{
    const std::string host = !IPAddr.empty() ? IPAddr : DNSName;
    Name = host + ":" + std::to_string(Port);
    CheckCopies();
    if (CheckLocalResourceTrust(Name) != stAllowed)
        throw Exception("Cannot connect to `" + Name + "` because it's not in the allow list.");

    std::unique_ptr<TStream> file = info.OpenData();
    const int64_t size = file->GetSize();

    // The exchange runs beside the main thread, which goes on serving the
    // other connections meanwhile.
    RunAside([&] {
        const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(TotalTimeoutMs, 0));
        TPrinterSocket socket(Name);
        socket.Connect(host, Port, true, ConnectTimeoutMs, LookupTimeoutMs);
        // At most one chunk of the file is held at a time.
        std::vector<uint8_t> buffer(static_cast<size_t>(std::min(size, kNetworkChunk)));
        for (int32_t copy = 0; copy < Copies; ++copy) {
            for (int64_t offset = 0; offset < size;) {
                const int64_t count = std::min(size - offset, kNetworkChunk);
                ReadChunk(*file, offset, buffer.data(), count);
                socket.Send(buffer.data(), static_cast<size_t>(count), SendTimeoutMs, deadline);
                offset += count;
            }
        }
        socket.Finish(ConnectTimeoutMs);
    });
    return {};
}

// ---------------------------------------------------------------- 5: print dialog

TUserSelectedPrinter::TUserSelectedPrinter(const TJSONObject&) {}

TTargetPrintResult TUserSelectedPrinter::Print(TJobFileInfo& info, TPrinter*)
{
    CheckCopies();
    TPrinter& printer = orvn::Printer();
    // This printer object is shared by the whole process, so a raw mode changed while printing
    // would carry over into later jobs.
    const bool rawMode = printer.GetRawMode();
    struct TRestoreRaw {
        TPrinter& Target;
        bool Value;
        ~TRestoreRaw()
        {
            // An exception leaving a destructor during unwinding would end the process, so a
            // failed restore is dropped.
            try {
                if (Target.GetRawMode() != Value)
                    Target.SetRawMode(Value);
            } catch (...) {
            }
        }
    } restore{printer, rawMode};

    TPrintDialogRequest request;
    request.Copies = Copies;
    // Having no current printer is no reason to stop: the dialog then opens without a preselected
    // name.
    try {
        request.PrinterName = printer.PrinterName();
    } catch (...) {
        request.PrinterName.clear();
    }
    // The request carries the user's choice back. Cancelling raises before the printer, copies or
    // title are changed.
    if (!GetDesktop().PrintDialog(request))
        throw EPrinter("User has cancelled the operation.");

    if (!request.PrinterName.empty())
        printer.SetPrinter(request.PrinterName);
    // The dialog's count is brought into range rather than refused: 0 becomes 1.
    const int32_t copies = std::clamp<int32_t>(request.Copies, 1, kMaxCopies);
    printer.SetCopies(copies);
    // Raw data repeats itself by the file's count: the user's choice holds there too.
    info.Copies = copies;
    printer.Title = info.DocName.empty() ? info.FileName : info.DocName;
    Name = printer.PrinterName();
    return PrintFile(info, printer);
}

// ---------------------------------------------------------------- 6: Bluetooth printer

TBluetoothPrinter::TBluetoothPrinter(const TJSONObject& json)
{
    Address = JSONTextKey(json, "address");
    const int64_t channel = JSONInteger64Key(json, "channel", 0);
    // RFCOMM channels are 1..30.
    if (Address.empty() || !InRange(channel, 1, 30))
        throw Exception(kBluetoothInvalid);
    Channel = static_cast<int32_t>(channel);
}

TTargetPrintResult TBluetoothPrinter::Print(TJobFileInfo& info, TPrinter*)
{
    Name = Address;
    CheckCopies();
    if (CheckLocalResourceTrust(Address) != stAllowed)
        throw Exception("Cannot connect to Bluetooth device (" + Address + ") because it's not in the allow list.");

    std::unique_ptr<TStream> file = info.OpenData();
    const int64_t size = file->GetSize();
    // Only the device exchange and the reads within it get the Bluetooth wording; an error from
    // opening the file above keeps its own text.
    try {
        TBTDevice device;
        device.SetAddress(Address);
        device.SetChannel(Channel);
        device.Connect();
        std::vector<uint8_t> buffer(static_cast<size_t>(std::min(size, kBluetoothChunk)));
        for (int32_t copy = 0; copy < Copies; ++copy) {
            for (int64_t offset = 0; offset < size;) {
                const int64_t count = std::min(size - offset, kBluetoothChunk);
                ReadChunk(*file, offset, buffer.data(), count);
                device.SendBytes(buffer.data(), static_cast<size_t>(count));
                offset += count;
            }
        }
        device.Close();
    } catch (const std::exception& e) {
        throw Exception(std::string("Error while printing to bluetooth printer. Details: ") + e.what());
    }
    return {};
}

// ---------------------------------------------------------------- factory

std::shared_ptr<TClientPrintPrinterParser> CreatePrinterTarget(int32_t type, const TJSONObject& json)
{
    // JSON that is not an object is treated as one without keys. Required values then fall to
    // their defaults, such as port 0 for a network printer, and the constructor raises its usual
    // message. It is static so that the reference below stays valid.
    static const TJSONObject empty = TJSONObject::object();
    const TJSONObject& keys = json.is_object() ? json : empty;
    switch (type) {
    case 0:
        return std::make_shared<TDefaultPrinter>(keys);
    case 1:
        return std::make_shared<TInstalledPrinter>(keys);
    case 2:
        return std::make_shared<TParallelPrinter>(keys);
    case 3:
        return std::make_shared<TSerialPrinter>(keys);
    case 4:
        return std::make_shared<TNetworkPrinter>(keys);
    case 5:
        return std::make_shared<TUserSelectedPrinter>(keys);
    case 6:
        return std::make_shared<TBluetoothPrinter>(keys);
    default:
        throw Exception("Invalid printer type");
    }
}

void RegisterPrinterTargets()
{
    SetPrinterTargetFactory(&CreatePrinterTarget);
}

} // namespace orvn
