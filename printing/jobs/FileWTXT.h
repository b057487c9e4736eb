// Plain text files ("file_type" 6): the file information and the file
// printer, which lays the text out once (word wrap to the printable width,
// justification, pages) and draws the lines of the requested pages.
#pragma once

#include <functional>
#include <string_view>

#include "printing/jobs/FileBase.h"

namespace orvn {

// The largest text file that is laid out; a larger one fails before any
// layout (a page of text holds some kilobytes: this is thousands of pages).
constexpr int64_t kMaxTextFileBytes = 16LL << 20;
// The longest line that reaches the canvas, in bytes: far past the right
// edge of any sheet at any font size, and still a short run for the text
// layout of the canvas. A longer word or unwrapped line is cut here.
constexpr size_t kMaxTextLineBytes = 8192;

class TJobFileTXTInfo : public TJobFileInfoDuplexable {
public:
    // 0 left, 1 centred, 2 right, 3 justified, 4 no wrapping.
    int32_t Alignment = 0;
    std::string FontName;
    int32_t FontSize = 10;
    bool Bold = false;
    bool Italic = false;
    bool Underline = false;
    bool Strikethrough = false;
    std::string Color = "#000000";
    // Inches.
    double MarginLeft = 0.5;
    double MarginTop = 0.5;
    double MarginRight = 0.5;
    double MarginBottom = 0.5;
    // 0 portrait, 1 landscape, 2 reverse portrait, 3 reverse landscape.
    int32_t Orientation = 0;
    std::unique_ptr<TFileBase> GetFile(TPrinter* printer) override;
};

// ---- layout arithmetic (lengths in printer dots unless named otherwise)

// The file's lines: CR LF, LF and CR end a line; no empty line after the last
// end; an empty text has no lines. A leading UTF-8 byte-order mark is dropped.
TStrings SplitTextLines(const std::string& text);
// Calls line for every line of text as SplitTextLines splits them, without
// holding them all.
void ForEachTextLine(std::string_view text, const std::function<void(std::string_view line)>& line);
// text, cut to at most bound bytes at the start of a UTF-8 character.
std::string_view CutText(std::string_view text, size_t bound);
// The words of a line: runs of whitespace separate, other characters (quotes
// too) stay in their word.
TStrings SplitWords(const std::string& line);
// Width in dots of text measured as points (1/72 inch) at dpi.
using TTextMeasure = std::function<double(const std::string& text)>;
int32_t PointsToDots(double points, int32_t dpi);
// Extra spaces for a line spare dots short, one per gap from the left and
// starting over at the first gap when they run out.
std::string JustifyLine(const std::string& line, double spareDots, double spaceDots);
// Wraps one line of the file to areaWidth dots (measure gives a text's width
// in dots) and appends the result to lines; justify widens every wrapped
// line but the last. No appended line is longer than kMaxTextLineBytes: a
// longer word is cut there, and a line of narrow characters ends there.
void WrapLine(std::string_view line, int32_t areaWidth, bool justify, const TTextMeasure& measure, TStrings& lines);
// The line pitch in points for a font size.
int32_t TextLineHeight(int32_t fontSize);
// Lines on one page of areaHeight dots at a pitch of lineHeight points (at least 1).
int32_t TextLinesPerPage(int32_t areaHeight, int32_t lineHeight, int32_t ydpi);
// Pages for lineCount lines (at least 1).
int32_t TextPageCount(size_t lineCount, int32_t linesPerPage);
// Left edge of a drawn line (points) for an alignment.
int32_t AlignedX(int32_t alignment, int32_t left, int32_t areaWidth, int32_t textWidth);
// The printers module's orientation for a file's "orientation" number.
TPrinterOrientation TextOrientation(int32_t orientation);

class TFileWTXT : public TFileBase {
public:
    // Lays the text out; a file that cannot be read fails here.
    TFileWTXT(std::string fileName, TPrinter* printer, TJobFileTXTInfo* info);

    TJobFileTXTInfo* TxtInfo;
    int32_t PageCount = 1;
    TStrings Lines;
    // Points between the tops of two lines, for counting and drawing alike.
    int32_t LineHeight = 0;
    int32_t LinesPerPage = 1;

protected:
    uint32_t DoPrint(const TStrings& pages) override;
    int32_t DoGetDocumentPages() override;

private:
    void Preprocess();
    // The sheet in canvas units as it is printed: the custom paper or the printer's
    // page, turned for a landscape orientation.
    std::pair<double, double> PagePoints();
    void SetCanvasFont();
    void DrawPage(int32_t number);
};

} // namespace orvn
