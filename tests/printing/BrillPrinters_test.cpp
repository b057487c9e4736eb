#include "printing/BrillPrinters.h"

#include <gtest/gtest.h>

#include "tests/support/Raised.h"

namespace orvn {
namespace {

using test::MessageOf;

// A back end with fixed printers that records what the base asks of it.
class FakePrinter : public TPrinter {
public:
    // The order matters: the first name is the one the base takes as the default printer.
    TStrings Names{"Default One", "Second", "Third"};
    TStrings PaperNames;          // empty: the built-in papers
    int32_t Dpi = 72;
    int32_t Copies = 1;
    TPrinterOrientation Orientation = poPortrait;
    std::vector<std::string> SetPrinterCalls;
    int SelectedCalls = 0;
    std::vector<std::string> Calls;
    int RefuseDefault = 0; // DoSetPrinter of the first printer answers this when not 0

    FakePrinter() = default;
    // Called here and not left to the base destructor, because once this destructor has finished,
    // virtual calls no longer reach the overrides of this class.
    ~FakePrinter() override { BeginDestroy(); }

    using TPrinter::CheckRawMode;

protected:
    void DoEnumPrinters(TStrings& list) override { list = Names; }
    // Answers the index of the name, or -1 for an unknown one. The comparison is exact, so a name
    // that the base passes on in the wrong case would not be found.
    int32_t DoSetPrinter(const std::string& name) override
    {
        SetPrinterCalls.push_back(name);
        for (size_t i = 0; i < Names.size(); ++i) {
            if (Names[i] == name) {
                // Only the first printer can be refused; the others stay selectable, so a test can
                // first set up an old selection.
                if (i == 0 && RefuseDefault != 0) {
                    return RefuseDefault;
                }
                return static_cast<int32_t>(i);
            }
        }
        return -1;
    }
    void PrinterSelected() override { ++SelectedCalls; }
    void DoEnumPapers(TStrings& list) override { list = PaperNames; }
    int32_t DoGetCopies() override { return Copies; }
    void DoSetCopies(int32_t n) override { Copies = n; }
    TPrinterOrientation DoGetOrientation() override { return Orientation; }
    void DoSetOrientation(TPrinterOrientation o) override { Orientation = o; }
    void DoBeginDoc() override { Calls.push_back("BeginDoc"); }
    void DoBeginPage() override { Calls.push_back("BeginPage"); }
    void DoEndPage() override { Calls.push_back("EndPage"); }
    // 77 is an arbitrary job id; the protocol test checks that EndDoc hands it through unchanged.
    uint32_t DoEndDoc(bool aborted) override
    {
        Calls.push_back(aborted ? "EndDoc(aborted)" : "EndDoc");
        return 77;
    }
    void DoAbort() override { Calls.push_back("Abort"); }

public:
    int32_t GetXDPI() override { return Dpi; }
    int32_t GetYDPI() override { return Dpi; }
};

// A canvas that records the hooks it receives.
class RecordingCanvas : public TPrinterCanvas {
public:
    // The log is borrowed and has to outlive the hook calls. Passing the printer's own Calls puts
    // both sets of entries into one sequence.
    RecordingCanvas(TPrinter* printer, std::vector<std::string>* log) : TPrinterCanvas(printer), log_(log) {}
    void BeginDoc() override
    {
        TPrinterCanvas::BeginDoc();
        log_->push_back("canvas.BeginDoc");
    }
    void BeginPage() override
    {
        TPrinterCanvas::BeginPage();
        log_->push_back("canvas.BeginPage");
    }
    void EndPage() override { log_->push_back("canvas.EndPage"); }
    void EndDoc() override { log_->push_back("canvas.EndDoc"); }

private:
    std::vector<std::string>* log_;
};

// The first getter triggers the selection. The second finds it done, so the back end is asked once
// for two reads.
TEST(BrillPrintersTest, FirstPrinterIsSelectedOnFirstUse)
{
    FakePrinter p;
    EXPECT_EQ(0, p.GetPrinterIndex());
    EXPECT_EQ("Default One", p.PrinterName());
    EXPECT_EQ((std::vector<std::string>{"Default One"}), p.SetPrinterCalls);
}

TEST(BrillPrintersTest, SetPrinterByName)
{
    FakePrinter p;
    p.Printers();
    p.SetPrinterCalls.clear();
    int selected = p.SelectedCalls;

    // This call raises PrinterSelected once more but does not go through DoSetPrinter: the call
    // list checked further down is still empty.
    p.SetPrinter("");
    EXPECT_EQ(0, p.GetPrinterIndex());
    EXPECT_EQ(selected + 1, p.SelectedCalls);

    p.SetPrinter("Default One"); // already selected: the back end is not asked again
    EXPECT_TRUE(p.SetPrinterCalls.empty());

    // Any case finds the printer, and the back end gets the list's spelling.
    p.SetPrinter("sECOND");
    EXPECT_EQ(1, p.GetPrinterIndex());
    EXPECT_EQ((std::vector<std::string>{"Second"}), p.SetPrinterCalls);

    EXPECT_EQ("Printer \"Nobody\" doesn't exist.", MessageOf<EPrinter>([&] { p.SetPrinter("Nobody"); }));
    // A failed lookup leaves "Second" selected.
    EXPECT_EQ(1, p.GetPrinterIndex());
}

// The name "*" asks for the default printer, and the printer list is read again on the way.
TEST(BrillPrintersTest, DefaultPrinterSelection)
{
    FakePrinter p;
    p.SetPrinter("Third");
    p.SetPrinter("*");
    EXPECT_EQ(0, p.GetPrinterIndex());

    // A back end that refuses the default printer: the old selection stays.
    p.SetPrinter("Third");
    // DoSetPrinter now answers 5 where index 0 was asked for, which the base takes as a refusal.
    p.RefuseDefault = 5;
    EXPECT_EQ("Unable to set default printer!", MessageOf<EPrinter>([&] { p.SetPrinter("*"); }));
    EXPECT_EQ(2, p.GetPrinterIndex());

    // The list shrank in the refresh: the old index is no longer restored.
    p.Names = {"Default One"};
    // The old index 2 does not fit a list of one name, so restoring it would point past the end.
    EXPECT_EQ("Unable to set default printer!", MessageOf<EPrinter>([&] { p.SetPrinter("*"); }));
    EXPECT_EQ(0, p.GetPrinterIndex()); // none selected reads as the first
    EXPECT_EQ("Default One", p.PrinterName());
}

// Without printers, reading gives neutral values (-1, an empty name, width 0), while changing
// something throws.
TEST(BrillPrintersTest, SetPrinterIndexErrors)
{
    FakePrinter none;
    none.Names.clear();
    EXPECT_EQ(-1, none.GetPrinterIndex());
    EXPECT_EQ("", none.PrinterName());
    EXPECT_EQ("No printers defined!", MessageOf<EPrinter>([&] { none.SetPrinterIndex(-1); }));
    EXPECT_EQ("No printers found.", MessageOf<EPrinter>([&] { none.SetCopies(2); }));
    EXPECT_EQ(0, none.PageWidth());

    // With three printers the indexes 0 to 2 are valid and -1 stands for the default; 5 and -2 lie
    // outside on either side.
    FakePrinter p;
    EXPECT_EQ("Printer index out of range!", MessageOf<EPrinter>([&] { p.SetPrinterIndex(5); }));
    EXPECT_EQ("Printer index out of range!", MessageOf<EPrinter>([&] { p.SetPrinterIndex(-2); }));
    p.SetPrinterIndex(2);
    EXPECT_EQ("Third", p.PrinterName());
    p.SetPrinterIndex(-1);
    EXPECT_EQ("Default One", p.PrinterName());
}

TEST(BrillPrintersTest, RefreshKeepsTheSelectionByName)
{
    FakePrinter p;
    p.SetPrinter("Third");
    // "New" pushes "Third" from index 2 to 3. Keeping the bare index would silently switch the
    // user to "Second".
    p.Names = {"Default One", "New", "Second", "Third"};
    p.Refresh();
    EXPECT_EQ(3, p.GetPrinterIndex());
    EXPECT_EQ(4u, p.Printers().size());
}

// The limit works both ways: SetCopies raises 0 to 1 before it reaches the back end, and GetCopies
// raises a 0 that the back end reports.
TEST(BrillPrintersTest, CopiesAreAtLeastOne)
{
    FakePrinter p;
    p.SetCopies(0);
    EXPECT_EQ(1, p.Copies);
    p.Copies = 0;
    EXPECT_EQ(1, p.GetCopies());
    p.SetCopies(3);
    EXPECT_EQ(3, p.GetCopies());
}

TEST(BrillPrintersTest, BuiltInPapersFollowTheCanvasUnits)
{
    struct Case {
        int32_t Dpi;
        const char* Paper;
        TPrinterOrientation Orientation;
        TRect Expected;
    };
    // Sizes are inches times dots per inch: Letter at 300 is 8.5 * 300 = 2550 by 11 * 300 = 3300,
    // and Legal is 14 * 300 = 4200 high. Both landscape orientations swap width and height; the
    // reverse portrait one does not.
    const Case cases[] = {
        {72, "A4", poPortrait, {0, 0, 595, 842}},
        {72, "A4", poLandscape, {0, 0, 842, 595}},
        {72, "A4", poReverseLandscape, {0, 0, 842, 595}},
        {72, "A4", poReversePortrait, {0, 0, 595, 842}},
        {300, "Letter", poPortrait, {0, 0, 2550, 3300}},
        {1, "Letter", poPortrait, {0, 0, 8, 11}}, // 8.5 rounds to even
        {300, "Legal", poPortrait, {0, 0, 2550, 4200}},
    };
    for (const Case& c : cases) {
        FakePrinter p;
        p.Dpi = c.Dpi;
        p.Orientation = c.Orientation;
        EXPECT_EQ((TStrings{"Letter", "A4", "Legal"}), p.PaperSize().SupportedPapers());
        TPaperRect rect = p.PaperSize().PaperRectOfName(c.Paper);
        EXPECT_EQ(c.Expected, rect.PhysicalRect) << c.Dpi << " " << c.Paper << " " << c.Orientation;
        // The built-in papers have no unprintable border, so the work area equals the whole sheet.
        EXPECT_EQ(c.Expected, rect.WorkRect);
    }
}

TEST(BrillPrintersTest, PaperSelection)
{
    FakePrinter p;
    TPaperSize& papers = p.PaperSize();
    EXPECT_EQ("Letter", papers.GetPaperName());
    EXPECT_EQ("Letter", papers.DefaultPaperName());
    // Any case finds the paper, and the name read back has the spelling of the list. The page size
    // of the printer follows the new paper at once.
    papers.SetPaperName("a4");
    EXPECT_EQ("A4", papers.GetPaperName());
    EXPECT_EQ(595, papers.PhysPaperWidth());
    EXPECT_EQ(842, papers.PhysPaperHeight());
    EXPECT_EQ(595, p.PageWidth());
    EXPECT_EQ(842, p.PageHeight());

    EXPECT_EQ("Paper \"Tabloid\" not supported!", MessageOf<EPrinter>([&] { papers.SetPaperName("Tabloid"); }));
    EXPECT_EQ("A4", papers.GetPaperName());
    EXPECT_EQ("Paper \"Tabloid\" not supported!", MessageOf<EPrinter>([&] { papers.PaperRectOfName("Tabloid"); }));

    // Papers of the back end without a rectangle.
    FakePrinter q;
    // A list from the back end takes the place of the built-in papers, so "Odd" is a known name
    // for which nobody supplies a size.
    q.PaperNames = {"Odd"};
    EXPECT_EQ("The paper \"Odd\" has no defined rectangle!",
              MessageOf<EPrinter>([&] { q.PaperSize().PaperRectOfName("Odd"); }));
}

TEST(BrillPrintersTest, PaperSizeNeedsAnOwner)
{
    // The constructor itself throws, so no paper size object can exist without its printer.
    EXPECT_EQ("TMediaSize.Create, aOwner must be defined!", MessageOf<Exception>([] { TPaperSize size(nullptr); }));
}

TEST(BrillPrintersTest, PageDocumentProtocol)
{
    FakePrinter p;
    std::vector<std::string>& log = p.Calls;
    // The canvas writes into the printer's own call list, so the expected sequences below also fix
    // the order between canvas and back end.
    p.SetCanvasClass([&log](TPrinter* printer) { return std::make_unique<RecordingCanvas>(printer, &log); });

    EXPECT_EQ("Printer is not printing", MessageOf<EPrinter>([&] { p.EndDoc(); }));
    log.clear();
    p.BeginDoc();
    EXPECT_EQ("Printer is printing", MessageOf<EPrinter>([&] { p.BeginDoc(); }));
    EXPECT_EQ("Printer is printing", MessageOf<EPrinter>([&] { p.SetCopies(2); }));
    EXPECT_EQ("Printer is printing", MessageOf<EPrinter>([&] { p.SetBinName("x"); }));
    EXPECT_EQ("Printer is printing", MessageOf<EPrinter>([&] { p.SetRawMode(true); }));
    EXPECT_EQ("Printer is printing", MessageOf<EPrinter>([&] { p.Refresh(); }));
    EXPECT_EQ("Printer is printing", MessageOf<EPrinter>([&] { p.SetPrinterIndex(2); }));
    p.SetRawMode(false); // unchanged: allowed while printing
    EXPECT_EQ(1, p.PageNumber());
    // The font takes over the printer's 72 dots per inch, so text sizes fit the page units.
    EXPECT_EQ(72, p.Canvas().Font.PixelsPerInch);
    p.NewPage();
    EXPECT_EQ(2, p.PageNumber());
    EXPECT_EQ(77u, p.EndDoc());
    EXPECT_FALSE(p.Printing());
    EXPECT_EQ(0, p.PageNumber());
    // NewPage closes page one and opens page two, which gives the middle four entries. At every
    // step the canvas hook runs before the back end hook.
    EXPECT_EQ((std::vector<std::string>{"canvas.BeginDoc", "BeginDoc", "canvas.BeginPage", "BeginPage",
                                        "canvas.EndPage", "EndPage", "canvas.BeginPage", "BeginPage",
                                        "canvas.EndPage", "EndPage", "canvas.EndDoc", "EndDoc"}),
              log);

    log.clear();
    p.BeginDoc();
    // The back end hears of the abort first. The open page and the document are then closed as
    // usual, with EndDoc told that it was aborted, and the Aborted flag is cleared again at the
    // end.
    p.Abort();
    EXPECT_FALSE(p.Printing());
    EXPECT_FALSE(p.Aborted());
    EXPECT_EQ((std::vector<std::string>{"canvas.BeginDoc", "BeginDoc", "canvas.BeginPage", "BeginPage", "Abort",
                                        "canvas.EndPage", "EndPage", "canvas.EndDoc", "EndDoc(aborted)"}),
              log);
    EXPECT_EQ("Printer is not printing", MessageOf<EPrinter>([&] { p.Abort(); }));
}

TEST(BrillPrintersTest, RawDocumentNeverTouchesTheCanvas)
{
    FakePrinter p;
    int made = 0;
    p.SetCanvasClass([&made](TPrinter* printer) {
        ++made;
        return std::make_unique<TPrinterCanvas>(printer);
    });
    p.SetRawMode(true);
    // Raw mode reports no canvas class although one was set above.
    EXPECT_FALSE(p.GetCanvasClass());
    EXPECT_EQ("Canvas not allowed in Raw Mode", MessageOf<EPrinter>([&] { p.Canvas(); }));
    p.BeginDoc();
    // Starts at 5 to prove that the base Write, which refuses the data, also resets the count to
    // 0.
    int32_t written = 5;
    EXPECT_FALSE(p.Write("abc", 3, written));
    EXPECT_EQ(0, written);
    p.EndDoc();
    EXPECT_EQ(0, made);
    EXPECT_EQ((std::vector<std::string>{"BeginDoc", "BeginPage", "EndPage", "EndDoc"}), p.Calls);
    // The argument is the mode the caller needs: false throws while raw mode is on, true throws
    // while it is off.
    EXPECT_EQ("Printer is in Raw Mode", MessageOf<EPrinter>([&] { p.CheckRawMode(false); }));
    p.SetRawMode(false);
    EXPECT_EQ("Printer is not in Raw Mode", MessageOf<EPrinter>([&] { p.CheckRawMode(true); }));
}

TEST(BrillPrintersTest, CanvasClassAndDrawingNeedADocument)
{
    FakePrinter p;
    // A factory that returns no canvas is treated like a missing one, so callers of Canvas() never
    // get a null reference.
    p.SetCanvasClass([](TPrinter*) { return std::unique_ptr<TPrinterCanvas>(); });
    EXPECT_EQ("Canvas Class not defined.", MessageOf<Exception>([&] { p.Canvas(); }));

    FakePrinter q;
    // The default canvas can be obtained before BeginDoc, but drawing on it needs an open
    // document.
    EXPECT_EQ("Printer is not printing", MessageOf<EPrinter>([&] { q.Canvas().TextOut(0, 0, "x"); }));
    q.BeginDoc();
    EXPECT_NO_THROW(q.Canvas().TextOut(0, 0, "x"));
    q.EndDoc();
}

TEST(BrillPrintersTest, CanvasMetrics)
{
    // With no printer the canvas assumes 300 dots per inch and A4: 297 mm / 25.4 * 300 rounds to
    // 3508. At 72 the same sheet is 842 high, less the margins of 10 and 20.
    TPrinterCanvas free(nullptr);
    EXPECT_EQ(300, free.GetYResolution());
    EXPECT_EQ(3508, free.GetPaperHeight());
    EXPECT_EQ(3508, free.GetPageHeight());
    free.YDPI = 72;
    free.TopMargin = 10;
    free.BottomMargin = 20;
    EXPECT_EQ(842 - 30, free.GetPageHeight());

    FakePrinter p;
    TPrinterCanvas& canvas = p.Canvas();
    EXPECT_EQ(72, canvas.GetYResolution());
    // With a printer its dots per inch and selected paper count instead: Letter is 11 * 72 = 792
    // high.
    EXPECT_EQ(792, canvas.GetPaperHeight());
    EXPECT_TRUE(canvas.DefaultMargins());
    EXPECT_EQ(792, canvas.GetPageHeight());
    canvas.TopMargin = 12;
    EXPECT_EQ(792 - 12, canvas.GetPageHeight());
}

TEST(BrillPrintersTest, BaseBinAndMediaWarningsGoToTheDebugLog)
{
    std::vector<std::string> lines;
    // The log hook is shared by all printers and refers to the local lines, so it has to be taken
    // out again before this test returns.
    SetPrinterDebugLog([&lines](const std::string& line) { lines.push_back(line); });
    struct TrayPrinter : FakePrinter {
        void DoEnumBins(TStrings& list) override { list = {"Upper"}; }
        void DoEnumMediaTypes(TStrings& list) override { list = {"Plain"}; }
    } p;
    p.SetBinName("Lower"); // the bins list does not exist yet: nothing
    // Fills the list of bins; from here on SetBinName has something to check the name against. An
    // unlisted bin or media type leads to a warning, not to an exception.
    p.Bins();
    p.MediaTypes();
    p.SetBinName("Lower");
    p.SetMediaTypeName("Glossy");
    SetPrinterDebugLog(nullptr);
    EXPECT_EQ((std::vector<std::string>{"Warning: bin Lower is not allowed", "Warning: media type Glossy is not allowed"}),
              lines);
}

} // namespace
} // namespace orvn
