// The PDF printer's page drawing where the canvas is in points: each page is
// rendered into a bitmap at the printer's resolution and drawn on the canvas.
#include "printing/jobs/FileWPDF.h"

#include "core/Rounding.h"

namespace orvn {

void TFileWPDF::PrintPage(int32_t number, bool firstOfCall, bool startedHere)
{
    CheckPdfPage(number, *Document);
    const int32_t index = number - 1;
    const TPdfPageSize size = Document->PageSize(index);

    std::optional<std::pair<double, double>> custom;
    if (GetPaperIsCustom()) {
        TCustomPaperSize inches = *CustomPaper;
        inches.ConvertTo(cpuInches);
        custom = std::make_pair(inches.Width * 72.0, inches.Height * 72.0);
    }
    TPdfPlacementInput in = PdfPaperInput(Printer->PaperSize().PaperRect(), custom);
    in.PageWidth = size.Width;
    in.PageHeight = size.Height;
    TakePageOptions(in);
    const TPdfPlacement place = PlacePdfPage(in);
    Rotation = place.Rotation;

    // Rendered before its sheet is begun, so a page that fails leaves no blank sheet.
    const TPixelSize pixels = PdfBitmapSize(size.Width, size.Height, Printer->GetXDPI(), Rotation);
    std::optional<TRect> region;
    if (place.Matched) {
        // Only the printable part, taken at the scale the page is rendered at.
        const double kx = pixels.Width / (PdfTurned(Rotation) ? size.Height : size.Width);
        const double ky = pixels.Height / (PdfTurned(Rotation) ? size.Width : size.Height);
        const TRect& a = place.Target;
        region = TRect{RoundHalfEven(a.Left * kx), RoundHalfEven(a.Top * ky), RoundHalfEven(a.Right * kx),
                       RoundHalfEven(a.Bottom * ky)};
    }
    const TBitmap bitmap = Document->RenderPage(index, pixels.Width, pixels.Height, Rotation, RenderOptions, region);
    const TRect& target = place.Target;

    BeginSheet(place.Orientation, firstOfCall, startedHere);
    Printer->Canvas().StretchDraw(target.Left, target.Top, target.Right, target.Bottom, bitmap);
}

} // namespace orvn
