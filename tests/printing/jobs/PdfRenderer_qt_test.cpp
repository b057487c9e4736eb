// Qt PDF behind the renderer interface, and the PDF printer opening files
// through it: pixels on white, quarter turns, grey, annotations, regions, the
// password asked of the page's callback, and the library's failure texts.
#include <cstring>
#include "printing/jobs/PdfRenderer_qt.h"

#include <QGuiApplication>

#include <gtest/gtest.h>

#include "printing/jobs/FileWPDF.h"
#include "tests/printing/jobs/DocumentTestSupport.h"

namespace orvn {
namespace {

uint32_t Pixel(const TBitmap& b, int x, int y)
{
    uint32_t pixel;
    std::memcpy(&pixel, b.ScanLine(y) + static_cast<size_t>(x) * 4, 4);
    return pixel & 0xFFFFFF;
}

class PdfRendererTest : public ::testing::Test {
protected:
    std::string Write(const std::string& name, const std::string& content)
    {
        const std::string path = dir_.Str() + "/" + name;
        test::WriteFile(path, content);
        return path;
    }
    std::string Failure(const std::string& path, const std::string& password = {})
    {
        try {
            OpenQtPdfDocument(path, password);
        } catch (const Exception& e) {
            return e.what();
        }
        return "opened";
    }
    test::TempDir dir_;
};

// A 100 x 200 point page with a black box at its top-left corner and a red
// one at its bottom-right, rendered at 72 dpi.
TEST_F(PdfRendererTest, PagesRenderOnWhiteTurnedGreyAndInRegions)
{
    const std::string path = Write("a.pdf", test::MakePdf({{100, 200, {{0, 0, 20, 20}, {80, 180, 100, 200, "1 0 0"}}}}));
    auto doc = OpenQtPdfDocument(path, "");
    ASSERT_EQ(1, doc->PageCount());
    EXPECT_DOUBLE_EQ(100, doc->PageSize(0).Width);
    EXPECT_DOUBLE_EQ(200, doc->PageSize(0).Height);

    const TBitmap plain = doc->RenderPage(0, 100, 200, 0, {}, std::nullopt);
    ASSERT_EQ(100, plain.Width());
    ASSERT_EQ(200, plain.Height());
    EXPECT_EQ(0x000000u, Pixel(plain, 5, 5));
    EXPECT_EQ(0xFFFFFFu, Pixel(plain, 50, 100)); // unpainted is white, not transparent black
    EXPECT_EQ(0xFF0000u, Pixel(plain, 95, 195));

    // A quarter turn clockwise: the top-left corner goes to the top right.
    const TBitmap turned = doc->RenderPage(0, 200, 100, 1, {}, std::nullopt);
    EXPECT_EQ(0x000000u, Pixel(turned, 195, 5));
    EXPECT_EQ(0xFFFFFFu, Pixel(turned, 5, 5));
    const TBitmap back = doc->RenderPage(0, 200, 100, 3, {}, std::nullopt);
    EXPECT_EQ(0x000000u, Pixel(back, 5, 95));

    TPdfRenderOptions grey;
    grey.Grayscale = true;
    const uint32_t red = Pixel(doc->RenderPage(0, 100, 200, 0, grey, std::nullopt), 95, 195);
    EXPECT_EQ(red & 0xFF, (red >> 8) & 0xFF);
    EXPECT_EQ(red & 0xFF, (red >> 16) & 0xFF);
    EXPECT_NE(0xFFFFFFu, red);

    // The region is cut from the rendering, white past the page's edge.
    const TBitmap part = doc->RenderPage(0, 100, 200, 0, {}, TRect{10, 10, 110, 30});
    ASSERT_EQ(100, part.Width());
    ASSERT_EQ(20, part.Height());
    EXPECT_EQ(0x000000u, Pixel(part, 5, 5));
    EXPECT_EQ(0xFFFFFFu, Pixel(part, 95, 5));

    EXPECT_THROW(doc->RenderPage(0, 100000, 100000, 0, {}, std::nullopt), Exception);
    EXPECT_THROW(doc->PageSize(1), Exception);
}

TEST_F(PdfRendererTest, AnnotationsAreDrawnOnlyWhenAsked)
{
    TPdfRenderOptions annotations;
    annotations.Annotations = true;
    test::TPdfFixturePage page{100, 100, {}, {{40, 40, 60, 60}}};
    auto doc = OpenQtPdfDocument(Write("n.pdf", test::MakePdf({page})), "");
    EXPECT_EQ(0xFFFFFFu, Pixel(doc->RenderPage(0, 100, 100, 0, {}, std::nullopt), 50, 50));
    EXPECT_EQ(0x000000u, Pixel(doc->RenderPage(0, 100, 100, 0, annotations, std::nullopt), 50, 50));
}

TEST_F(PdfRendererTest, FailuresCarryTheLibrarysText)
{
    EXPECT_EQ(kPdfErrorFile, Failure(dir_.Str() + "/missing.pdf"));
    EXPECT_EQ(kPdfErrorFormat, Failure(Write("c.pdf", "%PDF-1.4\nnothing here")));
    EXPECT_EQ(kPdfErrorFormat, Failure(Write("e.pdf", "")));
    const std::string locked = Write("l.pdf", test::EncryptPdf(test::MakePdf({{}}), "sesame"));
    EXPECT_EQ(kPdfErrorPassword, Failure(locked));
    EXPECT_EQ(kPdfErrorPassword, Failure(locked, "wrong"));
    EXPECT_EQ("opened", Failure(locked, "sesame"));
}

// The PDF printer asks the page's callback for the clear password of the
// encrypted text it was sent, and opens the document with it.
TEST_F(PdfRendererTest, AnEncryptedFileOpensThroughThePasswordCallback)
{
    InstallQtPdfRenderer();
    const std::string locked = test::EncryptPdf(test::MakePdf({{}, {}}), "sesame");
    Write("l.pdf", locked);
    TJobFilePDFInfo info;
    info.Folder = dir_.Str() + "/";
    info.FileName = "l.pdf";
    info.Password = "c2VhbGVk";
    std::vector<std::string> asked;
    info.OnDecryptPassword = [&asked](const std::string& sealed) {
        asked.push_back(sealed);
        return std::string("sesame");
    };
    struct TOpen : TFileWPDF {
        using TFileWPDF::DoGetDocumentPages;
        using TFileWPDF::TFileWPDF;
    };
    TOpen file(info.FilePath(), nullptr, &info);
    EXPECT_EQ(2, file.DoGetDocumentPages());
    EXPECT_EQ(std::vector<std::string>{"c2VhbGVk"}, asked);

    TJobFilePDFInfo wrong;
    wrong.Folder = info.Folder;
    wrong.FileName = "l.pdf";
    wrong.Password = "c2VhbGVk";
    wrong.OnDecryptPassword = [](const std::string&) { return std::string(); };
    try {
        wrong.GetFile(nullptr);
        FAIL() << "opened without its password";
    } catch (const Exception& e) {
        EXPECT_EQ(kPdfErrorPassword, std::string(e.what()));
    }
    RegisterPdfRendererFactory(nullptr);
}

} // namespace
} // namespace orvn

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
