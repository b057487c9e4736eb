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
#include "printing/BrillUtilsPrinting.h"
#include "printing/BrillUtilsPrinting_win.h"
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
    const std::string name = AsciiUpper(port);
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

std::string CouldNotPrint(const std::string& port)
{
    return "Could not print to port \"" + CutUTF8(port, 64) + "\"";
}

} // namespace

void TInstalledPrinter::SelectCustomPaper(const std::string& paperName, TJobFileInfo& info, TPrinter& printer)
{
    auto* spooler = dynamic_cast<TWinPrinter*>(&printer);
    // The driver's number of its custom paper: the user-defined paper or 32767.
    const int32_t paperId = PrinterSupportsCustomPaper(printer);
    if (!spooler || paperId <= 0 || paperId > INT16_MAX)
        return;
    TCustomPaperSize size(paperName);
    size.ConvertTo(cpuMillimeters);
    // The device settings keep the paper in tenths of a millimetre, in 16 bits.
    const int32_t width = RoundHalfEven(size.Width * 10);
    const int32_t length = RoundHalfEven(size.Height * 10);
    if (width <= 0 || length <= 0 || width > INT16_MAX || length > INT16_MAX)
        return;
    if (!spooler->SetCustomPaper(static_cast<int16_t>(paperId), static_cast<int16_t>(width),
                                 static_cast<int16_t>(length)))
        return;
    // The file printers lay their pages out in inches.
    size.ConvertTo(cpuInches);
    info.CustomPaper = size;
}

void TInstalledPrinter::SelectRawModeDataType(TPrinter& printer)
{
    printer.RawModeDataType = RawModeDataTypeFor(AutoDetectRawModeDataType, DriverModel, [&printer] {
        return GetPrinterDriverVersion(GetPrinterDriverName(printer.PrinterName()));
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
