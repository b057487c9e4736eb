/*
 * Prints the chosen pages of a TIFF by turning each into a bitmap and stretching it onto the
 * printer's canvas. The constructor opens the document once, and page counting and drawing then
 * read from it. For each page, its pixels and resolution give a size in canvas units, the layout
 * function turns that into an angle and a rectangle, and the page is rendered at that angle. The
 * print loop can start a print job itself or add its pages to one already running.
 */
#include "printing/jobs/FileWTIF.h"

#include <algorithm>
#include <charconv>

#include "printing/BrillUtilsPrinting.h"
#include "printing/jobs/FileImage.h"

namespace orvn {

namespace {

// The whole text must be one decimal number: "12" gives 12, while "12a", an empty text or a value
// too big for 32 bits raises the exception.
int32_t PageNumber(const std::string& text)
{
    int32_t value = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || ptr != text.data() + text.size())
        throw Exception(InvalidIntegerText(text));
    return value;
}

} // namespace

// The file printer keeps a plain pointer to this information and reads it for each page, so the
// information must outlive it.
std::unique_ptr<TFileBase> TJobFileTIFInfo::GetFile(TPrinter* printer)
{
    return std::make_unique<TFileWTIF>(FilePath(), printer, this);
}

TTifPagePlacement TifPageLayout(int32_t pageWidth, int32_t pageHeight, double paperWidth, double paperHeight,
                                const TJobFileTIFInfo& info)
{
    TTifPagePlacement placement;
    // The library turns counter-clockwise: rotation 1 is a quarter turn clockwise.
    static const int32_t angles[] = {0, 270, 180, 90};
    placement.Angle = angles[std::clamp(info.Rotation, 0, 3)];
    double a = pageWidth;
    double b = pageHeight;
    if (info.AutoRotate && info.Rotation == 0) {
        const bool landscape = pageHeight < pageWidth;
        placement.Angle = landscape ? 90 : 0;
        if (landscape)
            std::swap(a, b);
    } else if (info.Rotation == 1 || info.Rotation == 3) {
        std::swap(a, b);
    }
    // At least one unit a side, so the fit below never divides by zero.
    a = std::max(1.0, a);
    b = std::max(1.0, b);

    int32_t w = 0;
    int32_t h = 0;
    int32_t x = 0;
    int32_t y = 0;
    if (info.Sizing == 1) {
        // The smaller ratio keeps the shape and fits both sides: a 300 x 400 page on 600 x 1000
        // paper gets 2, not 2.5, becoming 600 x 800 with y at 100.
        const double s = std::min(paperWidth / a, paperHeight / b);
        w = RoundHalfEven(a * s);
        h = RoundHalfEven(b * s);
        x = RoundHalfEven((paperWidth - w) * 0.5);
        y = RoundHalfEven((paperHeight - h) * 0.5);
    } else {
        w = static_cast<int32_t>(a);
        h = static_cast<int32_t>(b);
        if (info.AutoCenter) {
            // A page wider than the paper gets a negative x, so it overhangs both sides equally.
            x = RoundHalfEven((paperWidth - w) * 0.5);
            y = RoundHalfEven((paperHeight - h) * 0.5);
        }
    }
    placement.Rect = TRect{x, y, x + w, y + h};
    return placement;
}

// The cast leaves TifInfo null for information of another type, and drawing then uses defaults.
TFileWTIF::TFileWTIF(std::string fileName, TPrinter* printer, TJobFileInfo* info)
    : TFileBase(std::move(fileName), printer, info), TifInfo(dynamic_cast<TJobFileTIFInfo*>(info))
{
    Pages = OpenImageDocument(FileName, FileName, TImageKind::Tiff);
}

double TFileWTIF::TifPageWidth(const TImagePageInfo& page)
{
    return page.Width * static_cast<double>(Printer->GetCanvasUnitsPerInchX()) / page.DpiX;
}

double TFileWTIF::TifPageHeight(const TImagePageInfo& page)
{
    return page.Height * static_cast<double>(Printer->GetCanvasUnitsPerInchY()) / page.DpiY;
}

void TFileWTIF::DrawPage(int32_t number)
{
    static const TJobFileTIFInfo defaults;
    const TJobFileTIFInfo& info = TifInfo ? *TifInfo : defaults;
    const TImagePageInfo page = Pages->PageInfo(number - 1);
    double paperWidth = 0;
    double paperHeight = 0;
    if (GetPaperIsCustom()) {
        TCustomPaperSize inches = *CustomPaper;
        inches.ConvertTo(cpuInches);
        paperWidth = inches.Width * Printer->GetCanvasUnitsPerInchX();
        paperHeight = inches.Height * Printer->GetCanvasUnitsPerInchY();
    } else {
        const TRect work = Printer->PaperSize().PaperRect().WorkRect;
        // Half of this sum is the middle of the work rectangle, so centring lands there: edges 18
        // and 594 give 612, centred on 306.
        paperWidth = work.Left + work.Right;
        paperHeight = work.Top + work.Bottom;
    }
    const TTifPagePlacement placement = TifPageLayout(RoundHalfEven(TifPageWidth(page)),
                                                      RoundHalfEven(TifPageHeight(page)), paperWidth, paperHeight, info);
    // One page's pixels at a time: the canvas has taken them when the draw returns.
    const TBitmap bitmap = Pages->RenderPage(number - 1, placement.Angle, info.Grayscale);
    Printer->Canvas().StretchDraw(placement.Rect, bitmap);
}

uint32_t TFileWTIF::DoPrint(const TStrings& pages)
{
    const bool startedHere = !Printer->Printing();
    if (startedHere) {
        Printer->SetRawMode(false);
        Printer->BeginDoc();
    }
    try {
        for (size_t i = 0; i < pages.size(); ++i) {
            DrawPage(PageNumber(pages[i]));
            // A new page only between two pages, so no blank sheet follows the last.
            if (i + 1 < pages.size()) {
                YieldBetweenPages();
                Printer->NewPage();
            }
        }
    } catch (...) {
        // Nothing of a file that failed is spooled.
        if (startedHere && Printer->Printing())
            Printer->Abort();
        throw;
    }
    // The job belongs to whoever began it, who also ends it.
    if (!startedHere)
        return 0;
    if (pages.empty()) {
        Printer->Abort();
        return 0;
    }
    return Printer->EndDoc();
}

} // namespace orvn
