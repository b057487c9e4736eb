// The PDF printer's page flow over a scripted document and printer, on a
// canvas in points (the real renderer is in PdfRenderer_qt_test).
#include "printing/jobs/FileWPDF.h"

#include <gtest/gtest.h>

#include "tests/printing/jobs/DocumentTestSupport.h"

namespace orvn {
namespace {

// ---- the file printer over a scripted document

struct TDrawnBitmap {
    int32_t Page;
    TRect Target;
    int32_t Width, Height;
};

// Records each bitmap instead of painting it. The list is not owned and must outlive the canvas;
// TPdfTestPrinter passes its own Drawn.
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

// A Letter printer at 144 dpi whose printable area leaves out 18 points at the sides and 36 at the
// top and bottom. The canvas factory captures this, so the printer must not be copied or moved.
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
        // Recorded before the failure check, so a page that fails is listed too.
        Renders.push_back({index, width, height, turns, options.Grayscale, region});
        if (FailAt == index)
            throw Exception(kPdfErrorPage);
        TBitmap b;
        // With a region the bitmap has only the region's size: {36, 72, 1188, 1512} gives 1152 x
        // 1440. Without one it covers the whole page.
        const TRect r = region.value_or(TRect{0, 0, width, height});
        b.SetSize(r.Right - r.Left, r.Bottom - r.Top, pf32bit);
        return b;
    }
    struct TRender {
        int32_t Index, Width, Height, Turns;
        bool Grey;
        std::optional<TRect> Region;
    };
    // Static because the renderer is made inside GetFile, out of a test's reach. The values
    // outlive each renderer, so SetUp has to reset Renders and FailAt.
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
        // The file name is ignored, so a.pdf need not exist. Pages 1 and 4 are Letter, page 2 is
        // landscape and page 3 is smaller.
        RegisterPdfRendererFactory([](const std::string&, const std::string& password) -> std::unique_ptr<TPdfRenderer> {
            TScriptedDocument::Password = password;
            return std::make_unique<TScriptedDocument>(
                std::vector<TPdfPageSize>{{612, 792}, {792, 612}, {300, 400}, {612, 792}});
        });
        info_.FileName = "a.pdf";
    }
    // The registration is not tied to the fixture, so it is taken back here to keep the scripted
    // document out of later tests.
    void TearDown() override { RegisterPdfRendererFactory(nullptr); }

    TPdfTestPrinter printer_;
    TJobFilePDFInfo info_;
};

TEST_F(FileWPDFTest, EachPageIsRenderedAtTheResolutionAndDrawnOnItsOwnSheet)
{
    // The order of the range is kept: page 4 is rendered first, then page 2.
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
    // 612 points at 144 dpi are 612 * 144 / 72 = 1224 pixels, and 792 points are 1584. This is the
    // size of the whole page, even though only a region of it is rendered.
    EXPECT_EQ(1224, first.Width);
    EXPECT_EQ(1584, first.Height);
    EXPECT_TRUE(first.Grey);
    ASSERT_TRUE(first.Region.has_value());
    // The printable area {18, 36, 594, 756} in points, times 2.
    EXPECT_EQ((TRect{36, 72, 1188, 1512}), *first.Region);
    // Page 2 is landscape: turned to the portrait paper.
    EXPECT_EQ(3, TScriptedDocument::Renders[1].Turns);
    // The page is 792 points wide, but the width asked for is that after the turn: 612 points, so
    // 1224 pixels.
    EXPECT_EQ(1224, TScriptedDocument::Renders[1].Width);
    ASSERT_EQ(2u, printer_.Drawn.size());
    // This counts sheets, not pages of the file: page 4 lands on sheet 1. The target below is in
    // points, unlike the region above, which is in pixels.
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
    // The index counts from 0, so this is page 3, and pages 1 and 2 are rendered before the
    // failure.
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

    // The document has four pages, so 5 is the first number past its end. FailAt is still set, but
    // page 3 is not in this range.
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
    // The test opens the document itself, so DoPrint must add its sheets to it and leave it open.
    printer_.BeginDoc();
    // The result is 0 because the member has no print job of its own.
    EXPECT_EQ(0u, member.DoPrint(TStrings{"1", "3"}));
    EXPECT_TRUE(printer_.Printing());
    EXPECT_EQ(2u, printer_.Sheets.size());
    printer_.EndDoc();
    // Still one after EndDoc, which shows that DoPrint began no second document.
    EXPECT_EQ(1, printer_.Documents);
}

TEST_F(FileWPDFTest, WithoutTheLibraryTheFileFailsWithItsText)
{
    // Undoes the registration made in SetUp. GetFile alone must then fail, before there is
    // anything to print.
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
