// PDF pages drawn straight on the printer's device context through pdf.dll,
// on the spooler back end over the private cupsd (started before Wine). The
// stand-in pdf.dll of tests/printing/win records its calls and paints each
// page as a black rectangle.
#include "printing/jobs/FileWPDF.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "core/WinText.h"
#include "printing/WinPrinter.h"
#include "tests/printing/WinSpoolSupport.h"
#include "tests/support/TestEnv.h"

namespace orvn {
namespace {

namespace fs = std::filesystem;
using namespace orvn::test;

// A PDF of pages with the given boxes, which is all the stand-in reads.
std::string PdfOf(const std::vector<std::pair<int, int>>& pages, bool encrypted = false)
{
    std::string pdf = "%PDF-1.4\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n2 0 obj << /Type /Pages >> endobj\n";
    int n = 3;
    for (const auto& [w, h] : pages)
        pdf += std::to_string(n++) + " 0 obj << /Type /Page /Parent 2 0 R /MediaBox [0 0 " + std::to_string(w) + " " +
               std::to_string(h) + "] >> endobj\n";
    if (encrypted)
        pdf += "trailer << /Root 1 0 R /Encrypt 9 0 R >>\n";
    return pdf + "%%EOF\n";
}

struct TRender {
    int Page, X, Y, W, H, Rotate, Flags;
};

class FileWPDFOnDevice : public ::testing::Test {
protected:
    static void SetUpTestSuite() { PlaceStandIn("pdf.dll"); }

    void SetUp() override
    {
        REQUIRE_CUPS();
        log_ = dir_.Path() / "calls.log";
        ::_wputenv_s(L"ORVN_PDF_STANDIN_LOG", log_.wstring().c_str());
        info_.Folder = dir_.Str() + "/";
        info_.FileName = "a.pdf";
        info_.OnGetPrintJobID = [this](uint32_t id) { jobs_.push_back(id); };
        printer_.SetPrinter("orvn-laser");
        printer_.PaperSize().SetPaperName("US Letter");
        printer_.Title = "pdf on the device";
    }

    void TearDown() override { ::_wputenv_s(L"ORVN_PDF_STANDIN_LOG", L""); }

    std::vector<TRender> Renders()
    {
        std::vector<TRender> renders;
        std::istringstream in(orvn::test::ReadFile(log_));
        std::string word;
        while (in >> word) {
            if (word == "render") {
                TRender r{};
                in >> r.Page >> r.X >> r.Y >> r.W >> r.H >> r.Rotate >> r.Flags;
                renders.push_back(r);
            }
        }
        return renders;
    }

    orvn::test::TempDir dir_;
    fs::path log_;
    TWinPrinter printer_;
    TJobFilePDFInfo info_;
    std::vector<uint32_t> jobs_;
};

TEST_F(FileWPDFOnDevice, FittedPagesAreDrawnOnTheContextTurnedAsTheyNeed)
{
    orvn::test::WriteFile(dir_.Path() / "a.pdf", PdfOf({{612, 792}, {792, 612}}));
    info_.Sizing = 1;
    info_.AutoRotate = true;
    info_.Grayscale = true;
    info_.GetFile(&printer_)->Print();
    ASSERT_EQ(jobs_.size(), 1u);
    EXPECT_GT(jobs_[0], 0u);
    EXPECT_NE(jobs_[0], 0xFFFFFFFFu);

    const std::vector<TRender> renders = Renders();
    ASSERT_EQ(renders.size(), 2u);
    const int32_t W = printer_.PageWidth();
    const int32_t H = printer_.PageHeight();
    for (const TRender& r : renders) {
        // Letter into the printable area of Letter: as large as it fits, its
        // shape kept, centred.
        EXPECT_TRUE(std::abs(r.W - W) <= 1 || std::abs(r.H - H) <= 1) << r.W << "x" << r.H;
        EXPECT_LE(r.W, W);
        EXPECT_LE(r.H, H);
        EXPECT_NEAR(r.W * 792.0, r.H * 612.0, 792.0) << r.W << "x" << r.H;
        EXPECT_NEAR(r.X, (W - r.W) / 2.0, 1.0) << r.Page;
        EXPECT_NEAR(r.Y, (H - r.H) / 2.0, 1.0) << r.Page;
        EXPECT_EQ(r.Flags & 0x800, 0x800) << "for printing";
        EXPECT_EQ(r.Flags & 0x08, 0x08) << "grayscale";
    }
    EXPECT_EQ(renders[0].Rotate, 0);
    EXPECT_EQ(renders[1].Rotate, 3) << "the landscape page is turned";
    EXPECT_EQ(printer_.GetOrientation(), poPortrait);
}

TEST_F(FileWPDFOnDevice, APageOfThePapersSizeStartsAtTheSheetsCorner)
{
    orvn::test::WriteFile(dir_.Path() / "a.pdf", PdfOf({{612, 792}, {300, 200}}));
    info_.Range = "1-2";
    info_.AutoCenter = true;
    info_.GetFile(&printer_)->Print();
    const std::vector<TRender> renders = Renders();
    ASSERT_EQ(renders.size(), 2u);
    const TPaperRect paper = printer_.PaperSize().PaperRect();
    // Letter at 300 dpi, drawn from the sheet's corner (the context's origin is the printable corner).
    EXPECT_EQ(renders[0].X, -paper.WorkRect.Left);
    EXPECT_EQ(renders[0].Y, -paper.WorkRect.Top);
    EXPECT_EQ(renders[0].W, 2550);
    EXPECT_EQ(renders[0].H, 3300);
    // A small page keeps its size and is centred in the printable area.
    EXPECT_EQ(renders[1].W, 1250);
    EXPECT_EQ(renders[1].H, 833);
    EXPECT_NEAR(renders[1].X, (printer_.PageWidth() - 1250) / 2.0, 1.0);
}

TEST_F(FileWPDFOnDevice, AWrongPasswordFailsWithTheLibrarysText)
{
    orvn::test::WriteFile(dir_.Path() / "a.pdf", PdfOf({{612, 792}}, true));
    info_.Password = "sealed";
    info_.OnDecryptPassword = [](const std::string&) { return std::string("wrong"); };
    try {
        info_.GetFile(&printer_);
        FAIL() << "the document opened";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), kPdfErrorPassword);
    }
    info_.ClearPassword.clear();
    info_.OnDecryptPassword = [](const std::string&) { return std::string("secret"); };
    info_.GetFile(&printer_)->Print();
    EXPECT_EQ(Renders().size(), 1u);
    EXPECT_NE(orvn::test::ReadFile(log_).find("open "), std::string::npos);
}

} // namespace
} // namespace orvn
