#include "printing/jobs/FileImage.h"

#include <algorithm>
#include <charconv>

#include "printing/BrillUtilsPrinting.h"
#include "printing/jobs/ImageDocument.h"

namespace orvn {

namespace {

// Keeps folder names out of the tag search: in "/PW=3/a.png" only "a.png" is searched.
std::string BaseName(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The number after the first occurrence of tag; empty when the tag is absent.
std::optional<double> TagNumber(const std::string& name, const char* tag)
{
    const size_t at = name.find(tag);
    if (at == std::string::npos)
        return std::nullopt;
    const size_t start = at + std::char_traits<char>::length(tag);
    size_t end = start;
    bool dot = false;
    // The second dot ends the number, so a file extension does no harm: "PW=4.5.jpg" gives "4.5".
    // A sign is not taken, so "PX=-1" leaves an empty text and raises.
    while (end < name.size() && ((name[end] >= '0' && name[end] <= '9') || (name[end] == '.' && !dot))) {
        dot = dot || name[end] == '.';
        ++end;
    }
    const std::string text = name.substr(start, end - start);
    double value = 0;
    // Does not depend on the locale: the decimal separator is "." everywhere.
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || ptr != text.data() + text.size())
        throw Exception(InvalidFloatText(text));
    return value;
}

} // namespace

std::string InvalidFloatText(const std::string& text)
{
    return "\"" + text + "\" is an invalid float";
}

std::string InvalidIntegerText(const std::string& text)
{
    return "\"" + text + "\" is an invalid integer";
}

TImageTags ReadImageTags(const std::string& name)
{
    TImageTags tags;
    if (const auto width = TagNumber(name, "PW=")) {
        tags.Width = *width;
        // A width without "PH=" leaves the height 0, which later makes PlacedImageRect return
        // nothing.
        tags.Height = TagNumber(name, "PH=").value_or(0);
    }
    // Read even when the image ends up fitted, so a malformed offset raises in that case too.
    tags.Left = TagNumber(name, "PX=").value_or(0);
    tags.Top = TagNumber(name, "PY=").value_or(0);
    const size_t at = name.find("PO=");
    tags.Landscape = at != std::string::npos && at + 3 < name.size() && name[at + 3] == 'L';
    return tags;
}

std::optional<TRect> PlacedImageRect(const TImageTags& tags, int32_t xdpi, int32_t ydpi, int32_t unitsX,
                                     int32_t unitsY)
{
    // The resolutions are divisors below.
    if (xdpi <= 0 || ydpi <= 0)
        return std::nullopt;
    // Inches to printer dots, then dots to canvas units, each rounded.
    const int32_t width = RoundHalfEven(xdpi * tags.Width);
    const int32_t height = RoundHalfEven(ydpi * tags.Height);
    if (width < 1 || height < 1)
        return std::nullopt;
    // At 600 dpi and 72 units, 0.51 inch becomes 306 dots, then 36.72 units, rounded to 37.
    const int32_t left = RoundHalfEven(RoundHalfEven(xdpi * tags.Left) / static_cast<double>(xdpi) * unitsX);
    const int32_t top = RoundHalfEven(RoundHalfEven(ydpi * tags.Top) / static_cast<double>(ydpi) * unitsY);
    const int32_t w = RoundHalfEven(width / static_cast<double>(xdpi) * unitsX);
    const int32_t h = RoundHalfEven(height / static_cast<double>(ydpi) * unitsY);
    // The far edges are the rounded corner plus the rounded size, so an image keeps its size
    // wherever it is placed.
    return TRect{left, top, left + w, top + h};
}

TRect FittedImageRect(int32_t width, int32_t height, double dpiX, double dpiY, int32_t pageWidth,
                      int32_t pageHeight, int32_t unitsX, int32_t unitsY)
{
    // At least one unit each way, so that the scale is defined.
    const double iw = std::max(1, RoundHalfEven(width / dpiX * unitsX));
    const double ih = std::max(1, RoundHalfEven(height / dpiY * unitsY));
    // The smaller ratio keeps the shape and stays on the page. 3000 x 2000 pixels at 300 dpi are
    // 720 x 480 units; on a 595 x 842 page the ratios are 0.826 and 1.754, and the result is 595 x
    // 397.
    const double s = std::min(pageWidth / iw, pageHeight / ih);
    return TRect{0, 0, RoundHalfEven(iw * s), RoundHalfEven(ih * s)};
}

std::unique_ptr<TFileBase> TJobFileImageInfo::GetFile(TPrinter* printer)
{
    return std::make_unique<TFileImage>(FilePath(), printer, this);
}

uint32_t TFileImage::DoPrint()
{
    // Everything that can fail on the file fails before a page is begun.
    const std::string name = BaseName(FileInfo ? FileInfo->FileName : FileName);
    auto image = OpenImageDocument(FileName, BaseName(FileName), TImageKind::Image);
    const TImagePageInfo page = image->PageInfo(0);
    const TImageTags tags = ReadImageTags(name);
    const TBitmap bitmap = image->RenderPage(0, tags.Landscape ? 90 : 0, false);
    const double dpiX = page.DpiX;
    const double dpiY = page.DpiY;
    image.reset();

    const bool startedHere = !Printer->Printing();
    if (startedHere)
        Printer->SetRawMode(false);
    Printer->SetOrientation(poPortrait);
    if (startedHere)
        Printer->BeginDoc();
    try {
        TRect target;
        const int32_t unitsX = Printer->GetCanvasUnitsPerInchX();
        const int32_t unitsY = Printer->GetCanvasUnitsPerInchY();
        if (const auto placed = PlacedImageRect(tags, Printer->GetXDPI(), Printer->GetYDPI(), unitsX, unitsY)) {
            target = *placed;
        } else {
            int32_t pageWidth = Printer->PageWidth();
            int32_t pageHeight = Printer->PageHeight();
            if (GetPaperIsCustom()) {
                TCustomPaperSize inches = *CustomPaper;
                inches.ConvertTo(cpuInches);
                pageWidth = RoundHalfEven(inches.Width * unitsX);
                pageHeight = RoundHalfEven(inches.Height * unitsY);
            }
            target = FittedImageRect(bitmap.Width(), bitmap.Height(), dpiX, dpiY, pageWidth, pageHeight, unitsX,
                                     unitsY);
        }
        Printer->Canvas().StretchDraw(target, bitmap);
    } catch (...) {
        // Nothing of a file that failed is spooled.
        if (startedHere && Printer->Printing())
            Printer->Abort();
        throw;
    }
    return startedHere ? Printer->EndDoc() : 0;
}

uint32_t TFileImage::DoPrint(const TStrings&)
{
    // One image, printed whole whatever pages are asked.
    return DoPrint();
}

} // namespace orvn
