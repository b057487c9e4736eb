/*
 * Keeps the state of a print job and its printer, and leaves the device work to Do... hooks whose
 * versions here do little or nothing. The printer loads its list of names on first use, selects an
 * entry, and then runs a document from BeginDoc through pages to EndDoc or Abort. It creates its
 * canvas and its paper sizes on demand, and both call back into it for resolution, orientation and
 * the printing state. The printing flag guards the order of calls: drawing needs an open document,
 * while changing printer, copies or bin needs a closed one. Failures are raised as exceptions,
 * mostly EPrinter.
 */
#include "printing/BrillPrinters.h"

#include <cmath>
#include <mutex>

#include "core/AsciiCase.h"
#include "core/Rounding.h"
#include "printing/OSPrinters.h"

namespace orvn {

namespace {

// A function-local static is built on first use, so the lock is ready even for code that runs
// during static initialization.
std::mutex& DebugLogMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::function<void(const std::string&)>& DebugLogSink()
{
    static std::function<void(const std::string&)> sink;
    return sink;
}

// The sink is copied under the lock and called after it is released, so a sink may itself call
// SetPrinterDebugLog without a deadlock. A line already under way can still reach the former sink
// after a change.
void DebugLine(const std::string& line)
{
    std::function<void(const std::string&)> sink;
    {
        std::lock_guard<std::mutex> lock(DebugLogMutex());
        sink = DebugLogSink();
    }
    if (sink) {
        sink(line);
    }
}

// Replaces the first "%s" of a message pattern by text, as text.
std::string FillName(const std::string& pattern, const std::string& name)
{
    std::string out = pattern;
    size_t at = out.find("%s");
    if (at != std::string::npos) {
        out.replace(at, 2, name);
    }
    return out;
}

} // namespace

// Returns the first match, or -1. Callers use the index to fetch the list's own spelling, so "a4"
// finds "A4".
int IndexOfText(const TStrings& list, const std::string& name)
{
    for (size_t i = 0; i < list.size(); ++i) {
        if (AsciiEqualsIgnoreCase(list[i], name)) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

void SetPrinterDebugLog(std::function<void(const std::string&)> sink)
{
    std::lock_guard<std::mutex> lock(DebugLogMutex());
    DebugLogSink() = std::move(sink);
}

// ---------------------------------------------------------------- canvas

TPrinterCanvas::TPrinterCanvas(TPrinter* printer) : printer_(printer) {}

TPrinterCanvas::~TPrinterCanvas() = default;

// The count restarts at 0 because the first BeginPage raises it to 1.
void TPrinterCanvas::BeginDoc()
{
    PageNumber = 0;
}

void TPrinterCanvas::NewPage()
{
    BeginPage();
}

void TPrinterCanvas::BeginPage()
{
    ++PageNumber;
}

void TPrinterCanvas::EndPage() {}

void TPrinterCanvas::EndDoc() {}

// Puts font, pen, brush and pen position back to their defaults but carries the font's
// PixelsPerInch over, since a new TPrinterFont would lose the resolution set for the device.
void TPrinterCanvas::Refresh()
{
    int32_t ppi = Font.PixelsPerInch;
    Font = TPrinterFont();
    Font.PixelsPerInch = ppi;
    Pen = TPrinterPen();
    Brush = TPrinterBrush();
    penX_ = 0;
    penY_ = 0;
}

int32_t TPrinterCanvas::GetYResolution() const
{
    if (printer_) {
        return printer_->GetYDPI();
    }
    return YDPI > 0 ? YDPI : 300;
}

// The printer's current paper comes first, then an explicit PaperHeight, then an A4 height of 842
// points: at the fallback of 300 dots per inch, 842 * 300 / 72 gives 3508.
int32_t TPrinterCanvas::GetPaperHeight() const
{
    if (printer_) {
        return printer_->PaperSize().PhysPaperHeight();
    }
    if (PaperHeight > 0) {
        return PaperHeight;
    }
    return RoundHalfEven(GetYResolution() * 842.0 / 72.0);
}

// A margin of 0 counts as not set and falls back to the top of the printer's work area, so a
// margin of exactly 0 cannot be asked for while a printer is attached.
int32_t TPrinterCanvas::GetTopMargin() const
{
    if (TopMargin != 0) {
        return TopMargin;
    }
    if (printer_) {
        return printer_->PaperSize().PaperRect().WorkRect.Top;
    }
    return 0;
}

int32_t TPrinterCanvas::GetBottomMargin() const
{
    if (BottomMargin != 0) {
        return BottomMargin;
    }
    if (printer_) {
        // The unprintable strip at the foot: a sheet 3300 high whose work area ends at 3250 gives
        // 50.
        TPaperRect rect = printer_->PaperSize().PaperRect();
        return rect.PhysicalRect.Bottom - rect.WorkRect.Bottom;
    }
    return 0;
}

bool TPrinterCanvas::DefaultMargins() const
{
    return TopMargin == 0 && LeftMargin == 0 && BottomMargin == 0 && RightMargin == 0;
}

// With no margin set, the printer's own work area is the answer. Once one of the four is set, the
// height is computed from the paper: 3300 high with a TopMargin of 100 and a bottom strip of 50
// gives 3150.
int32_t TPrinterCanvas::GetPageHeight() const
{
    if (printer_ && DefaultMargins()) {
        return printer_->PageHeight();
    }
    return GetPaperHeight() - GetTopMargin() - GetBottomMargin();
}

// Each drawing call passes through here first, so drawing on a printer's canvas outside BeginDoc
// and EndDoc raises EPrinter. A canvas without a printer can be drawn on at any time.
void TPrinterCanvas::Changing()
{
    if (printer_) {
        printer_->CheckPrinting(true);
    }
}

void TPrinterCanvas::MoveTo(int32_t x, int32_t y)
{
    Changing();
    DoMoveTo(x, y);
    penX_ = x;
    penY_ = y;
}

void TPrinterCanvas::LineTo(int32_t x, int32_t y)
{
    Changing();
    // The hook runs before the pen position is updated, so penX_ and penY_ still hold the line's
    // start at that moment.
    DoLineTo(x, y);
    penX_ = x;
    penY_ = y;
}

void TPrinterCanvas::Rectangle(int32_t left, int32_t top, int32_t right, int32_t bottom)
{
    Changing();
    DoRectangle(left, top, right, bottom);
}

void TPrinterCanvas::FillRect(int32_t left, int32_t top, int32_t right, int32_t bottom)
{
    Changing();
    DoFillRect(left, top, right, bottom);
}

void TPrinterCanvas::Ellipse(int32_t left, int32_t top, int32_t right, int32_t bottom)
{
    Changing();
    DoEllipse(left, top, right, bottom);
}

void TPrinterCanvas::TextOut(int32_t x, int32_t y, const std::string& text)
{
    Changing();
    DoTextOut(x, y, text);
}

void TPrinterCanvas::StretchDraw(const TRect& rect, const TBitmap& bitmap)
{
    Changing();
    // An empty bitmap or a rectangle without area is skipped quietly, but only after the printing
    // check, which still raises. DoStretchDraw can thus count on a positive width and height.
    if (!bitmap.Empty() && rect.Right > rect.Left && rect.Bottom > rect.Top)
        DoStretchDraw(rect, bitmap);
}

// No font is measured here: text has no extent until a derived canvas overrides this.
// TextWidthExact builds on it and follows such an override.
int32_t TPrinterCanvas::TextWidth(const std::string&)
{
    return 0;
}

int32_t TPrinterCanvas::TextHeight(const std::string&)
{
    return 0;
}

double TPrinterCanvas::TextWidthExact(const std::string& text)
{
    return TextWidth(text);
}

void TPrinterCanvas::DoMoveTo(int32_t, int32_t) {}
void TPrinterCanvas::DoLineTo(int32_t, int32_t) {}
void TPrinterCanvas::DoRectangle(int32_t, int32_t, int32_t, int32_t) {}
void TPrinterCanvas::DoFillRect(int32_t, int32_t, int32_t, int32_t) {}
void TPrinterCanvas::DoEllipse(int32_t, int32_t, int32_t, int32_t) {}
void TPrinterCanvas::DoTextOut(int32_t, int32_t, const std::string&) {}
void TPrinterCanvas::DoStretchDraw(const TRect&, const TBitmap&) {}


// ---------------------------------------------------------------- papers

TPaperSize::TPaperSize(TPrinter* owner) : owner_(owner)
{
    if (!owner_) {
        throw Exception("TMediaSize.Create, aOwner must be defined!");
    }
}

// Clearing the list is what forces a new enumeration on the next query. The index -2 also differs
// from -1, which stands for no printer selected.
void TPaperSize::Invalidate()
{
    supportedPapers_.clear();
    lastPrinterIndex_ = -2;
}

// Fills the fallback table once. Sizes are in points, 72 to the inch, scaled to canvas units: A4
// is 595 by 842 at 72 units per inch and 2479 by 3508 at 300. The work area equals the sheet, so
// these papers have no margins.
void TPaperSize::BuildInternalPapers()
{
    if (internalPapersBuilt_) {
        return;
    }
    struct TSize {
        const char* Name;
        double Width;
        double Height;
    };
    static const TSize sizes[3] = {{"Letter", 612, 792}, {"A4", 595, 842}, {"Legal", 612, 1008}};
    // In the canvas's own units: points on a points canvas, dots on a dots canvas.
    const double unitsX = owner_->GetCanvasUnitsPerInchX();
    const double unitsY = owner_->GetCanvasUnitsPerInchY();
    for (size_t i = 0; i < 3; ++i) {
        TRect rect{0, 0, RoundHalfEven(sizes[i].Width * unitsX / 72.0),
                   RoundHalfEven(sizes[i].Height * unitsY / 72.0)};
        internalPapers_[i].Name = sizes[i].Name;
        internalPapers_[i].Rect = TPaperRect{rect, rect};
    }
    internalPapersBuilt_ = true;
}

// The list is cached per printer index: it is read again when the index has changed or the list is
// empty. Public queries call this first, as it also decides internalPapersMode_, which tells the
// others whether to ask the back end or the fallback table.
void TPaperSize::CheckSupportedPapers()
{
    if (!supportedPapers_.empty() && owner_->GetPrinterIndex() == lastPrinterIndex_) {
        return;
    }
    // Selected before the enumeration, so that the back end lists the papers of the printer meant
    // here.
    owner_->SelectCurrentPrinterOrDefault();
    supportedPapers_.clear();
    internalPapersMode_ = false;
    owner_->DoEnumPapers(supportedPapers_);
    if (supportedPapers_.empty()) {
        BuildInternalPapers();
        for (const TInternalPaper& paper : internalPapers_) {
            supportedPapers_.push_back(paper.Name);
        }
        // The fallback starts at entry 0, Letter, and a new enumeration in this mode drops an
        // earlier choice.
        currentInternalPaper_ = 0;
        internalPapersMode_ = true;
    }
    lastPrinterIndex_ = owner_->GetPrinterIndex();
}

const TStrings& TPaperSize::SupportedPapers()
{
    CheckSupportedPapers();
    return supportedPapers_;
}

std::string TPaperSize::DefaultPaperName()
{
    CheckSupportedPapers();
    if (internalPapersMode_) {
        return supportedPapers_.empty() ? std::string() : supportedPapers_.front();
    }
    return owner_->DoGetDefaultPaperName();
}

// A back end that reports no current paper, or an internal index outside the table, leads to the
// default paper's name. The result can still be empty when the back end has no default either.
std::string TPaperSize::GetPaperName()
{
    CheckSupportedPapers();
    std::string name;
    if (internalPapersMode_) {
        if (currentInternalPaper_ >= 0 && currentInternalPaper_ < static_cast<int32_t>(internalPapers_.size())) {
            name = internalPapers_[currentInternalPaper_].Name;
        }
    } else {
        name = owner_->DoGetPaperName();
    }
    if (name.empty()) {
        name = DefaultPaperName();
    }
    return name;
}

// Raises for a name not in the list, whatever the case of its letters. Choosing the current paper
// again is no change and does not reach the back end.
void TPaperSize::SetPaperName(const std::string& name)
{
    CheckSupportedPapers();
    int index = IndexOfText(supportedPapers_, name);
    if (index < 0) {
        throw EPrinter(FillName("Paper \"%s\" not supported!", name));
    }
    if (name == GetPaperName()) {
        return;
    }
    if (internalPapersMode_) {
        currentInternalPaper_ = -1;
        for (size_t i = 0; i < internalPapers_.size(); ++i) {
            if (AsciiEqualsIgnoreCase(internalPapers_[i].Name, name)) {
                currentInternalPaper_ = static_cast<int32_t>(i);
                break;
            }
        }
    } else {
        // The back end matches exactly: give it the list's own spelling.
        owner_->DoSetPaperName(supportedPapers_[index]);
    }
}

TPaperRect TPaperSize::PaperRect()
{
    return PaperRectOfName(GetPaperName());
}

// Raises for an unsupported name. Fallback papers are turned here for landscape, while a back
// end's DoGetPaperRect supplies its own rectangle and signals failure with a negative result.
TPaperRect TPaperSize::PaperRectOfName(const std::string& name)
{
    CheckSupportedPapers();
    if (IndexOfText(supportedPapers_, name) < 0) {
        throw EPrinter(FillName("Paper \"%s\" not supported!", name));
    }
    TPaperRect result;
    if (internalPapersMode_) {
        for (const TInternalPaper& paper : internalPapers_) {
            if (!AsciiEqualsIgnoreCase(paper.Name, name)) {
                continue;
            }
            TPrinterOrientation orientation = owner_->GetOrientation();
            if (orientation == poLandscape || orientation == poReverseLandscape) {
                const TRect& p = paper.Rect.PhysicalRect;
                const TRect& w = paper.Rect.WorkRect;
                // A quarter turn swaps the sides: Letter at 72 units per inch, 612 by 792, becomes
                // 792 by 612. The old top edge becomes the left one, and the old right edge the
                // top, so the work area's new top is the former gap on the right.
                result.PhysicalRect = TRect{0, 0, p.Bottom, p.Right};
                result.WorkRect = TRect{w.Top, p.Right - w.Right, w.Bottom, p.Right - w.Left};
            } else {
                result = paper.Rect;
            }
            break;
        }
        return result;
    }
    if (owner_->DoGetPaperRect(name, result) < 0) {
        throw EPrinter(FillName("The paper \"%s\" has no defined rectangle!", name));
    }
    return result;
}

int32_t TPaperSize::PhysPaperWidth()
{
    TRect rect = PaperRect().PhysicalRect;
    return rect.Right - rect.Left;
}

int32_t TPaperSize::PhysPaperHeight()
{
    TRect rect = PaperRect().PhysicalRect;
    return rect.Bottom - rect.Top;
}

// ---------------------------------------------------------------- printer

TPrinter::TPrinter() = default;

TPrinter::~TPrinter()
{
    // The derived part is already gone here, so virtual calls end in this class's versions. A back
    // end whose own DoDestroy must run has to call BeginDestroy from its own destructor; this
    // second call then does nothing.
    BeginDestroy();
}

void TPrinter::BeginDestroy()
{
    if (destroyed_) {
        return;
    }
    destroyed_ = true;
    // From here on Printers returns the list it has without enumerating, so the teardown cannot
    // load printers again.
    destroying_ = true;
    try {
        DoDestroy();
    } catch (...) {
        // A destructor never throws; whatever the back end could not release is gone with it.
    }
}

TDuplexOption TPrinter::GetDefaultDuplex()
{
    return DoGetDefaultDuplex();
}

void TPrinter::DoBeginDoc() {}
void TPrinter::DoNewPage() {}
void TPrinter::DoBeginPage() {}
void TPrinter::DoEndPage() {}

uint32_t TPrinter::DoEndDoc(bool)
{
    return 0;
}

void TPrinter::DoAbort() {}

// Clears only the loaded flag. The names stay until the caller drops the list, as Refresh and
// DoDestroy do right after.
void TPrinter::DoResetPrintersList()
{
    printersLoaded_ = false;
}

void TPrinter::DoResetFontsList()
{
    if (fonts_) {
        fonts_->clear();
    }
}

void TPrinter::DoEnumPrinters(TStrings&) {}
void TPrinter::DoEnumFonts(TStrings&) {}
// Leaving the list empty is a valid answer: TPaperSize then offers Letter, A4 and Legal.
void TPrinter::DoEnumPapers(TStrings&) {}
void TPrinter::DoEnumBins(TStrings&) {}
void TPrinter::DoEnumMediaTypes(TStrings&) {}
void TPrinter::DoInitialization() {}

// A negative result means that the printer was refused, so selecting a printer by name raises
// until a back end overrides this and returns the index it selected.
int32_t TPrinter::DoSetPrinter(const std::string&)
{
    return -1;
}

int32_t TPrinter::DoGetCopies()
{
    return 1;
}

void TPrinter::DoSetCopies(int32_t) {}

TPrinterOrientation TPrinter::DoGetOrientation()
{
    return poPortrait;
}

void TPrinter::DoSetOrientation(TPrinterOrientation) {}

std::string TPrinter::DoGetDefaultPaperName()
{
    return {};
}

std::string TPrinter::DoGetPaperName()
{
    return {};
}

void TPrinter::DoSetPaperName(const std::string&) {}

std::string TPrinter::DoGetDefaultBinName()
{
    return {};
}

std::string TPrinter::DoGetBinName()
{
    return {};
}

std::string TPrinter::DoGetMediaTypeName()
{
    return {};
}

TDuplexOption TPrinter::DoGetDefaultDuplex()
{
    return doSimplex;
}

// Warns only if GetBins has filled the bin list before; with no list or an empty one the name is
// ignored in silence.
void TPrinter::DoSetBinName(const std::string& name)
{
    if (bins_ && !bins_->empty()) {
        DebugLine(FillName("Warning: bin %s is not allowed", name));
    }
}

void TPrinter::DoSetMediaTypeName(const std::string& name)
{
    if (mediaTypes_ && !mediaTypes_->empty()) {
        DebugLine(FillName("Warning: media type %s is not allowed", name));
    }
}

int32_t TPrinter::DoGetPaperRect(const std::string&, TPaperRect&)
{
    return -1;
}

TPrinterState TPrinter::DoGetPrinterState()
{
    return psUndefined;
}

void TPrinter::DoDestroy()
{
    // An open document is aborted while the canvas still exists, because EndDoc, which Abort
    // calls, uses it. The canvas and paper objects go only after that.
    if (printing_) {
        try {
            Abort();
        } catch (...) {
            // The document is lost either way; the object still goes.
        }
    }
    bins_.reset();
    mediaTypes_.reset();
    canvas_.reset();
    paperSize_.reset();
    if (printers_) {
        DoResetPrintersList();
        printers_.reset();
    }
    if (fonts_) {
        DoResetFontsList();
        fonts_.reset();
    }
}

std::string TPrinter::GetPort()
{
    return {};
}

bool TPrinter::GetShared()
{
    return false;
}

TDuplexOption TPrinter::GetDuplex()
{
    return doSimplex;
}

void TPrinter::SetDuplex(TDuplexOption) {}

TPrinterType TPrinter::GetPrinterType()
{
    return ptLocal;
}

bool TPrinter::GetCanPrint()
{
    return true;
}

bool TPrinter::GetCanRenderCopies()
{
    return true;
}

int32_t TPrinter::GetXDPI()
{
    return 1;
}

int32_t TPrinter::GetYDPI()
{
    return 1;
}

// Enumerated anew on each call into the same list, so the returned reference shows the new content
// after the next call. A caller that needs the old names copies them.
const TStrings& TPrinter::GetBins()
{
    if (!bins_) {
        bins_ = std::make_unique<TStrings>();
    }
    bins_->clear();
    DoEnumBins(*bins_);
    return *bins_;
}

const TStrings& TPrinter::GetMediaTypes()
{
    if (!mediaTypes_) {
        mediaTypes_ = std::make_unique<TStrings>();
    }
    mediaTypes_->clear();
    DoEnumMediaTypes(*mediaTypes_);
    return *mediaTypes_;
}

void TPrinter::RawModeChanging() {}
void TPrinter::PrinterSelected() {}

TPrinterCanvasRef TPrinter::DoGetDefaultCanvasClass()
{
    return [](TPrinter* printer) { return std::make_unique<TPrinterCanvas>(printer); };
}

std::string TPrinter::GetManufacturer()
{
    return {};
}

bool TPrinter::GetIsFax()
{
    return false;
}

bool TPrinter::GetIsConnected()
{
    return false;
}

bool TPrinter::GetIsBidi()
{
    return false;
}

bool TPrinter::GetIsRaw()
{
    return false;
}

uint32_t TPrinter::GetPrinterStatus()
{
    return 0;
}

// Goes straight to the hook, so unlike SetBinName it does not check whether a document is open.
void TPrinter::RestoreDefaultBin()
{
    DoSetBinName(DoGetDefaultBinName());
}

bool TPrinter::Write(const void*, int32_t, int32_t& written)
{
    written = 0;
    return false;
}

// Canvas units are device dots unless overridden. A canvas that works in points returns 72 here,
// which leaves the fallback papers at their sizes in points.
int32_t TPrinter::GetCanvasUnitsPerInchX()
{
    return GetXDPI();
}

int32_t TPrinter::GetCanvasUnitsPerInchY()
{
    return GetYDPI();
}

// The first entry counts as the default, matching SetPrinter("*"), so an enumeration has to put
// the default printer first.
std::string TPrinter::DefaultPrinterName()
{
    const TStrings& list = Printers();
    return list.empty() ? std::string() : list.front();
}

bool TPrinter::GetCustomPaperLimits(double&, double&, double&, double&)
{
    return false;
}

void TPrinter::SetCustomPaper(const std::string&, double, double)
{
    throw EPrinter("The printer takes no custom paper");
}

bool TPrinter::GetCanDuplex()
{
    return false;
}

std::string TPrinter::GetIconPath()
{
    return {};
}

void TPrinter::DeleteJobs()
{
    throw EPrinter("Could not delete print jobs.");
}

uint32_t TPrinter::PrintFile(const std::string& fileName, bool)
{
    return SpoolFile(PrinterName(), fileName, Title, GetCopies());
}

// ---- public operations

const TStrings& TPrinter::Printers()
{
    if (!printers_) {
        printers_ = std::make_unique<TStrings>();
    }
    if (destroying_ || printersLoaded_) {
        return *printers_;
    }
    // Set before the enumeration because selecting a printer below calls Printers again; without
    // the flag that call would enumerate once more and recurse.
    printersLoaded_ = true;
    DoEnumPrinters(*printers_);
    if (!printers_->empty()) {
        SelectCurrentPrinterOrDefault();
    }
    DoInitialization();
    return *printers_;
}

const TStrings& TPrinter::Fonts()
{
    if (!fonts_) {
        fonts_ = std::make_unique<TStrings>();
    }
    // An empty list is taken as not loaded, which is how DoResetFontsList gets the fonts read
    // again.
    if (fonts_->empty()) {
        DoEnumFonts(*fonts_);
    }
    return *fonts_;
}

// While nothing is selected, a non-empty list answers 0, the default's place; -1 then remains for
// having no printers. The stored index is not set to 0 by this function itself.
int32_t TPrinter::GetPrinterIndex()
{
    if (printerIndex_ < 0 && !Printers().empty()) {
        return 0;
    }
    return printerIndex_;
}

void TPrinter::SetPrinterIndex(int32_t value)
{
    // -1 asks for the default printer and is always acted on, so that the
    // default is really selected (and a missing printer list is reported).
    if (value == printerIndex_ && value != -1) {
        return;
    }
    CheckPrinting(false);
    const TStrings& list = Printers();
    if (list.empty()) {
        throw EPrinter("No printers defined!");
    }
    std::string name;
    if (value == -1) {
        name = "*";
    } else if (value < 0 || value >= static_cast<int32_t>(list.size())) {
        throw EPrinter("Printer index out of range!");
    } else {
        name = list[value];
    }
    SetPrinter(name);
    // Fonts depend on the printer, so the cached names are dropped and the next Fonts call reads
    // them for the new one.
    DoResetFontsList();
}

std::string TPrinter::PrinterName()
{
    int32_t index = GetPrinterIndex();
    if (index < 0) {
        return {};
    }
    const TStrings& list = Printers();
    if (index >= static_cast<int32_t>(list.size())) {
        return {};
    }
    return list[index];
}

// "*" reloads the list and selects its first entry; another name is looked up without regard to
// case. With an empty list or an empty name nothing is selected, yet PrinterSelected is still
// called.
void TPrinter::SetPrinter(const std::string& name)
{
    if (name == "*") {
        int32_t oldIndex = printerIndex_;
        // Cleared before Refresh so that it finds no former selection to restore. The old index is
        // kept aside for the case that the default is refused.
        printerIndex_ = -1;
        Refresh();
        const TStrings& list = Printers();
        if (!list.empty()) {
            int32_t r = DoSetPrinter(list[0]);
            // The hook returns the selected index, so for entry 0 anything but 0 is a failure.
            if (r != 0) {
                // The list may have shrunk in the refresh: restore only an index it still has.
                if (oldIndex >= 0 && oldIndex < static_cast<int32_t>(list.size())) {
                    printerIndex_ = DoSetPrinter(list[oldIndex]);
                }
                throw EPrinter("Unable to set default printer!");
            }
            printerIndex_ = 0;
        }
    } else {
        const TStrings& list = Printers();
        if (!list.empty() && !name.empty()) {
            int32_t i = IndexOfText(list, name);
            if (i < 0) {
                throw EPrinter(FillName("Printer \"%s\" doesn't exist.", name));
            }
            // The printer already selected is not passed to the back end again; Refresh sets the
            // index to -1 to get past this test.
            if (i != printerIndex_) {
                // The back end matches exactly: give it the list's own spelling.
                i = DoSetPrinter(list[i]);
                if (i < 0) {
                    throw EPrinter(FillName("Printer \"%s\" doesn't exist.", name));
                }
                printerIndex_ = i;
            }
        }
    }
    PrinterSelected();
}

void TPrinter::Refresh()
{
    CheckPrinting(false);
    std::string selected;
    if (printerIndex_ >= 0 && printers_ && printerIndex_ < static_cast<int32_t>(printers_->size())) {
        // Copied by name, since the list is freed below and the printer may have another index in
        // the new one.
        selected = (*printers_)[printerIndex_];
    }
    if (printers_) {
        DoResetPrintersList();
        printers_.reset();
    }
    if (fonts_) {
        DoResetFontsList();
        fonts_.reset();
    }
    Printers();
    // Loading the list may have selected the default. With -1 the SetPrinter call below really
    // selects the former printer again, or raises if it is no longer listed.
    printerIndex_ = -1;
    if (!selected.empty()) {
        SetPrinter(selected);
    }
}

// Needs a closed document. The printing flag is set before the hooks, as BeginPage and drawing
// check it, and is taken back if DoBeginDoc raises. In raw mode the canvas is left out throughout,
// because Canvas would raise.
void TPrinter::BeginDoc()
{
    CheckPrinting(false);
    SelectCurrentPrinterOrDefault();
    printing_ = true;
    aborted_ = false;
    pageNumber_ = 0;
    if (!rawMode_) {
        TPrinterCanvas& canvas = Canvas();
        canvas.Refresh();
        canvas.BeginDoc();
    }
    try {
        DoBeginDoc();
    } catch (...) {
        // A document the spooler refused never ran: nothing is left to end.
        printing_ = false;
        throw;
    }
    BeginPage();
    if (!rawMode_) {
        Canvas().Font.PixelsPerInch = GetYDPI();
    }
}

void TPrinter::BeginPage()
{
    CheckPrinting(true);
    ++pageNumber_;
    if (!rawMode_) {
        Canvas().BeginPage();
    }
    DoBeginPage();
}

void TPrinter::EndPage()
{
    if (!rawMode_) {
        Canvas().EndPage();
    }
    DoEndPage();
}

// By default a new page is an end and a begin, both with their hooks. With OwnNewPage the back end
// does it in one DoNewPage; BeginPage is then not run, so the page number is raised here.
void TPrinter::NewPage()
{
    if (!OwnNewPage) {
        EndPage();
        BeginPage();
        return;
    }
    CheckPrinting(true);
    ++pageNumber_;
    if (!rawMode_) {
        Canvas().NewPage();
    }
    DoNewPage();
}

uint32_t TPrinter::EndDoc()
{
    EndPage();
    CheckPrinting(true);
    if (!rawMode_) {
        Canvas().EndDoc();
    }
    // The hook is told whether the document was aborted, so the flag is cleared only after it
    // returns.
    uint32_t result = DoEndDoc(aborted_);
    printing_ = false;
    aborted_ = false;
    pageNumber_ = 0;
    return result;
}

void TPrinter::Abort()
{
    CheckPrinting(true);
    DoAbort();
    // Set before EndDoc, which passes it to DoEndDoc and then resets the state, so an aborted
    // printer is ready for another BeginDoc.
    aborted_ = true;
    EndDoc();
}

// A count below 1 from the back end is read as 1; SetCopies applies the same floor, so 0 or -3 is
// stored as 1.
int32_t TPrinter::GetCopies()
{
    int32_t copies = DoGetCopies();
    return copies < 1 ? 1 : copies;
}

void TPrinter::SetCopies(int32_t copies)
{
    CheckPrinting(false);
    if (Printers().empty()) {
        throw EPrinter("No printers found.");
    }
    DoSetCopies(copies < 1 ? 1 : copies);
}

TPrinterOrientation TPrinter::GetOrientation()
{
    return DoGetOrientation();
}

// Allowed while printing too. Fallback papers read the orientation on each query, so the page size
// turns with it at once.
void TPrinter::SetOrientation(TPrinterOrientation orientation)
{
    DoSetOrientation(orientation);
}

TPaperSize& TPrinter::PaperSize()
{
    if (!paperSize_) {
        paperSize_ = std::make_unique<TPaperSize>(this);
    }
    return *paperSize_;
}

// The width of the work area in canvas units, or 0 without printers; this test keeps the fallback
// papers from giving a size for a printer that does not exist.
int32_t TPrinter::PageWidth()
{
    if (Printers().empty()) {
        return 0;
    }
    TRect work = PaperSize().PaperRect().WorkRect;
    return work.Right - work.Left;
}

int32_t TPrinter::PageHeight()
{
    if (Printers().empty()) {
        return 0;
    }
    TRect work = PaperSize().PaperRect().WorkRect;
    return work.Bottom - work.Top;
}

std::string TPrinter::GetBinName()
{
    return DoGetBinName();
}

void TPrinter::SetBinName(const std::string& name)
{
    CheckPrinting(false);
    DoSetBinName(name);
}

std::string TPrinter::DefaultBinName()
{
    return DoGetDefaultBinName();
}

std::string TPrinter::GetMediaTypeName()
{
    return DoGetMediaTypeName();
}

void TPrinter::SetMediaTypeName(const std::string& name)
{
    DoSetMediaTypeName(name);
}

// Setting the current mode again is allowed even while printing; a real change raises then.
// RawModeChanging runs while the old mode is still in force.
void TPrinter::SetRawMode(bool value)
{
    if (value == rawMode_) {
        return;
    }
    CheckPrinting(false);
    RawModeChanging();
    rawMode_ = value;
}

// Created on first use and kept until the printer is destroyed, so the canvas class is asked for
// just once. Raises in raw mode, and when there is no class or it makes no canvas.
TPrinterCanvas& TPrinter::Canvas()
{
    CheckRawMode(false, "Canvas not allowed in Raw Mode");
    if (!canvas_) {
        TPrinterCanvasRef canvasClass = GetCanvasClass();
        if (!canvasClass) {
            throw Exception("Canvas Class not defined.");
        }
        canvas_ = canvasClass(this);
        if (!canvas_) {
            throw Exception("Canvas Class not defined.");
        }
    }
    return *canvas_;
}

// A class set on the printer goes before the back end's default; raw mode has none.
TPrinterCanvasRef TPrinter::GetCanvasClass()
{
    if (rawMode_) {
        return {};
    }
    if (canvasClass_) {
        return canvasClass_;
    }
    return DoGetDefaultCanvasClass();
}

// Works both ways: true demands an open document and false demands that none is open.
void TPrinter::CheckPrinting(bool value)
{
    if (printing_ != value) {
        throw EPrinter(value ? "Printer is not printing" : "Printer is printing");
    }
}

void TPrinter::CheckRawMode(bool value, const std::string& message)
{
    if (rawMode_ != value) {
        if (!message.empty()) {
            throw EPrinter(message);
        }
        throw EPrinter(value ? "Printer is not in Raw Mode" : "Printer is in Raw Mode");
    }
}

// Does nothing once a printer is selected. Otherwise entry 0 is selected for real, in contrast to
// GetPrinterIndex, which only reports it; with no printers the index stays negative and nothing is
// raised.
void TPrinter::SelectCurrentPrinterOrDefault()
{
    if (printerIndex_ < 0 && !Printers().empty()) {
        SetPrinterIndex(0);
    }
}

} // namespace orvn
