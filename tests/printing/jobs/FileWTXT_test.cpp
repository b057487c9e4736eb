// The text printer's layout arithmetic (its page flow is in
// FileWTXT_posix_test, and on the spooler back end in tests/windows).
#include "printing/jobs/FileWTXT.h"

#include <gtest/gtest.h>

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

// No line the layout gives the canvas is longer than the bound: a long word
// and an unwrapped run of characters that measure nothing are cut there, at
// a character's start; nothing before the bound is lost.
TEST(TextLayout, LinesReachingTheCanvasAreCutAtTheBound)
{
    const TTextMeasure tenDots = [](const std::string& text) { return 10.0 * static_cast<double>(text.size()); };
    const TTextMeasure nothing = [](const std::string&) { return 0.0; };

    TStrings lines;
    WrapLine(std::string(3 * kMaxTextLineBytes, 'w') + " tail", 80, false, tenDots, lines);
    EXPECT_EQ((TStrings{std::string(kMaxTextLineBytes, 'w'), "tail"}), lines);

    lines.clear();
    std::string words;
    for (int i = 0; i < 5000; ++i)
        words += "abc ";
    WrapLine(words, 80, true, nothing, lines);
    ASSERT_GE(lines.size(), 2u);
    size_t kept = 0;
    for (const std::string& line : lines) {
        EXPECT_LE(line.size(), kMaxTextLineBytes);
        kept += SplitWords(line).size();
    }
    EXPECT_EQ(5000u, kept);

    // "é" is two bytes: a cut never splits it.
    const std::string accents = "a" + [] {
        std::string s;
        for (size_t i = 0; i < kMaxTextLineBytes; ++i)
            s += "\xC3\xA9";
        return s;
    }();
    EXPECT_EQ(kMaxTextLineBytes - 1, CutText(accents, kMaxTextLineBytes).size());
    EXPECT_EQ("short", CutText("short", kMaxTextLineBytes));
    // A justified line is widened up to the bound only.
    EXPECT_EQ(kMaxTextLineBytes, JustifyLine(std::string(kMaxTextLineBytes - 10, 'a') + " b", 1e9, 1).size());
}

} // namespace
} // namespace orvn
