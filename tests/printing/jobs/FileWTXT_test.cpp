// The text printer's layout arithmetic and its page flow on a printer whose
// canvas measures every character as a fixed width.
#include "printing/jobs/FileWTXT.h"

#include <gtest/gtest.h>

#include "tests/printing/jobs/DocumentTestSupport.h"

namespace orvn {
namespace {

TEST(TextLayout, LinesSplitAtEveryLineEndWithoutAnEmptyLastLine)
{
    struct Case {
        std::string Text;
        TStrings Lines;
    };
    const Case cases[] = {
        {"", {}},
        {"a", {"a"}},
        {"a\n", {"a"}},
        {"a\r\nb\rc\nd", {"a", "b", "c", "d"}},
        {"a\n\nb\n\n", {"a", "", "b", ""}},
        {"\xEF\xBB\xBFhi\r\n", {"hi"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.Lines, SplitTextLines(c.Text)) << c.Text;
}

TEST(TextLayout, WordsSplitAtWhitespaceRunsAndKeepQuotes)
{
    EXPECT_EQ((TStrings{"two", "words"}), SplitWords("two     words"));
    EXPECT_EQ((TStrings{"\"quoted\"", "x"}), SplitWords("\t \"quoted\"\tx  "));
    EXPECT_TRUE(SplitWords(" \t ").empty());
}

// One space more before the next space at or after a search position that
// starts at 1 and moves two past each insertion, starting over at the first
// space: a spare of three spaces on two gaps gives the first two, the second
// one. Results as that insertion loop, written out, gives them.
TEST(TextLayout, JustifyAddsSpacesAsTheInsertionLoopDoes)
{
    struct Case {
        std::string Line;
        double Spare;
        std::string Justified;
    };
    const Case cases[] = {
        {"a b c", 30, "a   b  c"},
        {"a b c", 29.9, "a  b  c"},
        {"a b c", 50, "a    b   c"},
        {"one two three four", 110, "one      two    three    four"},
        {" lead x", 40, "  lead    x"},
        {"a  b c", 60, "a       b  c"},
        {"ab cd ef gh", 200, "ab        cd        ef       gh"},
        {"single", 50, "single"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.Justified, JustifyLine(c.Line, c.Spare, 10)) << c.Line << " + " << c.Spare;
    EXPECT_EQ("a b", JustifyLine("a b", 50, 0));
    // A line far narrower than its area takes a bounded number of spaces.
    EXPECT_EQ(3u + 3 * 8 + 64, JustifyLine("a b", 1e9, 1).size());
}

TEST(TextLayout, WrapsAtTheAreaWidthAndJustifiesAllButTheLastLine)
{
    // Ten dots a character.
    const TTextMeasure measure = [](const std::string& text) { return 10.0 * static_cast<double>(text.size()); };
    TStrings lines;
    WrapLine("aaa bbb ccc dddd", 80, false, measure, lines);
    EXPECT_EQ((TStrings{"aaa bbb", "ccc dddd"}), lines);

    lines.clear();
    WrapLine("aa b cc dd", 80, true, measure, lines);
    // "aa b cc" is 70 wide: one extra space fits in the 10 spare dots.
    EXPECT_EQ((TStrings{"aa  b cc", "dd"}), lines);

    lines.clear();
    WrapLine("averyveryverylongword x", 80, false, measure, lines);
    EXPECT_EQ((TStrings{"averyveryverylongword", "x"}), lines);

    lines.clear();
    WrapLine("   ", 80, false, measure, lines);
    EXPECT_EQ((TStrings{""}), lines);
}

TEST(TextLayout, RoundingHalvesGoToEven)
{
    // points * dpi / 72
    struct Case {
        double Points;
        int32_t Dpi;
        int32_t Dots;
    };
    const Case cases[] = {
        {1.5, 72, 2}, {2.5, 72, 2}, {3.5, 72, 4}, {0.5, 72, 0}, {36, 300, 150}, {1, 36, 0} /* 0.5 */,
        {3, 36, 2} /* 1.5 */,
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.Dots, PointsToDots(c.Points, c.Dpi)) << c.Points << " at " << c.Dpi;

    // Line pitch Round(size * 1.2): 12.5 -> 12 (size 10.4166 is not an
    // integer size, so the .5 case comes from centring below).
    EXPECT_EQ(12, TextLineHeight(10));
    EXPECT_EQ(13, TextLineHeight(11));
    EXPECT_EQ(1, TextLineHeight(0));
    // Centred: left + Round((area - text) / 2); 5 / 2 = 2.5 -> 2, 7 / 2 = 3.5 -> 4.
    EXPECT_EQ(12, AlignedX(1, 10, 105, 100));
    EXPECT_EQ(14, AlignedX(1, 10, 107, 100));
    EXPECT_EQ(15, AlignedX(2, 10, 105, 100));
    EXPECT_EQ(10, AlignedX(0, 10, 105, 100));
    EXPECT_EQ(10, AlignedX(3, 10, 105, 100));
    EXPECT_EQ(10, AlignedX(4, 10, 105, 100));
}

TEST(TextLayout, LinesPerPageAndPagesUseOnePitch)
{
    // 12 points at 300 dpi is 50 dots: 3000 dots hold 60 lines.
    EXPECT_EQ(60, TextLinesPerPage(3000, 12, 300));
    EXPECT_EQ(59, TextLinesPerPage(2999, 12, 300));
    EXPECT_EQ(1, TextLinesPerPage(10, 12, 300));
    EXPECT_EQ(1, TextLinesPerPage(-5, 12, 300));
    EXPECT_EQ(2, TextPageCount(61, 60));
    EXPECT_EQ(1, TextPageCount(60, 60));
    EXPECT_EQ(1, TextPageCount(0, 60));
}

TEST(TextLayout, OrientationNumbersMapToThePrintersEnumeration)
{
    EXPECT_EQ(poPortrait, TextOrientation(0));
    EXPECT_EQ(poLandscape, TextOrientation(1));
    EXPECT_EQ(poReversePortrait, TextOrientation(2));
    EXPECT_EQ(poReverseLandscape, TextOrientation(3));
}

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

} // namespace
} // namespace orvn
