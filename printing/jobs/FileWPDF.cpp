#include "printing/jobs/FileWPDF.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "core/Rounding.h"

namespace orvn {

namespace {

bool Near(int32_t a, int32_t b)
{
    return std::abs(static_cast<int64_t>(a) - b) <= 2;
}

// A pw x ph page as large as it fits into W x H, turned or not, centred.
TRect FitCentred(double pw, double ph, double W, double H, bool turned)
{
    const double s = turned ? std::min(W / ph, H / pw) : std::min(W / pw, H / ph);
    const int32_t w = RoundHalfEven((turned ? ph : pw) * s);
    const int32_t h = RoundHalfEven((turned ? pw : ph) * s);
    const int32_t x = RoundHalfEven((W - w) * 0.5);
    const int32_t y = RoundHalfEven((H - h) * 0.5);
    return TRect{x, y, x + w, y + h};
}

// Own size with automatic rotation: the page turned to the paper's shape, and
// the printer orientation of that shape. A landscape page on landscape paper
// is drawn upright.
void TurnToPaper(bool landscapePage, double W, double H, int32_t& rotation,
                 std::optional<TPrinterOrientation>& orientation)
{
    if (!landscapePage) {
        rotation = W < H ? 0 : 3;
        orientation = W < H ? poPortrait : poLandscape;
    } else {
        rotation = W > H ? 0 : 3;
        orientation = W > H ? poLandscape : poPortrait;
    }
}

// "scale" percent of w x h about the middle of the place at (x, y).
TRect Scaled(int32_t x, int32_t y, int32_t w, int32_t h, int32_t scale)
{
    if (scale != 100) {
        const double sw = scale / 100.0 * w;
        const double sh = scale / 100.0 * h;
        x += RoundHalfEven((w - sw) * 0.5);
        y += RoundHalfEven((h - sh) * 0.5);
        w = RoundHalfEven(sw);
        h = RoundHalfEven(sh);
    }
    return TRect{x, y, RoundHalfEven(static_cast<double>(x) + w), RoundHalfEven(static_cast<double>(y) + h)};
}

} // namespace

bool PdfTurned(int32_t quarterTurns)
{
    return quarterTurns == 1 || quarterTurns == 3;
}

void CheckPdfPage(int32_t number, TPdfRenderer& document)
{
    if (number < 1 || number > document.PageCount()) {
        throw Exception(kPdfErrorPage);
    }
    // Pages are at most 200 inches a side (the format's own limit is 14400 points).
    constexpr double kMaxPagePoints = 14400 * 4;
    const TPdfPageSize size = document.PageSize(number - 1);
    if (!(size.Width > 0) || !(size.Height > 0) || size.Width > kMaxPagePoints || size.Height > kMaxPagePoints) {
        throw Exception(kPdfErrorPage);
    }
}

std::unique_ptr<TFileBase> TJobFilePDFInfo::GetFile(TPrinter* printer)
{
    return std::make_unique<TFileWPDF>(FilePath(), printer, this);
}

TPdfPlacementInput PdfPaperInput(const TPaperRect& paper, std::optional<std::pair<double, double>> customPoints)
{
    TPdfPlacementInput in;
    if (customPoints) {
        const TRect all{0, 0, RoundHalfEven(customPoints->first), RoundHalfEven(customPoints->second)};
        in.Work = all;
        in.Physical = all;
    } else {
        in.Work = paper.WorkRect;
        in.Physical = paper.PhysicalRect;
    }
    return in;
}

TPdfPlacement PlacePdfPage(const TPdfPlacementInput& in)
{
    const double pw = in.PageWidth;
    const double ph = in.PageHeight;
    const TRect& a = in.Work;
    TPdfPlacement out;
    out.Rotation = in.Rotation;
    // The reach of the paper: the printable area's far edges from the sheet corner.
    double W = static_cast<double>(a.Left) + a.Right;
    double H = static_cast<double>(a.Top) + a.Bottom;
    const bool landscapePage = pw > ph;
    int32_t w = 0;
    int32_t h = 0;
    int32_t x = 0;
    int32_t y = 0;

    if (in.Sizing == 1) {
        W -= a.Left;
        H -= a.Top;
        if (in.AutoRotate) {
            out.Rotation = landscapePage ? 3 : 0;
        }
        out.Target = FitCentred(pw, ph, W, H, PdfTurned(out.Rotation));
        return out;
    }

    if (in.AutoRotate) {
        TurnToPaper(landscapePage, W, H, out.Rotation, out.Orientation);
    }
    if (PdfTurned(out.Rotation)) {
        w = RoundHalfEven(ph);
        h = RoundHalfEven(pw);
    } else {
        w = RoundHalfEven(pw);
        h = RoundHalfEven(ph);
    }

    // The page as drawn is the sheet's size: it keeps its place, and only the
    // part the printer can print is drawn there.
    const TRect& b = in.Physical;
    if (Near(w, b.Right - b.Left) && Near(h, b.Bottom - b.Top)) {
        out.Matched = true;
        out.Target = a;
        return out;
    }

    if (in.AutoCenter && in.AutoCenterH) {
        x += RoundHalfEven((W - w) * 0.5);
    }
    if (in.AutoCenter && in.AutoCenterV) {
        y += RoundHalfEven((H - h) * 0.5);
    }
    if (PdfTurned(out.Rotation)) {
        w -= a.Top;
        h -= a.Left;
    } else {
        w -= a.Left;
        h -= a.Top;
    }
    out.Target = Scaled(x, y, w, h, in.Scale);
    return out;
}

TPdfDevicePlacement PlacePdfPageOnDevice(const TPdfDevicePlacementInput& in)
{
    const double pw = in.PageWidth;
    const double ph = in.PageHeight;
    const double W = in.W;
    const double H = in.H;
    TPdfDevicePlacement out;
    out.Rotation = in.Rotation;
    out.Landscape = in.AutoRotate ? pw > ph : in.Landscape;
    const bool landscape = out.Landscape;
    int32_t w = 0;
    int32_t h = 0;
    int32_t x = 0;
    int32_t y = 0;
    if (in.Sizing == 1) {
        if (in.AutoRotate)
            out.Rotation = landscape ? 3 : 0;
        out.Target = FitCentred(pw, ph, W, H, PdfTurned(out.Rotation));
        return out;
    }

    // Upright on landscape paper: turning it into a box of its own unturned
    // size would squash it.
    if (in.AutoRotate)
        TurnToPaper(landscape, W, H, out.Rotation, out.Orientation);
    if (PdfTurned(out.Rotation)) {
        w = RoundHalfEven(ph);
        h = RoundHalfEven(pw);
    } else {
        w = RoundHalfEven(pw);
        h = RoundHalfEven(ph);
    }
    // The page matches the sheet within 3 mm, upright or turned.
    const int64_t tol = RoundHalfEven(in.XDPI * 3 / 25.4);
    const int64_t pageW = RoundHalfEven(pw);
    const int64_t pageH = RoundHalfEven(ph);
    const int64_t sheetW = static_cast<int64_t>(in.Physical.Right) - in.Physical.Left;
    const int64_t sheetH = static_cast<int64_t>(in.Physical.Bottom) - in.Physical.Top;
    const bool matched = (std::abs(pageW - sheetW) <= tol && std::abs(pageH - sheetH) <= tol) ||
                         (std::abs(pageW - sheetH) <= tol && std::abs(pageH - sheetW) <= tol);
    if (matched) {
        // At the sheet's corner: the printable area's corner is the origin.
        x = -in.Work.Left;
        y = -in.Work.Top;
    } else {
        if (in.AutoCenter && in.AutoCenterH)
            x += RoundHalfEven((W - w) * 0.5);
        if (in.AutoCenter && in.AutoCenterV)
            y += RoundHalfEven((H - h) * 0.5);
    }
    out.Target = Scaled(x, y, w, h, in.Scale);
    return out;
}

TPixelSize PdfBitmapSize(double pageWidth, double pageHeight, int32_t dpi, int32_t quarterTurns)
{
    double w = std::max(1.0, std::nearbyint(pageWidth / 72.0 * dpi));
    double h = std::max(1.0, std::nearbyint(pageHeight / 72.0 * dpi));
    if (PdfTurned(quarterTurns)) {
        std::swap(w, h);
    }
    const double cap = static_cast<double>(kMaxPdfPagePixels);
    if (w * h > cap) {
        const double f = std::sqrt(cap / (w * h));
        w = std::max(1.0, std::floor(w * f));
        h = std::max(1.0, std::floor(h * f));
        // A sliver page: its long side alone may still pass the cap.
        while (w * h > cap) {
            (w > h ? w : h) -= 1;
        }
    }
    return TPixelSize{static_cast<int32_t>(w), static_cast<int32_t>(h)};
}

// ---------------------------------------------------------------- file printer

TFileWPDF::TFileWPDF(std::string fileName, TPrinter* printer, TJobFilePDFInfo* info)
    : TFileBase(std::move(fileName), printer, info), PdfInfo(info), Rotation(info ? info->Rotation : 0)
{
    if (info) {
        RenderOptions.Grayscale = info->Grayscale;
        RenderOptions.Annotations = info->Annotations;
    }
    Document = OpenPdfDocument(FileName, info ? info->GetPassword() : std::string());
}

int32_t TFileWPDF::DoGetDocumentPages()
{
    return Document ? Document->PageCount() : 0;
}

void TFileWPDF::BeginSheet(const std::optional<TPrinterOrientation>& orientation, bool firstOfCall, bool startedHere)
{
    if (orientation && (!firstOfCall || startedHere)) {
        Printer->SetOrientation(*orientation);
    }
    if (firstOfCall) {
        if (startedHere) {
            Printer->BeginDoc();
        }
    } else {
        Printer->NewPage();
    }
}

uint32_t TFileWPDF::DoPrint(const TStrings& pages)
{
    const bool startedHere = !Printer->Printing();
    const TPrinterOrientation orientation = Printer->GetOrientation();
    Landscape = orientation == poLandscape || orientation == poReverseLandscape;
    bool begun = false;
    try {
        for (size_t i = 0; i < pages.size(); ++i) {
            if (i > 0)
                YieldBetweenPages();
            PrintPage(PageNumberOf(pages[i]), i == 0, startedHere);
            begun = begun || startedHere;
        }
    } catch (...) {
        // Nothing of a file that failed is spooled: the document this call
        // began goes, and the printer is back in portrait as after a whole one.
        if (startedHere && Printer->Printing()) {
            try {
                Printer->Abort();
            } catch (...) {
            }
        }
        if (startedHere) {
            Printer->SetOrientation(poPortrait);
        }
        throw;
    }
    uint32_t id = 0;
    if (startedHere) {
        if (!begun) {
            Printer->BeginDoc();
            Printer->Abort();
        } else {
            id = Printer->EndDoc();
        }
        Printer->SetOrientation(poPortrait);
    }
    return id;
}

} // namespace orvn
