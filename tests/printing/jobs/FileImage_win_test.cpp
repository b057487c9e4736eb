// The image printer on the spooler back end: the image library is img.dll,
// loaded from the executable's folder; the image is drawn on the printer's
// device context in dots and reaches the private cupsd (started before Wine)
// as PostScript.
#include "printing/jobs/FileImage.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "printing/FreeBitmap.h"
#include "printing/FreeImageLibrary.h"
#include "printing/WinPrinter.h"
#include "tests/printing/WinSpoolSupport.h"
#include "tests/support/BmpFixture.h"
#include "tests/support/TestEnv.h"

namespace orvn {
namespace {

namespace fs = std::filesystem;
using namespace orvn::test;

class FileImageOnDevice : public ::testing::Test {
protected:
    // 300 x 200 pixels at 150 dpi: red with a black top-left quarter.
    std::string Image() const
    {
        return BmpOf(300, 200, 150, [](int x, int y) { return x < 150 && y < 100 ? 0x000000u : 0xFF0000u; });
    }

    orvn::test::TempDir dir_;
};

TEST_F(FileImageOnDevice, TheImageLibraryIsImgDllBesideTheExecutable)
{
    EXPECT_STREQ(kFreeImageLibraryName, "img.dll");
    orvn::test::WriteFile(dir_.Path() / "a.bmp", Image());
    TFreeBitmap image;
    ASSERT_TRUE(image.Load(dir_.Str() + "/a.bmp"));
    EXPECT_TRUE(FreeImageLoaded());
    EXPECT_EQ(image.GetWidth(), 300);
    EXPECT_EQ(image.GetHeight(), 200);
    EXPECT_NEAR(image.GetDPIX(), 150, 0.5);
    const TBitmap upright = image.ToTBitmap(0, false);
    ASSERT_EQ(upright.Width(), 300);
    // Top-down B, G, R, A: black at the top left, red at the bottom right.
    EXPECT_EQ(upright.ScanLine(0)[2], 0x00);
    EXPECT_EQ(upright.ScanLine(199)[299 * 4 + 2], 0xFF);
    const TBitmap turned = image.ToTBitmap(90, false);
    EXPECT_EQ(turned.Width(), 200);
    EXPECT_EQ(turned.Height(), 300);
    // Counter-clockwise: the black quarter is now at the bottom left.
    EXPECT_EQ(turned.ScanLine(299)[2], 0x00);
    EXPECT_EQ(turned.ScanLine(0)[2], 0xFF);
}

TEST_F(FileImageOnDevice, AnImagePrintsOnTheDeviceContextInDots)
{
    REQUIRE_CUPS();
    orvn::test::WriteFile(dir_.Path() / "a.bmp", Image());
    TWinPrinter printer;
    printer.SetPrinter("orvn-laser");
    printer.Title = "image on the device";
    TJobFileImageInfo info;
    info.Folder = dir_.Str() + "/";
    info.FileName = "a.bmp";
    std::vector<uint32_t> jobs;
    info.OnGetPrintJobID = [&](uint32_t id) { jobs.push_back(id); };
    const std::set<std::string> before = SpooledDocuments();
    info.GetFile(&printer)->Print();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_GT(jobs[0], 0u);
    const std::string spooled = NextSpooledDocument(before);
    ASSERT_EQ(spooled.rfind("%!PS", 0), 0u);
    EXPECT_NE(spooled.find("image"), std::string::npos) << "the bitmap is in the page";

    // Fitted, the image takes its pixels at the printer's resolution: dots, not points.
    const TRect fitted = FittedImageRect(300, 200, 150, 150, printer.PageWidth(), printer.PageHeight(),
                                         printer.GetCanvasUnitsPerInchX(), printer.GetCanvasUnitsPerInchY());
    EXPECT_EQ(fitted.Right, printer.PageWidth());
    EXPECT_GT(fitted.Right, 2000) << "300 dpi dots";
}

} // namespace
} // namespace orvn
