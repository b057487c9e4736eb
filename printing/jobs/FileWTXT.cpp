#include "printing/jobs/FileWTXT.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <unordered_map>

#include "core/HTMLColor.h"
#include "core/MainThread.h"
#include "core/Rounding.h"

namespace orvn {

namespace {

bool IsSpace(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// Page input bounds: a font of 1 to 1000 points, margins of 0 to 100 inches.
int32_t BoundedFontSize(int32_t size)
{
    return std::clamp(size, 1, 1000);
}

double BoundedMargin(double inches)
{
    if (!std::isfinite(inches) || inches < 0) {
        return 0;
    }
    return std::min(inches, 100.0);
}

bool IsLandscape(TPrinterOrientation orientation)
{
    return orientation == poLandscape || orientation == poReverseLandscape;
}

// 0xRRGGBB of an HTML colour; black when the text is not one.
uint32_t CanvasColor(const std::string& text)
{
    int32_t length = 0;
    const uint32_t bgr = SHTMLColorToColor(text, length, 0);
    return ((bgr & 0xFF) << 16) | (bgr & 0xFF00) | ((bgr >> 16) & 0xFF);
}

// The whole file, refused beyond kMaxTextFileBytes before it is read.
std::string ReadTextFile(const std::string& path, const std::string& shownName)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw Exception("Cannot open file \"" + path + "\". " + std::strerror(errno), "EFOpenError");
    }
    const std::string tooLarge = shownName + ": The text file is larger than " +
                                 std::to_string(kMaxTextFileBytes >> 20) + " MiB";
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    if (size > kMaxTextFileBytes) {
        throw Exception(tooLarge);
    }
    in.seekg(0, std::ios::beg);
    std::string text;
    // Read up to one byte past the cap: a file that grew meanwhile is refused too.
    text.resize(static_cast<size_t>(kMaxTextFileBytes) + 1);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<size_t>(in.gcount()));
    if (static_cast<int64_t>(text.size()) > kMaxTextFileBytes) {
        throw Exception(tooLarge);
    }
    return text;
}

// Measured widths of the words seen so far: text repeats its words, and
// measuring is the layout's cost. Bounded: it starts over when full.
class TWidthCache {
public:
    explicit TWidthCache(const TTextMeasure& measure) : measure_(measure) {}
    double operator()(const std::string& text)
    {
        if (const auto it = widths_.find(text); it != widths_.end()) {
            return it->second;
        }
        if (widths_.size() >= kMaxEntries) {
            widths_.clear();
        }
        const double width = measure_(text);
        widths_.emplace(text, width);
        return width;
    }

private:
    static constexpr size_t kMaxEntries = 1 << 16;
    const TTextMeasure& measure_;
    std::unordered_map<std::string, double> widths_;
};

} // namespace

std::unique_ptr<TFileBase> TJobFileTXTInfo::GetFile(TPrinter* printer)
{
    return std::make_unique<TFileWTXT>(FilePath(), printer, this);
}

// ---------------------------------------------------------------- layout arithmetic

void ForEachTextLine(std::string_view text, const std::function<void(std::string_view line)>& line)
{
    size_t start = text.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
    size_t i = start;
    while (i < text.size()) {
        const char c = text[i];
        if (c != '\r' && c != '\n') {
            ++i;
            continue;
        }
        line(text.substr(start, i - start));
        i += (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
        start = i;
    }
    if (start < text.size()) {
        line(text.substr(start));
    }
}

TStrings SplitTextLines(const std::string& text)
{
    TStrings lines;
    ForEachTextLine(text, [&lines](std::string_view line) { lines.emplace_back(line); });
    return lines;
}

std::string_view CutText(std::string_view text, size_t bound)
{
    if (text.size() <= bound) {
        return text;
    }
    size_t cut = bound;
    // Not inside a character: back over its continuation bytes.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
        --cut;
    }
    return text.substr(0, cut);
}

TStrings SplitWords(const std::string& line)
{
    TStrings words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && IsSpace(line[i])) {
            ++i;
        }
        const size_t begin = i;
        while (i < line.size() && !IsSpace(line[i])) {
            ++i;
        }
        if (i > begin) {
            words.push_back(line.substr(begin, i - begin));
        }
    }
    return words;
}

int32_t PointsToDots(double points, int32_t dpi)
{
    return RoundHalfEven(points * dpi / 72.0);
}

std::string JustifyLine(const std::string& line, double spareDots, double spaceDots)
{
    if (!(spaceDots > 0) || !(spareDots > 0) || line.find(' ') == std::string::npos) {
        return line;
    }
    // A line far narrower than its area gets at most eight spaces a character
    // more: the text of a page stays within a small multiple of its size.
    const double wanted = std::floor(spareDots / spaceDots);
    size_t remaining = static_cast<size_t>(std::min(wanted, static_cast<double>(line.size() * 8 + 64)));
    // And a justified line stays a line the canvas is given whole.
    remaining = std::min(remaining, kMaxTextLineBytes > line.size() ? kMaxTextLineBytes - line.size() : 0);

    // The runs of spaces, and the text between them.
    std::vector<std::string> texts;
    std::vector<size_t> gaps;
    size_t i = 0;
    const bool leading = line[0] == ' ';
    if (leading) {
        texts.emplace_back();
    }
    while (i < line.size()) {
        const size_t word = i;
        while (i < line.size() && line[i] != ' ') {
            ++i;
        }
        if (i > word) {
            texts.push_back(line.substr(word, i - word));
        }
        const size_t gap = i;
        while (i < line.size() && line[i] == ' ') {
            ++i;
        }
        if (i > gap) {
            gaps.push_back(i - gap);
        }
    }

    // One space more before the next space at or after the search position,
    // which then moves two past it; past the last space the search starts
    // again at the first. So a run takes spaces until the search leaves it:
    // as many as it holds, less where the search entered it.
    bool firstPass = true;
    while (remaining > 0) {
        for (size_t g = 0; g < gaps.size() && remaining > 0; ++g) {
            // The search starts at position 1: inside a run that opens the line.
            const size_t entered = (firstPass && g == 0 && leading) ? 1 : 0;
            if (entered >= gaps[g]) {
                continue;
            }
            const size_t taken = std::min(gaps[g] - entered, remaining);
            gaps[g] += taken;
            remaining -= taken;
        }
        firstPass = false;
    }

    std::string out;
    for (size_t k = 0; k < texts.size(); ++k) {
        out += texts[k];
        if (k < gaps.size()) {
            out.append(gaps[k], ' ');
        }
    }
    return out;
}

void WrapLine(std::string_view line, int32_t areaWidth, bool justify, const TTextMeasure& measure, TStrings& lines)
{
    // The words one by one, each cut to the bound of a drawn line.
    size_t at = 0;
    const auto nextWord = [&line, &at](std::string_view& word) {
        while (at < line.size() && IsSpace(line[at])) {
            ++at;
        }
        const size_t begin = at;
        while (at < line.size() && !IsSpace(line[at])) {
            ++at;
        }
        word = CutText(line.substr(begin, at - begin), kMaxTextLineBytes);
        return !word.empty();
    };
    std::string_view word;
    if (!nextWord(word)) {
        lines.emplace_back();
        return;
    }
    const double space = measure(" ");
    std::string current(word);
    double width = measure(current);
    std::string spaced;
    size_t words = 0;
    while (nextWord(word)) {
        // A line of millions of words is a long step of its own.
        if ((++words & 0xFFF) == 0) {
            YieldToMainThread();
        }
        // Widths add up word by word: measuring the whole candidate every
        // time would cost the square of the line's length.
        spaced.assign(1, ' ');
        spaced.append(word);
        const bool fits = current.size() + spaced.size() <= kMaxTextLineBytes;
        const double candidate = fits ? width + measure(spaced) : 0;
        if (!fits || RoundHalfEven(candidate) > areaWidth) {
            lines.push_back(justify ? JustifyLine(current, areaWidth - width, space) : current);
            current.assign(word);
            width = measure(current);
        } else {
            current += spaced;
            width = candidate;
        }
    }
    lines.push_back(current);
}

int32_t TextLineHeight(int32_t fontSize)
{
    return std::max(1, RoundHalfEven(fontSize * 1.2));
}

int32_t TextLinesPerPage(int32_t areaHeight, int32_t lineHeight, int32_t ydpi)
{
    const double pitch = static_cast<double>(lineHeight) * ydpi / 72.0;
    if (!(pitch > 0)) {
        return 1;
    }
    const double lines = std::floor(areaHeight / pitch);
    return std::max(1, static_cast<int32_t>(std::min(lines, 1e6)));
}

int32_t TextPageCount(size_t lineCount, int32_t linesPerPage)
{
    const size_t per = static_cast<size_t>(std::max(1, linesPerPage));
    const size_t pages = (lineCount + per - 1) / per;
    return static_cast<int32_t>(std::clamp<size_t>(pages, 1, INT32_MAX));
}

int32_t AlignedX(int32_t alignment, int32_t left, int32_t areaWidth, int32_t textWidth)
{
    switch (alignment) {
    case 1:
        return left + RoundHalfEven((static_cast<double>(areaWidth) - textWidth) * 0.5);
    case 2:
        return left + areaWidth - textWidth;
    default:
        return left;
    }
}

TPrinterOrientation TextOrientation(int32_t orientation)
{
    switch (orientation) {
    case 1:
        return poLandscape;
    case 2:
        return poReversePortrait;
    case 3:
        return poReverseLandscape;
    default:
        return poPortrait;
    }
}

// ---------------------------------------------------------------- file printer

TFileWTXT::TFileWTXT(std::string fileName, TPrinter* printer, TJobFileTXTInfo* info)
    : TFileBase(std::move(fileName), printer, info), TxtInfo(info)
{
    if (!TxtInfo) {
        throw Exception("The text printer needs its file information");
    }
    Preprocess();
}

int32_t TFileWTXT::DoGetDocumentPages()
{
    return PageCount;
}

std::pair<double, double> TFileWTXT::PagePoints()
{
    const bool landscape = IsLandscape(TextOrientation(TxtInfo->Orientation));
    double width = 0;
    double height = 0;
    if (GetPaperIsCustom()) {
        TCustomPaperSize inches = *CustomPaper;
        inches.ConvertTo(cpuInches);
        width = inches.Width * Printer->GetCanvasUnitsPerInchX();
        height = inches.Height * Printer->GetCanvasUnitsPerInchY();
        if (landscape) {
            std::swap(width, height);
        }
    } else {
        width = Printer->PageWidth();
        height = Printer->PageHeight();
        // The printer's page follows its orientation of the moment.
        if (landscape != IsLandscape(Printer->GetOrientation())) {
            std::swap(width, height);
        }
    }
    return {width, height};
}

void TFileWTXT::SetCanvasFont()
{
    TPrinterFont& font = Printer->Canvas().Font;
    font.Name = TxtInfo->FontName;
    // The requested size itself: the canvas counts in points.
    font.Size = BoundedFontSize(TxtInfo->FontSize);
    font.Bold = TxtInfo->Bold;
    font.Italic = TxtInfo->Italic;
    font.Underline = TxtInfo->Underline;
    font.Strikethrough = TxtInfo->Strikethrough;
    font.Color = CanvasColor(TxtInfo->Color);
}

void TFileWTXT::Preprocess()
{
    const std::string text = ReadTextFile(FileName, TxtInfo->FileName.empty() ? FileName : TxtInfo->FileName);
    const int32_t xdpi = Printer->GetXDPI();
    const int32_t ydpi = Printer->GetYDPI();
    SetCanvasFont();
    TPrinterCanvas& canvas = Printer->Canvas();

    // Canvas units to dots: points on a points canvas, nothing on a dots canvas.
    const double unitsX = Printer->GetCanvasUnitsPerInchX();
    const double unitsY = Printer->GetCanvasUnitsPerInchY();
    const auto [pageW, pageH] = PagePoints();
    const int32_t areaWidth = RoundHalfEven(pageW * xdpi / unitsX) -
                              RoundHalfEven(xdpi * BoundedMargin(TxtInfo->MarginLeft)) -
                              RoundHalfEven(xdpi * BoundedMargin(TxtInfo->MarginRight));
    const int32_t areaHeight = RoundHalfEven(pageH * ydpi / unitsY) -
                               RoundHalfEven(ydpi * BoundedMargin(TxtInfo->MarginTop)) -
                               RoundHalfEven(ydpi * BoundedMargin(TxtInfo->MarginBottom));
    LineHeight = TextLineHeight(BoundedFontSize(TxtInfo->FontSize));
    LinesPerPage = TextLinesPerPage(areaHeight, LineHeight, ydpi);
    // The layout stops as soon as it needs more pages than a file may have.
    const size_t mostLines = static_cast<size_t>(LinesPerPage) * static_cast<size_t>(kMaxDocumentPages);

    const TTextMeasure exact = [&canvas, xdpi, unitsX](const std::string& part) {
        return canvas.TextWidthExact(part) * xdpi / unitsX;
    };
    TWidthCache cached(exact);
    const TTextMeasure measure = [&cached](const std::string& part) { return cached(part); };
    ForEachTextLine(text, [&](std::string_view line) {
        if (TxtInfo->Alignment == 4) {
            Lines.emplace_back(CutText(line, kMaxTextLineBytes));
        } else {
            WrapLine(line, areaWidth, TxtInfo->Alignment == 3, measure, Lines);
        }
        if (Lines.size() > mostLines) {
            CheckPageCount(static_cast<int64_t>(kMaxDocumentPages) + 1);
        }
        // Setting out a long text takes a while; other pages go on meanwhile.
        YieldBetweenPages();
    });
    PageCount = TextPageCount(Lines.size(), LinesPerPage);
}

void TFileWTXT::DrawPage(int32_t number)
{
    const auto [pageW, pageH] = PagePoints();
    (void)pageH;
    const double unitsX = Printer->GetCanvasUnitsPerInchX();
    const double unitsY = Printer->GetCanvasUnitsPerInchY();
    const int32_t left = RoundHalfEven(BoundedMargin(TxtInfo->MarginLeft) * unitsX);
    const int32_t right = RoundHalfEven(BoundedMargin(TxtInfo->MarginRight) * unitsX);
    const int32_t top = RoundHalfEven(BoundedMargin(TxtInfo->MarginTop) * unitsY);
    // The line pitch is in points: the layout counted the lines with it.
    const int32_t pitch = RoundHalfEven(LineHeight * unitsY / 72.0);
    const int32_t areaWidth = RoundHalfEven(pageW) - left - right;
    TPrinterCanvas& canvas = Printer->Canvas();
    if (number < 1) {
        return;
    }
    const size_t first = static_cast<size_t>(number - 1) * static_cast<size_t>(LinesPerPage);
    const size_t last = std::min(first + static_cast<size_t>(LinesPerPage), Lines.size());
    int32_t y = top;
    for (size_t k = first; k < last; ++k) {
        const std::string& line = Lines[k];
        const int32_t x = (TxtInfo->Alignment == 1 || TxtInfo->Alignment == 2)
                              ? AlignedX(TxtInfo->Alignment, left, areaWidth, canvas.TextWidth(line))
                              : left;
        canvas.TextOut(x, y, line);
        y += pitch;
    }
}

uint32_t TFileWTXT::DoPrint(const TStrings& pages)
{
    const bool startedHere = !Printer->Printing();
    Printer->SetOrientation(TextOrientation(TxtInfo->Orientation));
    try {
        if (startedHere) {
            Printer->BeginDoc();
        }
        SetCanvasFont();
        // The first page is the one the document has open; each further page
        // begins once and ends when the next one begins or the document ends.
        for (size_t i = 0; i < pages.size(); ++i) {
            const int32_t number = PageNumberOf(pages[i]);
            if (i > 0) {
                YieldBetweenPages();
                Printer->NewPage();
            }
            DrawPage(number);
        }
    } catch (...) {
        // A file that failed spools nothing.
        if (startedHere && Printer->Printing()) {
            try {
                Printer->Abort();
            } catch (...) {
            }
        }
        throw;
    }
    return startedHere ? Printer->EndDoc() : 0;
}

} // namespace orvn
