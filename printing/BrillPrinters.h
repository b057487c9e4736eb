// The printer abstraction every printing path goes through: printer list and
// selection, the document protocol, copies, orientation, papers, trays, media
// types, duplex, raw mode and the page canvas. A platform back end derives from
// TPrinter and implements its virtual operations; TPrinter itself prints nothing.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/Bitmap.h"
#include "core/BrillTypes.h"
#include "core/Rect.h"

namespace orvn {

// Ordinals travel on the wire and between the back ends: keep them.
enum TDuplexOption : int32_t { doDefault = 0, doSimplex = 1, doDuplexLongEdge = 2, doDuplexShortEdge = 3 };
enum TPrinterOrientation : int32_t {
    poPortrait = 0,
    poLandscape = 1,
    poReverseLandscape = 2,
    poReversePortrait = 3
};
enum TPrinterState : int32_t { psUndefined = 0, psReady = 1, psPrinting = 2, psStopped = 3 };
enum TPrinterType : int32_t { ptLocal = 0, ptNetwork = 1 };

// The whole sheet and its printable area, in the back end's units, origin at
// the sheet's top-left corner.
struct TPaperRect {
    TRect PhysicalRect;
    TRect WorkRect;
    bool operator==(const TPaperRect&) const = default;
};

using TStrings = std::vector<std::string>;

// Position of name in list, compared without regard to ASCII case; -1 when absent.
int IndexOfText(const TStrings& list, const std::string& name);

// Printer selection and state errors.
class EPrinter : public Exception {
public:
    explicit EPrinter(const std::string& message) : Exception(message, "EPrinter") {}
};

// Where the module's debug lines go ("Warning: bin %s is not allowed"); they are
// never shown to users. The default writes nothing.
void SetPrinterDebugLog(std::function<void(const std::string&)> sink);

class TPrinter;

struct TPrinterFont {
    std::string Name = "Helvetica";
    int32_t Size = 10;          // points
    int32_t PixelsPerInch = 72; // set to the printer's YDPI when a document starts
    bool Bold = false;
    bool Italic = false;
    bool Underline = false;
    bool Strikethrough = false;
    uint32_t Color = 0; // 0xRRGGBB
};

struct TPrinterPen {
    uint32_t Color = 0;
    int32_t Width = 1;
    bool Visible = true;
};

struct TPrinterBrush {
    uint32_t Color = 0xFFFFFF;
    bool Solid = true; // false: shapes are not filled
};

// The canvas of page documents: page metrics and the document hooks. A back
// end's canvas overrides the Do* drawing operations for its platform; this
// base draws nowhere (a free-standing canvas only answers metrics).
class TPrinterCanvas {
public:
    explicit TPrinterCanvas(TPrinter* printer);
    virtual ~TPrinterCanvas();
    TPrinterCanvas(const TPrinterCanvas&) = delete;
    TPrinterCanvas& operator=(const TPrinterCanvas&) = delete;

    // Document hooks, called by the printer.
    virtual void BeginDoc();
    virtual void NewPage();
    virtual void BeginPage();
    virtual void EndPage();
    virtual void EndDoc();
    // Resets the drawing state (font, pen, brush, position) when a document starts.
    virtual void Refresh();

    TPrinter* Printer() const { return printer_; }

    std::string Title;
    int32_t PageNumber = 0;
    // Own settings in printer units; 0 means "not set".
    int32_t TopMargin = 0;
    int32_t LeftMargin = 0;
    int32_t BottomMargin = 0;
    int32_t RightMargin = 0;
    int32_t PaperWidth = 0;
    int32_t PaperHeight = 0;
    TPrinterOrientation Orientation = poPortrait;
    int32_t XDPI = 0;
    int32_t YDPI = 0;

    // Vertical metrics: the printer's when the canvas has one, else the own
    // settings, else an A4 sheet at 300 dpi.
    int32_t GetYResolution() const;
    int32_t GetPaperHeight() const;
    int32_t GetTopMargin() const;
    int32_t GetBottomMargin() const;
    bool DefaultMargins() const;
    int32_t GetPageHeight() const;

    TPrinterFont Font;
    TPrinterPen Pen;
    TPrinterBrush Brush;

    // Drawing; each first checks that a bound printer is printing.
    void MoveTo(int32_t x, int32_t y);
    void LineTo(int32_t x, int32_t y);
    void Rectangle(int32_t left, int32_t top, int32_t right, int32_t bottom);
    void FillRect(int32_t left, int32_t top, int32_t right, int32_t bottom);
    void Ellipse(int32_t left, int32_t top, int32_t right, int32_t bottom);
    // y is the top of the text cell.
    void TextOut(int32_t x, int32_t y, const std::string& text);
    // Draws bitmap scaled to fill rect. The canvas is done with the bitmap's
    // pixels when this returns.
    void StretchDraw(const TRect& rect, const TBitmap& bitmap);
    void StretchDraw(int32_t left, int32_t top, int32_t right, int32_t bottom, const TBitmap& bitmap)
    {
        StretchDraw(TRect{left, top, right, bottom}, bitmap);
    }
    // Size of text in the current font, in canvas units.
    virtual int32_t TextWidth(const std::string& text);
    virtual int32_t TextHeight(const std::string& text);
    // TextWidth before rounding (layouts add many widths up).
    virtual double TextWidthExact(const std::string& text);

protected:
    // The change notification: before any drawing a canvas bound to a printer
    // requires a running document ("Printer is not printing").
    void Changing();

    virtual void DoMoveTo(int32_t x, int32_t y);
    virtual void DoLineTo(int32_t x, int32_t y);
    virtual void DoRectangle(int32_t left, int32_t top, int32_t right, int32_t bottom);
    virtual void DoFillRect(int32_t left, int32_t top, int32_t right, int32_t bottom);
    virtual void DoEllipse(int32_t left, int32_t top, int32_t right, int32_t bottom);
    virtual void DoTextOut(int32_t x, int32_t y, const std::string& text);
    virtual void DoStretchDraw(const TRect& rect, const TBitmap& bitmap);

    int32_t penX_ = 0;
    int32_t penY_ = 0;

private:
    TPrinter* printer_;
};

// Creates the canvas of page documents for a printer; empty = not defined.
using TPrinterCanvasRef = std::function<std::unique_ptr<TPrinterCanvas>(TPrinter*)>;

// The papers of the owner's selected printer, with three built-in papers
// (Letter, A4, Legal) when the back end reports none.
class TPaperSize {
public:
    // Raises "TMediaSize.Create, aOwner must be defined!" without an owner.
    explicit TPaperSize(TPrinter* owner);

    const TStrings& SupportedPapers();
    std::string DefaultPaperName();
    std::string GetPaperName();
    void SetPaperName(const std::string& name);
    TPaperRect PaperRect();
    TPaperRect PaperRectOfName(const std::string& name);
    int32_t PhysPaperWidth();
    int32_t PhysPaperHeight();

    // Rebuilds the supported papers at the next read (the back end's papers changed).
    void Invalidate();

private:
    struct TInternalPaper {
        std::string Name;
        TPaperRect Rect;
    };

    void CheckSupportedPapers();
    void BuildInternalPapers();

    TPrinter* owner_;
    TStrings supportedPapers_;
    int32_t lastPrinterIndex_ = -2;
    std::array<TInternalPaper, 3> internalPapers_;
    bool internalPapersBuilt_ = false;
    bool internalPapersMode_ = false;
    int32_t currentInternalPaper_ = 0;
};

class TPrinter {
public:
    virtual ~TPrinter();
    TPrinter(const TPrinter&) = delete;
    TPrinter& operator=(const TPrinter&) = delete;

    // ---- virtual operations, in their fixed order ----
    virtual TDuplexOption GetDefaultDuplex();

protected:
    virtual void DoBeginDoc();
    // Called by NewPage instead of EndPage + BeginPage when the back end sets OwnNewPage.
    virtual void DoNewPage();
    virtual void DoBeginPage();
    virtual void DoEndPage();
    // Finishes the document; answers the spooler's job id, 0 when unknown.
    virtual uint32_t DoEndDoc(bool aborted);
    virtual void DoAbort();
    virtual void DoResetPrintersList();
    virtual void DoResetFontsList();
    // The printer names, the default printer first.
    virtual void DoEnumPrinters(TStrings& list);
    virtual void DoEnumFonts(TStrings& list);
    virtual void DoEnumPapers(TStrings& list);
    virtual void DoEnumBins(TStrings& list);
    virtual void DoEnumMediaTypes(TStrings& list);
    virtual void DoInitialization();
    // Makes the named printer current; its position in the list, negative when unknown.
    virtual int32_t DoSetPrinter(const std::string& name);
    virtual int32_t DoGetCopies();
    virtual void DoSetCopies(int32_t copies);
    virtual TPrinterOrientation DoGetOrientation();
    virtual void DoSetOrientation(TPrinterOrientation orientation);

public:
    // The printer's default paper (the printer-information queries read it).
    virtual std::string DoGetDefaultPaperName();

protected:
    virtual std::string DoGetPaperName();
    virtual void DoSetPaperName(const std::string& name);
    virtual std::string DoGetDefaultBinName();
    virtual std::string DoGetBinName();
    virtual std::string DoGetMediaTypeName();
    virtual TDuplexOption DoGetDefaultDuplex();
    virtual void DoSetBinName(const std::string& name);
    virtual void DoSetMediaTypeName(const std::string& name);
    // Fills rect for the named paper; its index, negative when it has no rectangle.
    virtual int32_t DoGetPaperRect(const std::string& name, TPaperRect& rect);

public:
    virtual TPrinterState DoGetPrinterState();

protected:
    virtual void DoDestroy();

public:
    virtual std::string GetPort();
    virtual bool GetShared();
    virtual TDuplexOption GetDuplex();
    virtual void SetDuplex(TDuplexOption value);
    virtual TPrinterType GetPrinterType();
    virtual bool GetCanPrint();
    virtual bool GetCanRenderCopies();
    virtual int32_t GetXDPI();
    virtual int32_t GetYDPI();
    // Enumerated again at every call: read once per operation.
    virtual const TStrings& GetBins();
    virtual const TStrings& GetMediaTypes();

protected:
    virtual void RawModeChanging();
    virtual void PrinterSelected();
    virtual TPrinterCanvasRef DoGetDefaultCanvasClass();

public:
    virtual std::string GetManufacturer();
    virtual bool GetIsFax();
    virtual bool GetIsConnected();
    virtual bool GetIsBidi();
    virtual bool GetIsRaw();
    virtual uint32_t GetPrinterStatus();
    void RestoreDefaultBin();
    // Raw mode only: hands count bytes to the spooler; true when all were taken.
    virtual bool Write(const void* buffer, int32_t count, int32_t& written);

    // Units per inch of the canvas and of the paper rectangles. Printer dots
    // by default; a back end whose canvas works in points answers 72. The
    // built-in papers are made in these units.
    virtual int32_t GetCanvasUnitsPerInchX();
    virtual int32_t GetCanvasUnitsPerInchY();

    // ---- spooler operations; the base answers as a printer without them ----
    // The spooler's default printer; the base takes the first listed one
    // (DoEnumPrinters lists the default first). Empty when there is none.
    virtual std::string DefaultPrinterName();
    // The selected printer's custom-size limits in points; false (the base)
    // when it takes no custom paper.
    virtual bool GetCustomPaperLimits(double& minWidth, double& minHeight, double& maxWidth, double& maxHeight);
    // Makes a custom paper of width x height points current. Raises when the
    // size is not positive or lies outside the limits (the base always raises).
    virtual void SetCustomPaper(const std::string& name, double width, double height);
    // True when the selected printer can print on both sides; false in the base.
    virtual bool GetCanDuplex();
    // The selected printer's icon: a file path or a URI of the spooler's own
    // server; empty (the base) when there is none.
    virtual std::string GetIconPath();
    // Cancels the selected printer's jobs that are not completed; raises when
    // the spooler refuses (the base always raises: it has no jobs to reach).
    virtual void DeleteJobs();
    // Spools fileName to the selected printer with Title as the job name and
    // answers the spooler's job id; raises when the job is refused. The base
    // hands the file to the platform spooler with the queue's saved options
    // and this object's copies (see SpoolFile); a back end adds its own job
    // settings.
    virtual uint32_t PrintFile(const std::string& fileName, bool raw);

    // ---- public operations ----
    const TStrings& Printers();
    int32_t GetPrinterIndex();
    void SetPrinterIndex(int32_t value);
    std::string PrinterName();
    // "*" selects the default printer.
    void SetPrinter(const std::string& name);
    void Refresh();

    void BeginDoc();
    void NewPage();
    void BeginPage();
    void EndPage();
    uint32_t EndDoc();
    void Abort();

    int32_t GetCopies();
    void SetCopies(int32_t copies);
    TPrinterOrientation GetOrientation();
    void SetOrientation(TPrinterOrientation orientation);
    TPaperSize& PaperSize();
    int32_t PageWidth();
    int32_t PageHeight();
    std::string GetBinName();
    void SetBinName(const std::string& name);
    std::string DefaultBinName();
    std::string GetMediaTypeName();
    void SetMediaTypeName(const std::string& name);
    const TStrings& Bins() { return GetBins(); }
    const TStrings& MediaTypes() { return GetMediaTypes(); }
    const TStrings& Fonts();

    bool Printing() const { return printing_; }
    bool Aborted() const { return aborted_; }
    bool GetRawMode() const { return rawMode_; }
    void SetRawMode(bool value);
    int32_t PageNumber() const { return pageNumber_; }

    TPrinterCanvas& Canvas();
    bool HasCanvas() const { return canvas_ != nullptr; }
    TPrinterCanvasRef GetCanvasClass();
    void SetCanvasClass(TPrinterCanvasRef canvasClass) { canvasClass_ = std::move(canvasClass); }

    // The job name the back end gives the spooled job.
    std::string Title;
    // Spooler data type of raw jobs; only the Windows back end reads it.
    std::string RawModeDataType;
    // The printer list holds local printers only; only the Windows back end honours it.
    bool LocalsOnly = false;

protected:
    TPrinter();

    // Raises "Printer is not printing" / "Printer is printing" when the
    // printing flag differs from value.
    void CheckPrinting(bool value);
    // Raises message (or "Printer is not in Raw Mode" / "Printer is in Raw Mode"
    // when empty) when the raw-mode flag differs from value.
    void CheckRawMode(bool value, const std::string& message = "");
    void SelectCurrentPrinterOrDefault();
    // Back-end destructors call this first, so that DoDestroy reaches their
    // own override while their data still exists.
    void BeginDestroy();
    bool Destroying() const { return destroying_; }

    // Set by a back end that supplies DoNewPage.
    bool OwnNewPage = false;

    friend class TPaperSize;
    friend class TPrinterCanvas;

private:
    std::unique_ptr<TPrinterCanvas> canvas_;
    std::unique_ptr<TStrings> fonts_;
    int32_t pageNumber_ = 0;
    std::unique_ptr<TStrings> printers_;
    int32_t printerIndex_ = -1;
    std::unique_ptr<TPaperSize> paperSize_;
    TPrinterCanvasRef canvasClass_;
    std::unique_ptr<TStrings> bins_;
    bool printing_ = false;
    bool aborted_ = false;
    bool destroying_ = false;
    bool printersLoaded_ = false;
    bool rawMode_ = false;
    bool destroyed_ = false;
    std::unique_ptr<TStrings> mediaTypes_;
};

} // namespace orvn
