// The pdf.dll that comes with the agent (beside the tests as beside orvn.exe),
// through the renderer the PDF printer uses: pages are measured and rendered
// with their ink in place, and what is no PDF fails with the library's reason.
#include "printing/jobs/PdfRenderer.h"

#include <gtest/gtest.h>

#include "core/BrillTypes.h"
#include "tests/support/TestEnv.h"

namespace orvn {
namespace {

using namespace orvn::test;

// A 200 x 100 point page whose left quarter is black (no cross-reference
// table: the library rebuilds it, as it does for many files in the wild).
const char* const kQuarterPdf =
    "%PDF-1.4\n"
    "1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n"
    "2 0 obj << /Type /Pages /Kids [3 0 R] /Count 1 >> endobj\n"
    "3 0 obj << /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Contents 4 0 R /Resources << >> >> endobj\n"
    "4 0 obj << /Length 25 >>\nstream\n0 0 0 rg 0 0 50 100 re f\n\nendstream\nendobj\n"
    "trailer << /Root 1 0 R >>\n%%EOF\n";

bool Dark(const TBitmap& bitmap, int x, int y)
{
    const uint8_t* pixel = bitmap.ScanLine(y) + x * 4;
    return pixel[0] < 128 && pixel[1] < 128 && pixel[2] < 128;
}

TEST(PdfDll, PagesAreMeasuredAndRenderedWithTheirInkInPlace)
{
    TempDir dir;
    WriteFile(dir.Path() / "a.pdf", kQuarterPdf);
    const std::unique_ptr<TPdfRenderer> pdf = OpenPdfDocument(dir.Str() + "/a.pdf", "");
    ASSERT_EQ(pdf->PageCount(), 1);
    const TPdfPageSize size = pdf->PageSize(0);
    EXPECT_DOUBLE_EQ(size.Width, 200);
    EXPECT_DOUBLE_EQ(size.Height, 100);

    const TBitmap upright = pdf->RenderPage(0, 200, 100, 0, {}, std::nullopt);
    ASSERT_EQ(upright.Width(), 200);
    EXPECT_TRUE(Dark(upright, 10, 50));
    EXPECT_TRUE(Dark(upright, 45, 5));
    EXPECT_FALSE(Dark(upright, 60, 50));
    EXPECT_FALSE(Dark(upright, 190, 90));
    // A quarter turn clockwise takes the left edge to the top.
    const TBitmap turned = pdf->RenderPage(0, 100, 200, 1, {}, std::nullopt);
    ASSERT_EQ(turned.Width(), 100);
    EXPECT_TRUE(Dark(turned, 50, 10));
    EXPECT_FALSE(Dark(turned, 50, 60));
}

TEST(PdfDll, WhatIsNoPdfFailsWithTheLibrarysReason)
{
    TempDir dir;
    WriteFile(dir.Path() / "a.pdf", "not a PDF at all");
    try {
        OpenPdfDocument(dir.Str() + "/a.pdf", "");
        ADD_FAILURE() << "opened";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), kPdfErrorFormat);
    }
}

} // namespace
} // namespace orvn
