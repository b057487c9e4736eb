// The text printer's page flow on a scripted printer whose canvas measures
// every character as a fixed width.
#include "printing/jobs/FileWTXT.h"

#include <gtest/gtest.h>

#include "tests/printing/jobs/DocumentTestSupport.h"

namespace orvn {
namespace {

// ---- the file printer on a scripted printer

struct TDrawn {
    int32_t Page;
    int32_t X;
    int32_t Y;
    std::string Text;
    TPrinterFont Font;
};

// Six points a character; records what is written on which page.
class TRecordingCanvas : public TPrinterCanvas {
public:
    explicit TRecordingCanvas(TPrinter* printer, std::vector<TDrawn>* out) : TPrinterCanvas(printer), out_(out) {}
    int32_t TextWidth(const std::string& text) override { return 6 * static_cast<int32_t>(text.size()); }
    double TextWidthExact(const std::string& text) override { return 6.0 * static_cast<double>(text.size()); }

protected:
    void DoTextOut(int32_t x, int32_t y, const std::string& text) override
    {
        out_->push_back({PageNumber, x, y, text, Font});
    }

private:
    std::vector<TDrawn>* out_;
};

// Letter in points at 72 dpi: the canvas and the layout share units.
class TTextPrinter : public test::TLetterPrinter {
public:
    TTextPrinter()
    {
        SetCanvasClass([this](TPrinter* p) { return std::make_unique<TRecordingCanvas>(p, &Drawn); });
    }
    std::vector<TDrawn> Drawn;
};

class FileWTXTTest : public ::testing::Test {
protected:
    std::unique_ptr<TFileBase> Make(const std::string& text)
    {
        test::WriteFile(dir_.Path() / "a.txt", text);
        info_.Folder = dir_.Str() + "/";
        info_.FileName = "a.txt";
        return info_.GetFile(&printer_);
    }
    test::TempDir dir_;
    TTextPrinter printer_;
    TJobFileTXTInfo info_;
};

std::string Lines(int count)
{
    std::string text;
    for (int i = 1; i <= count; ++i)
        text += "line" + std::to_string(i) + "\n";
    return text;
}

// 12-point lines on 792 - 72 points: 60 to a page. Each page is begun once,
// at the requested size, with no blank sheet before or after.
TEST_F(FileWTXTTest, PagesBeginOnceAndHoldTheLinesOfOnePitch)
{
    auto file = Make(Lines(61));
    file->Print();
    auto& txt = static_cast<TFileWTXT&>(*file);
    EXPECT_EQ(2, txt.PageCount);
    EXPECT_EQ(60, txt.LinesPerPage);
    EXPECT_EQ(2, static_cast<int>(printer_.Sheets.size()));
    EXPECT_EQ(1, printer_.Documents);
    ASSERT_EQ(61u, printer_.Drawn.size());
    EXPECT_EQ(1, printer_.Drawn[0].Page);
    EXPECT_EQ(36, printer_.Drawn[0].Y);
    EXPECT_EQ(36 + 59 * 12, printer_.Drawn[59].Y);
    EXPECT_EQ(2, printer_.Drawn[60].Page);
    EXPECT_EQ(36, printer_.Drawn[60].Y);
    EXPECT_EQ(10, printer_.Drawn[0].Font.Size);
    EXPECT_EQ("1-2", info_.Range);

    printer_.Drawn.clear();
    printer_.Sheets.clear();
    info_.Range.clear();
    Make("")->Print();
    EXPECT_EQ(1, static_cast<int>(printer_.Sheets.size()));
    EXPECT_TRUE(printer_.Drawn.empty());
}

// Size, style and colour reach the canvas as asked; centred and right-aligned
// lines are placed by their width; "#F00" is red, a non-colour black.
TEST_F(FileWTXTTest, FontColourAndAlignmentReachTheCanvas)
{
    info_.FontName = "DejaVu Serif";
    info_.FontSize = 7;
    info_.Bold = info_.Italic = info_.Underline = info_.Strikethrough = true;
    info_.Color = "#F00";
    info_.Alignment = 1;
    Make("abcd\nabcde\n")->Print();
    ASSERT_EQ(2u, printer_.Drawn.size());
    const TPrinterFont& f = printer_.Drawn[0].Font;
    EXPECT_EQ("DejaVu Serif", f.Name);
    EXPECT_EQ(7, f.Size);
    EXPECT_TRUE(f.Bold && f.Italic && f.Underline && f.Strikethrough);
    EXPECT_EQ(0xFF0000u, f.Color);
    // Area 612 - 72 = 540; (540 - 24) / 2 = 258; (540 - 30) / 2 = 255.
    EXPECT_EQ(36 + 258, printer_.Drawn[0].X);
    EXPECT_EQ(36 + 255, printer_.Drawn[1].X);
    EXPECT_EQ(36 + 8, printer_.Drawn[1].Y); // Round(7 * 1.2) = 8

    printer_.Drawn.clear();
    info_.Alignment = 2;
    info_.Color = "nocolour";
    Make("abcd\n")->Print();
    ASSERT_EQ(1u, printer_.Drawn.size());
    EXPECT_EQ(36 + 540 - 24, printer_.Drawn[0].X);
    EXPECT_EQ(0u, printer_.Drawn[0].Font.Color);
}

// Landscape lays out on the turned page: 792 - 72 points wide, so a line of
// 100 characters (600 points) stays whole; in portrait it wraps.
TEST_F(FileWTXTTest, LandscapeLaysOutOnTheTurnedPage)
{
    std::string words;
    for (int i = 0; i < 20; ++i)
        words += "abcd ";
    info_.Orientation = 1;
    auto file = Make(words + "\n");
    auto& txt = static_cast<TFileWTXT&>(*file);
    EXPECT_EQ(1u, txt.Lines.size());
    // 612 - 72 = 540 points tall: 45 lines.
    EXPECT_EQ(45, txt.LinesPerPage);
    file->Print();
    EXPECT_EQ(poLandscape, printer_.Orientation);

    info_.Orientation = 0;
    printer_.Orientation = poPortrait;
    EXPECT_EQ(2u, static_cast<TFileWTXT&>(*Make(words + "\n")).Lines.size());

    info_.Orientation = 2;
    Make("x")->Print();
    EXPECT_EQ(poReversePortrait, printer_.Orientation);
}

TEST_F(FileWTXTTest, NoWrappingKeepsLongLinesAndPageInputIsBounded)
{
    std::string longLine(300, 'x');
    info_.Alignment = 4;
    info_.FontSize = -4;
    info_.MarginLeft = -1;
    info_.MarginTop = std::numeric_limits<double>::quiet_NaN();
    auto file = Make(longLine + " " + longLine + "\n");
    file->Print();
    ASSERT_EQ(1u, printer_.Drawn.size());
    EXPECT_EQ(0, printer_.Drawn[0].X);
    EXPECT_EQ(0, printer_.Drawn[0].Y);
    EXPECT_EQ(1, printer_.Drawn[0].Font.Size);
}

TEST_F(FileWTXTTest, AFileThatCannotBeReadFailsBeforeAnythingPrints)
{
    info_.Folder = dir_.Str() + "/";
    info_.FileName = "missing.txt";
    EXPECT_THROW(info_.GetFile(&printer_), Exception);
    EXPECT_EQ(0, printer_.Documents);
}

// A canvas in printer dots (the spooler back end's): margins, the paper and
// the line pitch follow the printer's resolution, the font keeps its points.
TEST_F(FileWTXTTest, OnACanvasInDotsMarginsAndPitchAreDots)
{
    struct TDotsPrinter : TTextPrinter {
        TDotsPrinter() { Dpi = 144; }
        int32_t DoGetPaperRect(const std::string&, TPaperRect& rect) override
        {
            rect.PhysicalRect = TRect{0, 0, 1224, 1584};
            rect.WorkRect = rect.PhysicalRect;
            return 0;
        }
    } dots;
    test::WriteFile(dir_.Path() / "a.txt", Lines(61));
    info_.Folder = dir_.Str() + "/";
    info_.FileName = "a.txt";
    auto file = info_.GetFile(&dots);
    file->Print();
    auto& txt = static_cast<TFileWTXT&>(*file);
    // 1584 - 2 x 72 dots at 24 dots a line.
    EXPECT_EQ(60, txt.LinesPerPage);
    ASSERT_EQ(61u, dots.Drawn.size());
    EXPECT_EQ(72, dots.Drawn[0].X);
    EXPECT_EQ(72, dots.Drawn[0].Y);
    EXPECT_EQ(72 + 24, dots.Drawn[1].Y);
    EXPECT_EQ(10, dots.Drawn[0].Font.Size);
}

// A text larger than the cap, or one that needs more pages than a file may
// have, fails before a page is begun; a line of a million characters reaches
// the canvas cut to the bound.
TEST_F(FileWTXTTest, OversizedTextsFailAndLongLinesAreCutBeforeTheCanvas)
{
    EXPECT_THROW(Make(std::string(static_cast<size_t>(kMaxTextFileBytes) + 1, 'a')), Exception);
    // 60 lines a page.
    EXPECT_THROW(Make(std::string(60 * static_cast<size_t>(kMaxDocumentPages) + 1, '\n')), Exception);
    EXPECT_EQ(0, printer_.Documents);

    for (int32_t alignment : {0, 4}) {
        info_.Alignment = alignment;
        printer_.Drawn.clear();
        Make(std::string(1000000, 'x') + "\nend\n")->Print();
        ASSERT_EQ(2u, printer_.Drawn.size()) << alignment;
        EXPECT_EQ(std::string(kMaxTextLineBytes, 'x'), printer_.Drawn[0].Text);
        EXPECT_EQ("end", printer_.Drawn[1].Text);
    }
}

} // namespace
} // namespace orvn
