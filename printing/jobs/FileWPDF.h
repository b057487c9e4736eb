// PDF files ("file_type" 5): the file information and the file printer, which
// renders each page at the printer's resolution and draws it on the canvas,
// fitted or at its own size, turned, centred, scaled and matched to the paper.
#pragma once

#include <memory>
#include <optional>

#include "printing/jobs/FileBase.h"
#include "printing/jobs/PdfRenderer.h"

namespace orvn {

class TJobFilePDFInfo : public TJobFileInfoDuplexable {
public:
    bool Grayscale = false;
    bool Annotations = false;
    bool AutoRotate = false;
    bool AutoCenter = false;
    bool AutoCenterV = true;
    bool AutoCenterH = true;
    // Quarter turns clockwise, 0 to 3.
    int32_t Rotation = 0;
    // 0 the page's own size, 1 fitted into the printable area.
    int32_t Sizing = 0;
    // Percent, applied at own size.
    int32_t Scale = 100;

    bool SupportsEncryption() const override { return true; }
    std::unique_ptr<TFileBase> GetFile(TPrinter* printer) override;
};

// What the placement of one page depends on. Lengths are points; rectangles
// have their origin at the sheet's top-left corner.
struct TPdfPlacementInput {
    // The page as the document shows it.
    double PageWidth = 0;
    double PageHeight = 0;
    // The printable area (A) and the whole sheet (B) of the paper.
    TRect Work;
    TRect Physical;
    int32_t Sizing = 0;
    int32_t Scale = 100;
    // "auto_rotate" with "rotation" 0.
    bool AutoRotate = false;
    bool AutoCenter = false;
    bool AutoCenterH = true;
    bool AutoCenterV = true;
    // The quarter turns in force before this page.
    int32_t Rotation = 0;
};

struct TPdfPlacement {
    // The quarter turns to render this page with (kept for the next page).
    int32_t Rotation = 0;
    // The printer orientation the page asks for, when it asks for one.
    std::optional<TPrinterOrientation> Orientation;
    // The page is the paper's size: only its printable part is drawn, at the
    // place it has on the sheet (Target is then the work rectangle).
    bool Matched = false;
    // Where the rendered page (or, matched, its printable part) is drawn.
    TRect Target;
};

// The paper of a placement: the printer's current paper, or a custom paper
// (width and height in points) that is all printable.
TPdfPlacementInput PdfPaperInput(const TPaperRect& paper, std::optional<std::pair<double, double>> customPoints);
TPdfPlacement PlacePdfPage(const TPdfPlacementInput& in);

// The placement of one page drawn straight on a printer's device context,
// in printer dots with the origin at the printable area's corner (the
// spooler back end). The page size and the paper are dots.
struct TPdfDevicePlacementInput {
    // The page as the document shows it.
    double PageWidth = 0;
    double PageHeight = 0;
    // The printable area (A) and the whole sheet (B); W x H is the area to
    // fill: the printable area's size, or the custom paper's.
    TRect Work;
    TRect Physical;
    double W = 0;
    double H = 0;
    int32_t XDPI = 0;
    int32_t Sizing = 0;
    int32_t Scale = 100;
    // "auto_rotate" with "rotation" 0 (taken once per call).
    bool AutoRotate = false;
    bool AutoCenter = false;
    bool AutoCenterH = true;
    bool AutoCenterV = true;
    // The page is landscape-bound when no automatic rotation decides: the
    // printer's orientation, or the previous page's.
    bool Landscape = false;
    int32_t Rotation = 0;
};

struct TPdfDevicePlacement {
    int32_t Rotation = 0;
    std::optional<TPrinterOrientation> Orientation;
    bool Landscape = false;
    // Where the page is drawn, in dots from the printable corner.
    TRect Target;
};

TPdfDevicePlacement PlacePdfPageOnDevice(const TPdfDevicePlacementInput& in);

// The pixel size of a page rendered at dpi and turned by quarterTurns, made
// smaller (keeping its shape) when it would pass kMaxPdfPagePixels.
struct TPixelSize {
    int32_t Width = 0;
    int32_t Height = 0;
};
TPixelSize PdfBitmapSize(double pageWidth, double pageHeight, int32_t dpi, int32_t quarterTurns);

// Quarter turns 1 and 3 swap a page's width and height.
bool PdfTurned(int32_t quarterTurns);
// Raises the library's page error for a page number (from 1) outside the
// document or a page of no size or beyond 200 inches.
void CheckPdfPage(int32_t number, TPdfRenderer& document);

class TFileWPDF : public TFileBase {
public:
    // Opens the document (with the information's password); a damaged file or
    // a wrong password fails here with the library's text.
    TFileWPDF(std::string fileName, TPrinter* printer, TJobFilePDFInfo* info);

    TJobFilePDFInfo* PdfInfo;
    int32_t Rotation;
    TPdfRenderOptions RenderOptions;

protected:
    uint32_t DoPrint(const TStrings& pages) override;
    int32_t DoGetDocumentPages() override;

private:
    // Draws page number (from 1) on its own sheet: rendered into a bitmap
    // drawn on the canvas (freed before the next page), or straight onto the
    // printer's device context where the back end has one.
    void PrintPage(int32_t number, bool firstOfCall, bool startedHere);
    // The file information's sizing, scale and centring, taken on every call
    // so that a later call (a file group's) still turns its pages whatever
    // the last page took.
    template <class TInput>
    void TakePageOptions(TInput& in) const
    {
        in.Sizing = PdfInfo ? PdfInfo->Sizing : 0;
        in.Scale = PdfInfo ? PdfInfo->Scale : 100;
        in.AutoRotate = PdfInfo && PdfInfo->Rotation == 0 && PdfInfo->AutoRotate;
        in.AutoCenter = PdfInfo && PdfInfo->AutoCenter;
        in.AutoCenterH = !PdfInfo || PdfInfo->AutoCenterH;
        in.AutoCenterV = !PdfInfo || PdfInfo->AutoCenterV;
        in.Rotation = Rotation;
    }
    // Begins the page's sheet: the document on the call's first page when
    // this call began it, else a new page, in the orientation the page asks
    // for (a sheet takes it when begun).
    void BeginSheet(const std::optional<TPrinterOrientation>& orientation, bool firstOfCall, bool startedHere);
    // Whether pages go landscape when no automatic rotation decides: the
    // printer's orientation when the call began, then the last page's.
    bool Landscape = false;

    std::unique_ptr<TPdfRenderer> Document;
};

} // namespace orvn
