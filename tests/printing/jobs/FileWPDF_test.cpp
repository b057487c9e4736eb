// The PDF printer's placement arithmetic and its page flow over a scripted
// document and printer (the real renderer is in FileWPDF_qt_test).
#include "printing/jobs/FileWPDF.h"

#include <gtest/gtest.h>

#include "tests/printing/jobs/DocumentTestSupport.h"

namespace orvn {
namespace {

const TRect kLetter{0, 0, 612, 792};

TPdfPlacementInput Input(double pw, double ph, TRect work, TRect sheet = kLetter)
{
    TPdfPlacementInput in;
    in.PageWidth = pw;
    in.PageHeight = ph;
    in.Work = work;
    in.Physical = sheet;
    return in;
}

TEST(PdfPlacement, FittedPagesKeepTheirShapeAndAreCentredHalvesToEven)
{
    struct Case {
        const char* What;
        TPdfPlacementInput In;
        TRect Target;
        int32_t Rotation;
    };
    auto fit = [](TPdfPlacementInput in, int32_t rotation = 0, bool autoRotate = false) {
        in.Sizing = 1;
        in.Rotation = rotation;
        in.AutoRotate = autoRotate;
        return in;
    };
    const Case cases[] = {
        // W = 594, H = 774, s = 0.9706: 594 x 769 at (0, 2).
        {"letter on (18,18,594,774)", fit(Input(612, 792, {18, 18, 594, 774})), {0, 2, 594, 771}, 0},
        // (100 - 85) / 2 = 7.5 -> 8; (100 - 95) / 2 = 2.5 -> 2.
        {"halves to even", fit(Input(85, 100, {0, 0, 100, 100})), {8, 0, 93, 100}, 0},
        {"halves to even, other side", fit(Input(95, 100, {0, 0, 100, 100})), {2, 0, 97, 100}, 0},
        {"quarter turn", fit(Input(792, 612, {0, 0, 612, 792}), 1), {0, 0, 612, 792}, 1},
        {"landscape page turned", fit(Input(792, 612, {0, 0, 612, 792}), 0, true), {0, 0, 612, 792}, 3},
        {"portrait page not turned", fit(Input(612, 792, {0, 0, 612, 792}), 3, true), {0, 0, 612, 792}, 0},
    };
    for (const Case& c : cases) {
        const TPdfPlacement p = PlacePdfPage(c.In);
        EXPECT_EQ(c.Target, p.Target) << c.What;
        EXPECT_EQ(c.Rotation, p.Rotation) << c.What;
        EXPECT_FALSE(p.Matched) << c.What;
    }
}

// A custom paper is printable to its edges: a page is fitted to all of it.
TEST(PdfPlacement, ACustomPaperIsAllPrintable)
{
    const TPaperRect letter{kLetter, {18, 36, 594, 756}};
    TPdfPlacementInput in = PdfPaperInput(letter, std::make_pair(288.0, 432.0));
    EXPECT_EQ((TRect{0, 0, 288, 432}), in.Work);
    EXPECT_EQ((TRect{0, 0, 288, 432}), in.Physical);
    in.PageWidth = 612;
    in.PageHeight = 792;
    in.Sizing = 1;
    // s = min(288 / 612, 432 / 792) = 0.4706: 288 x 372.7 -> 373, (432 - 373) / 2 = 29.5 -> 30.
    EXPECT_EQ((TRect{0, 30, 288, 403}), PlacePdfPage(in).Target);
    EXPECT_EQ(letter.WorkRect, PdfPaperInput(letter, std::nullopt).Work);
}

// A page the size of the sheet (2 points of tolerance) keeps its place: its
// printable part is drawn over the printable area, not moved to the corner.
TEST(PdfPlacement, AMatchedPageIsDrawnAtItsRealPlace)
{
    const TRect work{18, 36, 594, 756};
    TPdfPlacement p = PlacePdfPage(Input(611, 793, work));
    EXPECT_TRUE(p.Matched);
    EXPECT_EQ(work, p.Target);

    EXPECT_FALSE(PlacePdfPage(Input(609, 792, work)).Matched);
    // On landscape paper a portrait page matches only once it is turned.
    const TRect turned{0, 0, 792, 612};
    TPdfPlacementInput in = Input(612, 792, {0, 0, 792, 612}, turned);
    EXPECT_FALSE(PlacePdfPage(in).Matched);
    in.Rotation = 1;
    EXPECT_TRUE(PlacePdfPage(in).Matched);
}

TEST(PdfPlacement, OwnSizeCentresTakesTheMarginsAndScalesAboutItsPlace)
{
    // A 300 x 400 page on Letter with work (18, 18, 594, 774): W = 612, H = 792.
    TPdfPlacementInput in = Input(300, 400, {18, 18, 594, 774});
    EXPECT_EQ((TRect{0, 0, 282, 382}), PlacePdfPage(in).Target);
    in.AutoCenter = true;
    EXPECT_EQ((TRect{156, 196, 438, 578}), PlacePdfPage(in).Target);
    in.AutoCenterV = false;
    EXPECT_EQ((TRect{156, 0, 438, 382}), PlacePdfPage(in).Target);
    // 50 %: 141 x 191 about the centre of 282 x 382; (282 - 141) / 2 = 70.5 -> 70.
    in.AutoCenterV = true;
    in.Scale = 50;
    EXPECT_EQ((TRect{226, 292, 367, 483}), PlacePdfPage(in).Target);
    // Huge scales stop at the 32-bit range instead of overflowing.
    in.Scale = 2000000000;
    const TPdfPlacement huge = PlacePdfPage(in);
    EXPECT_LT(huge.Target.Left, huge.Target.Right);
}

TEST(PdfPlacement, AutoRotationAtOwnSizeTurnsThePageToThePaperAndSetsTheOrientation)
{
    struct Case {
        double Pw, Ph;
        TRect Work;
        int32_t Rotation;
        TPrinterOrientation Orientation;
    };
    const TRect portrait{0, 0, 500, 700};
    const TRect landscape{0, 0, 700, 500};
    const Case cases[] = {
        {300, 400, portrait, 0, poPortrait},
        {300, 400, landscape, 3, poLandscape},
        {400, 300, landscape, 0, poLandscape},
        {400, 300, portrait, 3, poPortrait},
    };
    for (const Case& c : cases) {
        TPdfPlacementInput in = Input(c.Pw, c.Ph, c.Work, c.Work);
        in.AutoRotate = true;
        const TPdfPlacement p = PlacePdfPage(in);
        EXPECT_EQ(c.Rotation, p.Rotation) << c.Pw << "x" << c.Ph;
        ASSERT_TRUE(p.Orientation.has_value());
        EXPECT_EQ(c.Orientation, *p.Orientation);
    }
}

TEST(PdfPlacement, BitmapsAreRenderedAtTheResolutionAndCapped)
{
    EXPECT_EQ(2550, PdfBitmapSize(612, 792, 300, 0).Width);
    EXPECT_EQ(3300, PdfBitmapSize(612, 792, 300, 0).Height);
    EXPECT_EQ(3300, PdfBitmapSize(612, 792, 300, 1).Width);
    // 200 x 200 inches at 1200 dpi would be 5.8e10 pixels.
    const TPixelSize big = PdfBitmapSize(14400, 14400, 1200, 0);
    EXPECT_LE(int64_t{big.Width} * big.Height, kMaxPdfPagePixels);
    EXPECT_NEAR(big.Width, big.Height, 1);
    const TPixelSize sliver = PdfBitmapSize(14400, 1, 1200, 0);
    EXPECT_GE(sliver.Height, 1);
    EXPECT_LE(int64_t{sliver.Width} * sliver.Height, kMaxPdfPagePixels);
}

// ---- the file printer over a scripted document

struct TDrawnBitmap {
    int32_t Page;
    TRect Target;
    int32_t Width, Height;
};

class TBitmapCanvas : public TPrinterCanvas {
public:
    TBitmapCanvas(TPrinter* printer, std::vector<TDrawnBitmap>* out) : TPrinterCanvas(printer), out_(out) {}

protected:
    void DoStretchDraw(const TRect& rect, const TBitmap& bitmap) override
    {
        out_->push_back({PageNumber, rect, bitmap.Width(), bitmap.Height()});
    }

private:
    std::vector<TDrawnBitmap>* out_;
};

class TPdfTestPrinter : public test::TLetterPrinter {
public:
    TPdfTestPrinter()
    {
        Dpi = 144;
        Work = TRect{18, 36, 594, 756};
        SetCanvasClass([this](TPrinter* p) { return std::make_unique<TBitmapCanvas>(p, &Drawn); });
    }
    std::vector<TDrawnBitmap> Drawn;
};

// Pages of the sizes given; page 3 (index 2) fails to render when asked.
class TScriptedDocument : public TPdfRenderer {
public:
    explicit TScriptedDocument(std::vector<TPdfPageSize> pages) : pages_(std::move(pages)) {}
    int32_t PageCount() override { return static_cast<int32_t>(pages_.size()); }
    TPdfPageSize PageSize(int32_t index) override { return pages_.at(static_cast<size_t>(index)); }
    TBitmap RenderPage(int32_t index, int32_t width, int32_t height, int32_t turns, const TPdfRenderOptions& options,
                       const std::optional<TRect>& region) override
    {
        Renders.push_back({index, width, height, turns, options.Grayscale, region});
        if (FailAt == index)
            throw Exception(kPdfErrorPage);
        TBitmap b;
        const TRect r = region.value_or(TRect{0, 0, width, height});
        b.SetSize(r.Right - r.Left, r.Bottom - r.Top, pf32bit);
        return b;
    }
    struct TRender {
        int32_t Index, Width, Height, Turns;
        bool Grey;
        std::optional<TRect> Region;
    };
    static inline std::vector<TRender> Renders;
    static inline int32_t FailAt = -1;
    static inline std::string Password;

private:
    std::vector<TPdfPageSize> pages_;
};

class FileWPDFTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        TScriptedDocument::Renders.clear();
        TScriptedDocument::FailAt = -1;
        RegisterPdfRendererFactory([](const std::string&, const std::string& password) -> std::unique_ptr<TPdfRenderer> {
            TScriptedDocument::Password = password;
            return std::make_unique<TScriptedDocument>(
                std::vector<TPdfPageSize>{{612, 792}, {792, 612}, {300, 400}, {612, 792}});
        });
        info_.FileName = "a.pdf";
    }
    void TearDown() override { RegisterPdfRendererFactory(nullptr); }

    TPdfTestPrinter printer_;
    TJobFilePDFInfo info_;
};

TEST_F(FileWPDFTest, EachPageIsRenderedAtTheResolutionAndDrawnOnItsOwnSheet)
{
    info_.Range = "4,2";
    info_.Grayscale = true;
    info_.AutoRotate = true;
    info_.Password = "sealed";
    info_.OnDecryptPassword = [](const std::string& sealed) { return "clear:" + sealed; };
    info_.GetFile(&printer_)->Print();
    EXPECT_EQ("clear:sealed", TScriptedDocument::Password);
    EXPECT_EQ(1, printer_.Documents);
    ASSERT_EQ(2u, TScriptedDocument::Renders.size());
    // Page 4 matches Letter: only its printable part, taken at 2 pixels a point.
    const auto& first = TScriptedDocument::Renders[0];
    EXPECT_EQ(3, first.Index);
    EXPECT_EQ(1224, first.Width);
    EXPECT_EQ(1584, first.Height);
    EXPECT_TRUE(first.Grey);
    ASSERT_TRUE(first.Region.has_value());
    EXPECT_EQ((TRect{36, 72, 1188, 1512}), *first.Region);
    // Page 2 is landscape: turned to the portrait paper.
    EXPECT_EQ(3, TScriptedDocument::Renders[1].Turns);
    EXPECT_EQ(1224, TScriptedDocument::Renders[1].Width);
    ASSERT_EQ(2u, printer_.Drawn.size());
    EXPECT_EQ(1, printer_.Drawn[0].Page);
    EXPECT_EQ((TRect{18, 36, 594, 756}), printer_.Drawn[0].Target);
    EXPECT_EQ(2, printer_.Drawn[1].Page);
    EXPECT_EQ(2u, printer_.Sheets.size());
    // The printer is left in portrait.
    EXPECT_EQ(poPortrait, printer_.Orientation);
}

// A page that fails spools nothing of its file; a page number outside the
// document or one that is not a number fails with its text.
TEST_F(FileWPDFTest, AFailingPageAbortsTheDocumentItBegan)
{
    TScriptedDocument::FailAt = 2;
    info_.Range = "1-3";
    try {
        info_.GetFile(&printer_)->Print();
        FAIL() << "no failure";
    } catch (const Exception& e) {
        EXPECT_STREQ(kPdfErrorPage, e.what());
    }
    EXPECT_EQ(1, printer_.Aborts);
    EXPECT_EQ(1, printer_.Documents);

    info_.Range = "5";
    try {
        info_.GetFile(&printer_)->Print();
        FAIL() << "no failure";
    } catch (const Exception& e) {
        EXPECT_EQ("a.pdf: Invalid Page Range", std::string(e.what()));
    }
}

TEST_F(FileWPDFTest, InsideAnOpenDocumentPagesFollowWithoutBeginningOrEnding)
{
    // The pages a file group hands its member.
    struct TMember : TFileWPDF {
        using TFileWPDF::DoPrint;
        using TFileWPDF::TFileWPDF;
    } member("a.pdf", &printer_, &info_);
    printer_.BeginDoc();
    EXPECT_EQ(0u, member.DoPrint(TStrings{"1", "3"}));
    EXPECT_TRUE(printer_.Printing());
    EXPECT_EQ(2u, printer_.Sheets.size());
    printer_.EndDoc();
    EXPECT_EQ(1, printer_.Documents);
}

TEST_F(FileWPDFTest, WithoutTheLibraryTheFileFailsWithItsText)
{
    RegisterPdfRendererFactory(nullptr);
    try {
        info_.GetFile(&printer_);
        FAIL() << "no failure";
    } catch (const Exception& e) {
        EXPECT_EQ("The PDF library is not loaded", std::string(e.what()));
    }
}

} // namespace
} // namespace orvn
