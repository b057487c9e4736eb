// The printer targets' steps that differ on Windows: custom papers in tenths
// of a millimetre on the printer's device settings, the spooler data type of
// raw documents, and the file written straight to a port.
#include "printing/jobs/ClientPrintPrinterParser.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "core/BrillUtils.h"
#include "core/Rounding.h"
#include "core/WinText.h"
#include "core/WmiQuery.h"
#include "printing/CustomPaperSize.h"
#include "printing/WinPrinter.h"

namespace orvn {

namespace {

constexpr int64_t kPortChunk = 1024;

// "LPT1".."LPT9" or "COM1".."COM99" in upper case, any letter case accepted;
// "" for anything else (a path, a UNC name, a device of another kind).
std::string PortDeviceName(const std::string& port)
{
    if (port.size() < 4 || port.size() > 5)
        return {};
    std::string name = port;
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    const std::string kind = name.substr(0, 3);
    const std::string number = name.substr(3);
    if (!std::all_of(number.begin(), number.end(), [](unsigned char c) { return c >= '0' && c <= '9'; }) ||
        number[0] == '0')
        return {};
    if (kind == "LPT" && number.size() == 1)
        return name;
    if (kind == "COM")
        return name;
    return {};
}

// The Win32_Printer driver name of the printer; "" unless exactly one row.
std::string DriverNameOf(const std::string& printerName)
{
    if (printerName.empty())
        return {};
    const TWmiRows rows =
        WmiQuery("Win32_Printer", {"DriverName"}, "Caption = \"" + EscapeWQL(printerName) + "\"", "", false);
    return rows.size() == 1 ? WmiValue(rows[0], "DriverName") : std::string();
}

// The driver's version from Win32_PrinterDriver, whose names read
// "<driver>,<version>,<environment>"; 3 when WMI does not list it.
int32_t DriverVersionOf(const std::string& driverName)
{
    if (driverName.empty())
        return 3;
    const TWmiRows rows =
        WmiQuery("Win32_PrinterDriver", {"Name"}, "Name LIKE \"" + EscapeWQL(driverName) + "%\"", "", false);
    for (const TWmiRow& row : rows) {
        const std::string name = WmiValue(row, "Name");
        const std::string prefix = driverName + ",";
        if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0) {
            const char digit = name[prefix.size()];
            return digit >= '0' && digit <= '9' ? digit - '0' : 3;
        }
    }
    return 3;
}

std::string CouldNotPrint(const std::string& port)
{
    return "Could not print to port \"" + CutUTF8(port, 64) + "\"";
}

} // namespace

void TInstalledPrinter::SelectCustomPaper(const std::string& paperName, TJobFileInfo& info, TPrinter& printer)
{
    auto* spooler = dynamic_cast<TWinPrinter*>(&printer);
    if (!spooler)
        return;
    // The driver lists a custom paper as the user-defined paper (256) or 32767.
    const std::vector<uint16_t>& papers = spooler->PaperNumbers();
    const auto custom = std::find_if(papers.begin(), papers.end(), [](uint16_t n) { return n == 256 || n == 32767; });
    if (custom == papers.end())
        return;
    const auto paperId = static_cast<int16_t>(*custom);
    TCustomPaperSize size(paperName);
    size.ConvertTo(cpuMillimeters);
    // The device settings keep the paper in tenths of a millimetre, in 16 bits.
    const int32_t width = RoundHalfEven(size.Width * 10);
    const int32_t length = RoundHalfEven(size.Height * 10);
    if (width <= 0 || length <= 0 || width > INT16_MAX || length > INT16_MAX)
        return;
    if (!spooler->SetCustomPaper(paperId, static_cast<int16_t>(width),
                                 static_cast<int16_t>(length)))
        return;
    // The file printers lay their pages out in inches.
    size.ConvertTo(cpuInches);
    info.CustomPaper = size;
}

void TInstalledPrinter::SelectRawModeDataType(TPrinter& printer)
{
    printer.RawModeDataType = RawModeDataTypeFor(AutoDetectRawModeDataType, DriverModel, [&printer] {
        return DriverVersionOf(DriverNameOf(printer.PrinterName()));
    });
}

TTargetPrintResult TParallelPrinter::Print(TJobFileInfo& info, TPrinter*)
{
    Name = Port;
    CheckCopies();
    const std::string device = PortDeviceName(Port);
    if (device.empty())
        throw Exception(CouldNotPrint(Port) + ": only the ports LPT1 to LPT9 and COM1 to COM99 can be printed to.");
    // A COM port is the serial target's resource and needs the same trust.
    if (device.compare(0, 3, "COM") == 0 && CheckLocalResourceTrust(device) != stAllowed)
        throw Exception("Cannot open the serial port `" + device + "` because it's not in the allow list.");

    std::unique_ptr<TStream> file = info.OpenData();
    const int64_t size = file->GetSize();

    // The device namespace only: never a file of that name in some folder.
    const std::wstring path = L"\\\\.\\" + Utf8ToWide(device);
    HANDLE port = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (port == INVALID_HANDLE_VALUE)
        throw Exception(CouldNotPrint(Port));
    struct TClose {
        HANDLE Handle;
        ~TClose() { ::CloseHandle(Handle); }
    } close{port};

    std::vector<uint8_t> buffer(static_cast<size_t>(std::min(size, kPortChunk)));
    for (int32_t copy = 0; copy < Copies; ++copy) {
        for (int64_t offset = 0; offset < size;) {
            const int64_t count = std::min(size - offset, kPortChunk);
            file->SetPosition(offset);
            file->ReadBuffer(buffer.data(), count);
            // A device may take part of a buffer: the rest follows until all is out.
            for (int64_t done = 0; done < count;) {
                DWORD wrote = 0;
                if (!::WriteFile(port, buffer.data() + done, static_cast<DWORD>(count - done), &wrote, nullptr) ||
                    wrote == 0)
                    throw Exception(CouldNotPrint(Port) + ": " + Win32ErrorText(::GetLastError()));
                done += wrote;
            }
            offset += count;
        }
    }
    return {};
}

} // namespace orvn
