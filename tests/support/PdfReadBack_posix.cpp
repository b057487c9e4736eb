// PDFs read back with poppler's pdfinfo, pdfimages and pdftoppm.
#include "tests/support/PdfReadBack.h"

#include <cstdio>
#include <sstream>

#include "tests/support/ImageFixtures.h"

namespace orvn::test {

TPdfFacts ReadPdf(const std::string& path)
{
    TPdfFacts facts;
    const std::string count = PdfInfoValue(path, "Pages");
    const int pages = count.empty() ? 0 : std::stoi(count);
    // An empty count and a count of 0 both fail the test here, so the code below has at least one
    // page to fill.
    if (pages <= 0) {
        ADD_FAILURE() << "poppler reads no pages in " << path;
        return facts;
    }
    facts.Pages.resize(static_cast<size_t>(pages));
    facts.Title = PdfInfoValue(path, "Title");
    facts.Producer = PdfInfoValue(path, "Producer");
    // "Page    2 size: 612 x 792 pts" for every page asked.
    std::istringstream lines(RunTool("pdfinfo", {"-f", "1", "-l", std::to_string(pages), path}));
    for (std::string line; std::getline(lines, line);) {
        int page = 0;
        double width = 0, height = 0;
        // A blank in the format matches any run of blanks. The "Pages:" line stops at %d and is
        // passed over, as is a page number outside the document, so a page without such a line
        // keeps the size 0 x 0.
        if (std::sscanf(line.c_str(), "Page %d size: %lf x %lf", &page, &width, &height) == 3 && page >= 1 &&
            page <= pages) {
            TPdfPageFacts& sized = facts.Pages[static_cast<size_t>(page - 1)];
            sized.Width = width;
            sized.Height = height;
        }
    }
    // page, num, type, width, height, color, ...
    for (const std::vector<std::string>& row : PdfImages(path)) {
        // Drops the table's heading, whose third column is not "image", and the rows of other
        // types such as soft masks.
        if (row.size() < 6 || row[2] != "image")
            continue;
        const int page = std::stoi(row[0]);
        if (page < 1 || page > pages)
            continue;
        // Any other colour name, "cmyk" for one, becomes "other", so that both platforms answer
        // with the same three words.
        const std::string colour = row[5] == "rgb" || row[5] == "gray" ? row[5] : "other";
        facts.Pages[static_cast<size_t>(page - 1)].Images.push_back({std::stoi(row[3]), std::stoi(row[4]), colour});
    }
    return facts;
}

TInkBox PdfInkBox(const std::string& path, int page) { return InkBox(path, page); }

uint32_t PdfPixelAt(const std::string& path, int page, int x, int y) { return PixelAt(path, page, x, y); }

} // namespace orvn::test
