// The Windows printer utilities against Wine's spooler over the private
// cupsd: the profile's default printer, duplex and custom paper, the Shell's
// icons, the driver from WMI and cancelling jobs.
#include <gtest/gtest.h>

#include <cstdlib>

#include <objbase.h>

#include "printing/BrillUtilsPrinting.h"
#include "printing/BrillUtilsPrinting_win.h"
#include "printing/WinPrinter.h"
#include "tests/support/Raised.h"

using namespace orvn;

namespace {

bool CupsRuns()
{
    const char* flag = std::getenv("ORVN_TEST_CUPS");
    return flag && std::string(flag) == "1" && std::getenv("CUPS_SERVER");
}

#define REQUIRE_CUPS()                                                                                           \
    do {                                                                                                         \
        if (!CupsRuns())                                                                                         \
            FAIL() << "needs the private cupsd of scripts/test-services.sh, started before Wine";               \
    } while (0)

using test::MessageOf;

class WinPrinterUtils : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))); }
    void TearDown() override { ::CoUninitialize(); }
};

} // namespace

TEST_F(WinPrinterUtils, DefaultPrinterOnlyForAListedPrinter)
{
    REQUIRE_CUPS();
    // Only refusals here: the tests of this prefix run in parallel, and the
    // printers watcher's tests watch the user's default printer.
    const std::string before = TWinPrinter::QueryDefaultPrinterName();
    EXPECT_FALSE(SetDefaultPrinter("orvn-no-such-queue"));
    EXPECT_FALSE(SetDefaultPrinter(""));
    EXPECT_EQ(TWinPrinter::QueryDefaultPrinterName(), before);
}

TEST_F(WinPrinterUtils, DuplexAndCustomPaperOfTheSelectedPrinter)
{
    REQUIRE_CUPS();
    TWinPrinter printer;
    printer.SetPrinter("orvn-laser");
    // The driver's own answer, through the same device capabilities.
    EXPECT_EQ(PrinterSupportsDuplex(printer), printer.GetCanDuplex());
    const int32_t custom = PrinterSupportsCustomPaper(printer);
    bool listed = false;
    for (uint16_t number : printer.PaperNumbers())
        listed = listed || number == 256 || number == 32767;
    EXPECT_EQ(custom > 0, listed);
    EXPECT_TRUE(custom == 0 || custom == 256 || custom == 32767) << custom;
}

TEST_F(WinPrinterUtils, IconsOfTheShellsPrintersFolder)
{
    REQUIRE_CUPS();
    LoadPrinterIcons(2);
    const std::string icon = GetPrinterIcon("orvn-laser");
    if (!icon.empty()) {
        const ByteArray png = Base64Decode(icon);
        ASSERT_GE(png.size(), 8u);
        EXPECT_EQ(std::string(png.begin() + 1, png.begin() + 4), "PNG");
        EXPECT_EQ(GetPrinterIcon("ORVN-LASER"), icon);
    }
    FreePrinterIcons();
    EXPECT_TRUE(PrinterIconsEmpty());
    EXPECT_EQ(GetPrinterIcon("orvn-laser"), "");
    EXPECT_EQ(EncodeBase64({'a', 'b', 'c', 'd'}), "YWJjZA==");
}

TEST_F(WinPrinterUtils, DriverFromWmi)
{
    // Wine's WMI lists no printers and no drivers: no name, version 3.
    EXPECT_EQ(GetPrinterDriverName(""), "");
    EXPECT_EQ(GetPrinterDriverName("orvn-laser\" OR Caption LIKE \"%"), "");
    EXPECT_EQ(GetPrinterDriverVersion(""), 3);
    EXPECT_EQ(GetPrinterDriverVersion("Generic PostScript"), 3);
}

TEST_F(WinPrinterUtils, DeleteJobsOfTheSelectedPrinter)
{
    REQUIRE_CUPS();
    EXPECT_EQ(MessageOf([] { PrinterDeleteJobs(TJSONObject::object()); }), "(nothing raised)");
    EXPECT_EQ(MessageOf([] { PrinterDeleteJobs({{"printer_name", "orvn-no-such-queue"}}); }),
              "Printer \"orvn-no-such-queue\" doesn't exist.");
    // Wine's EnumJobs is a stub that fails without an error code; Windows
    // lists the jobs and cancels the user's own.
    const std::string error = MessageOf([] { PrinterDeleteJobs({{"printer_name", "default"}}); });
    EXPECT_TRUE(error == "(nothing raised)" || error == "Could not delete print jobs. Error code: 0") << error;
}
