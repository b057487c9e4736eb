// The PDF printer's page drawing on the spooler back end: in printer dots,
// each page drawn by the PDF library straight onto the printer's device
// context (no bitmap is kept).
#include "printing/jobs/FileWPDF.h"

#include "core/Rounding.h"
#include "printing/GdiCanvas.h"

namespace orvn {

void TFileWPDF::PrintPage(int32_t number, bool firstOfCall, bool startedHere)
{
    CheckPdfPage(number, *Document);
    const int32_t index = number - 1;
    const TPdfPageSize size = Document->PageSize(index);
    const int32_t xdpi = Printer->GetXDPI();
    const int32_t ydpi = Printer->GetYDPI();

    TPdfDevicePlacementInput in;
    in.PageWidth = size.Width * xdpi / 72.0;
    in.PageHeight = size.Height * ydpi / 72.0;
    const TPaperRect paper = Printer->PaperSize().PaperRect();
    if (GetPaperIsCustom()) {
        TCustomPaperSize inches = *CustomPaper;
        inches.ConvertTo(cpuInches);
        in.W = xdpi * inches.Width;
        in.H = ydpi * inches.Height;
        in.Work = TRect{paper.WorkRect.Left, paper.WorkRect.Top, RoundHalfEven(in.W), RoundHalfEven(in.H)};
        in.Physical = in.Work;
    } else {
        in.Work = paper.WorkRect;
        in.Physical = paper.PhysicalRect;
        in.W = Printer->PageWidth();
        in.H = Printer->PageHeight();
    }
    in.XDPI = xdpi;
    TakePageOptions(in);
    in.Landscape = Landscape;
    const TPdfDevicePlacement place = PlacePdfPageOnDevice(in);
    Rotation = place.Rotation;
    Landscape = place.Landscape;

    BeginSheet(place.Orientation, firstOfCall, startedHere);
    if (!Printer->Printing()) {
        throw EPrinter("Printer is not printing");
    }
    const TRect& target = place.Target;
    auto* canvas = dynamic_cast<TGdiCanvas*>(&Printer->Canvas());
    if (canvas && canvas->Handle() &&
        Document->DrawPageOnDevice(index, canvas->Handle(), target, Rotation, RenderOptions)) {
        return;
    }
    // A canvas without a device context gets the page as a bitmap of the target's size.
    const int32_t w = target.Right - target.Left;
    const int32_t h = target.Bottom - target.Top;
    if (w <= 0 || h <= 0 || int64_t{w} * h > kMaxPdfPagePixels) {
        throw Exception(kPdfErrorPage);
    }
    const TBitmap bitmap = Document->RenderPage(index, w, h, Rotation, RenderOptions, std::nullopt);
    Printer->Canvas().StretchDraw(target, bitmap);
}

} // namespace orvn
