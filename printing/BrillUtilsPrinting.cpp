#include "printing/BrillUtilsPrinting.h"

#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "core/BrillFileStream.h"
#include "core/BrillUtils.h"
#include "printing/BrillPrinters.h"
#include "printing/OSPrinters.h"

namespace orvn {

namespace {

constexpr size_t kMaxIconBytes = 8u * 1024u * 1024u;

// A key of the request, or absent when missing or not a string.
bool TextKey(const TJSONObject& data, const char* key, std::string& value)
{
    if (!data.is_object()) {
        return false;
    }
    auto it = data.find(key);
    if (it == data.end() || !it->is_string()) {
        return false;
    }
    value = it->get<std::string>();
    return true;
}

// A printer object of its own with the named printer selected; "default"
// (exact) is the system default printer.
std::unique_ptr<TPrinter> SelectPrinter(const std::string& name)
{
    std::unique_ptr<TPrinter> printer = CreatePlatformPrinter();
    if (name == "default") {
        printer->SetPrinterIndex(-1);
    } else {
        printer->SetPrinter(name);
    }
    return printer;
}

// Copies names into an array until a read fails; the names read stay.
TJSONObject NamesOf(const std::function<TStrings()>& read)
{
    TJSONObject names = TJSONObject::array();
    try {
        for (const std::string& name : read()) {
            names.push_back(name);
        }
    } catch (const std::exception&) {
        // A list that cannot be read is given as far as it was read.
    }
    return names;
}

TJSONObject ListOf(const TJSONObject& data, const char* key, const std::function<TStrings(TPrinter&)>& read)
{
    TJSONObject result = TJSONObject::object();
    std::string name;
    if (!TextKey(data, "printer_name", name)) {
        return result;
    }
    std::unique_ptr<TPrinter> printer = SelectPrinter(name);
    result[key] = NamesOf([&] { return read(*printer); });
    return result;
}

std::mutex& RendererMutex()
{
    static std::mutex mutex;
    return mutex;
}

TPrinterIconRenderer& Renderer()
{
    static TPrinterIconRenderer renderer;
    return renderer;
}

uint32_t BigEndian32(const ByteArray& b, size_t at)
{
    return (uint32_t(b[at]) << 24) | (uint32_t(b[at + 1]) << 16) | (uint32_t(b[at + 2]) << 8) | uint32_t(b[at + 3]);
}

// Without a renderer: a PNG that already has the requested size.
ByteArray PassThroughPng(const ByteArray& image, int32_t pixels)
{
    static const uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (image.size() < 24 || !std::equal(signature, signature + 8, image.begin()) ||
        std::string(image.begin() + 12, image.begin() + 16) != "IHDR") {
        return {};
    }
    if (BigEndian32(image, 16) != static_cast<uint32_t>(pixels) || BigEndian32(image, 20) != static_cast<uint32_t>(pixels)) {
        return {};
    }
    return image;
}

// The whole stream, at most kMaxIconBytes; false on a read error or a larger file.
bool ReadAll(THandleStream& file, ByteArray& bytes)
{
    bytes.clear();
    uint8_t buffer[65536];
    try {
        for (;;) {
            const int64_t n = file.Read(buffer, sizeof(buffer));
            if (n <= 0) {
                return true;
            }
            if (bytes.size() + static_cast<size_t>(n) > kMaxIconBytes) {
                return false;
            }
            bytes.insert(bytes.end(), buffer, buffer + n);
        }
    } catch (const std::exception&) {
        return false;
    }
}

// An icon that the spooler serves, read from its own server.
bool FetchSpoolerIcon(const std::string& uri, ByteArray& bytes)
{
    int fd = OpenSpoolerIcon(uri);
    if (fd < 0) {
        return false;
    }
    THandleStream file(fd);
    return ReadAll(file, bytes) && !bytes.empty();
}

bool ReadIconFile(const std::string& path, ByteArray& bytes)
{
    std::unique_ptr<THandleStream> file;
    try {
        file = THandleStream::OpenRead(path);
    } catch (const std::exception&) {
        return false;
    }
    return file->IsRegularFile() && ReadAll(*file, bytes) && !bytes.empty();
}

} // namespace

std::string GetDefaultPaperName(const TJSONObject& data)
{
    std::string name;
    if (!TextKey(data, "printer_name", name)) {
        return {};
    }
    std::unique_ptr<TPrinter> printer = SelectPrinter(name);
    return printer->DoGetDefaultPaperName();
}

std::string GetDefaultTrayName(const TJSONObject& data)
{
    std::string name;
    if (!TextKey(data, "printer_name", name)) {
        return {};
    }
    std::unique_ptr<TPrinter> printer = SelectPrinter(name);
    return printer->DefaultBinName();
}

TJSONObject GetPaperInfo(const TJSONObject& data)
{
    TJSONObject result = TJSONObject::object();
    std::string printerName;
    std::string paperName;
    if (!TextKey(data, "printer_name", printerName) || !TextKey(data, "paper_name", paperName)) {
        return result;
    }
    std::unique_ptr<TPrinter> printer = SelectPrinter(printerName);
    TPaperSize& papers = printer->PaperSize();
    papers.SetPaperName(paperName);
    const int32_t dpi = printer->GetXDPI();
    const int32_t width = papers.PhysPaperWidth();
    const int32_t height = papers.PhysPaperHeight();
    const TRect work = papers.PaperRect().WorkRect;
    // The paper geometry is in points; pages get printer dots at the
    // horizontal resolution, on both axes.
    auto dots = [dpi](int32_t points) { return RoundHalfEven(static_cast<double>(points) * dpi / 72.0); };
    result["dpi"] = dpi;
    result["width"] = dots(width);
    result["height"] = dots(height);
    TJSONObject area = TJSONObject::object();
    area["left"] = dots(work.Left);
    area["top"] = dots(work.Top);
    area["right"] = dots(work.Right);
    area["bottom"] = dots(work.Bottom);
    result["printableArea"] = std::move(area);
    return result;
}

TJSONObject GetPapers(const TJSONObject& data)
{
    return ListOf(data, "papers", [](TPrinter& printer) { return printer.PaperSize().SupportedPapers(); });
}

TJSONObject GetTrays(const TJSONObject& data)
{
    return ListOf(data, "trays", [](TPrinter& printer) { return printer.Bins(); });
}

TJSONObject GetMediaTypes(const TJSONObject& data)
{
    return ListOf(data, "mediaTypes", [](TPrinter& printer) { return printer.MediaTypes(); });
}

void PrinterDeleteJobs(const TJSONObject& data)
{
    std::string name;
    if (!TextKey(data, "printer_name", name)) {
        return;
    }
    detail::CancelPrinterJobs(*SelectPrinter(name));
}

std::string PrinterIconPath(TPrinter& printer)
{
    try {
        return printer.GetIconPath();
    } catch (const std::exception&) {
        // No icon.
    }
    return {};
}

int32_t PrinterIconPixels(int32_t sizeIndex)
{
    switch (sizeIndex) {
    case 0:
        return 32;
    case 1:
        return 16;
    case 2:
        return 32;
    case 3:
        return 48;
    default:
        return sizeIndex >= 4 ? 256 : 0;
    }
}

void SetPrinterIconRenderer(TPrinterIconRenderer renderer)
{
    std::lock_guard<std::mutex> guard(RendererMutex());
    Renderer() = std::move(renderer);
}

std::string GetPrinterIcon(const std::string& path, int32_t sizeIndex)
{
    const int32_t pixels = PrinterIconPixels(sizeIndex);
    if (path.empty() || pixels <= 0) {
        return {};
    }
    try {
        ByteArray image;
        bool served = path.rfind("http://", 0) == 0 || path.rfind("https://", 0) == 0;
        if (!(served ? FetchSpoolerIcon(path, image) : ReadIconFile(path, image))) {
            return {};
        }
        TPrinterIconRenderer renderer;
        {
            std::lock_guard<std::mutex> guard(RendererMutex());
            renderer = Renderer();
        }
        ByteArray png = renderer ? renderer(image, pixels) : PassThroughPng(image, pixels);
        return png.empty() ? std::string() : Base64Encode(png);
    } catch (const std::exception&) {
        return {};
    }
}


} // namespace orvn
