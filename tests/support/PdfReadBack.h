// PDFs the agent wrote, read back as a reader of PDFs sees them: pages and
// their sizes, the document's title and producer, the images on each page,
// and where a rendered page is inked. Linux reads them with poppler's tools
// (PdfReadBack_posix.cpp), Windows with the PDF library the agent ships
// (PdfReadBack_win.cpp). A file the reader cannot open fails the test.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace orvn::test {

struct TPdfImageFacts {
    int Width = 0, Height = 0; // in pixels
    std::string Colour;        // "rgb", "gray" or "other"
};

struct TPdfPageFacts {
    double Width = 0, Height = 0; // in points
    std::vector<TPdfImageFacts> Images;
};

struct TPdfFacts {
    std::vector<TPdfPageFacts> Pages;
    std::string Title, Producer; // UTF-8
};

TPdfFacts ReadPdf(const std::string& path);

// Where the ink of one page (from 1) lies, in points: the box of every pixel
// darker than mid-grey (Left, Top inclusive; Right, Bottom exclusive); all -1
// when the page is blank. The page is rendered at 4 pixels per point; a
// renderer may ink the pixel just past an image's right and bottom edges, so
// those edges are taken one pixel in.
struct TInkBox {
    int Left = -1, Top = -1, Right = -1, Bottom = -1;
    int Width = 0, Height = 0; // of the page, in points
    bool operator==(const TInkBox& o) const
    {
        return Left == o.Left && Top == o.Top && Right == o.Right && Bottom == o.Bottom;
    }
};

inline std::ostream& operator<<(std::ostream& os, const TInkBox& b)
{
    return os << "(" << b.Left << ", " << b.Top << ", " << b.Right << ", " << b.Bottom << ") on " << b.Width << "x"
              << b.Height;
}

TInkBox PdfInkBox(const std::string& path, int page);
// The same of a page rendered at kInkPixelsPerPoint as grey samples, a byte
// a pixel in rows of width.
constexpr int kInkPixelsPerPoint = 4;
TInkBox InkBoxOfGrey(int width, int height, const std::string& samples);
// The colour at (x, y) points of a page (from 1) rendered at 72 dpi, as
// 0xRRGGBB; 0xFFFFFFFF outside the page.
uint32_t PdfPixelAt(const std::string& path, int page, int x, int y);

} // namespace orvn::test
