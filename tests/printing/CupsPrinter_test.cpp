#include "printing/CupsPrinter.h"

#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "printing/OSPrinters.h"
#include "tests/printing/CupsTest.h"
#include "tests/support/Raised.h"
#include "tests/support/TestEnv.h"

namespace orvn {
namespace {

using test::MessageOf;

class CupsPrinterTest : public ::testing::Test {
protected:
    void SetUp() override { ORVN_REQUIRE_CUPS(); }
    test::TempHome home_;
};

TEST_F(CupsPrinterTest, ListsQueuesWithTheDefaultFirst)
{
    std::unique_ptr<TPrinter> printer = CreatePlatformPrinter();
    auto& cups = dynamic_cast<TCupsPrinter&>(*printer);
    const TStrings& names = printer->Printers();
    ASSERT_FALSE(names.empty());
    // orvn-laser is the server's default although other queues sort before it.
    EXPECT_EQ("orvn-laser", names.front());
    EXPECT_EQ("orvn-laser", cups.DefaultPrinterName());
    EXPECT_EQ(0, printer->GetPrinterIndex());
    EXPECT_EQ("orvn-laser", printer->PrinterName());
    for (const char* queue : {"orvn-deskjet", "orvn-fixture", "orvn-raw", "orvn-epson9", "orvn-stopped"}) {
        EXPECT_GE(IndexOfText(names, queue), 1) << queue;
    }
}

TEST_F(CupsPrinterTest, SelectionByNameAndErrors)
{
    TCupsPrinter printer;
    printer.SetPrinter("ORVN-Deskjet");
    EXPECT_EQ("orvn-deskjet", printer.PrinterName());
    EXPECT_EQ("orvn-deskjet", printer.CurrentQueueName());
    EXPECT_EQ("Printer \"orvn-nobody\" doesn't exist.", MessageOf<EPrinter>([&] { printer.SetPrinter("orvn-nobody"); }));
    EXPECT_EQ("orvn-deskjet", printer.PrinterName());
    printer.SetPrinterIndex(-1);
    EXPECT_EQ("orvn-laser", printer.PrinterName());
}

TEST_F(CupsPrinterTest, QueueDetailsFromTheirPPDs)
{
    struct Case {
        const char* Queue;
        int32_t XDPI, YDPI;
        const char* TrayKey;
        const char* MediaKey;
        const char* DuplexKey;
        const char* DuplexValue;
        const char* Maker;
        TStrings FirstTrays;
        TStrings FirstMedia;
    };
    const Case cases[] = {
        {"orvn-laser", 300, 300, "InputSlot", "", "Duplex", "Duplex", "HP", {"Printer Default", "Tray 1"}, {}},
        {"orvn-deskjet", 300, 300, "InputSlot", "MediaType", "", "", "HP", {"Tray", "Manual Feed"},
         {"Plain Paper", "Bond Paper"}},
        {"orvn-epson9", 120, 72, "", "", "", "", "Epson", {}, {}},
        {"orvn-epson24", 120, 60, "", "", "", "", "Epson", {}, {}},
        {"orvn-fixture", 600, 300, "BRInputSlot", "BRMediaType", "BRDuplex", "Duplex", "Orvane Test Works",
         {"Auto Select", "Tray 1"}, {"Plain Paper", "Thick Paper"}},
        {"orvn-raw", 72, 72, "", "", "", "", "", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Queue);
        TCupsPrinter printer;
        printer.SetPrinter(c.Queue);
        EXPECT_EQ(c.XDPI, printer.GetXDPI());
        EXPECT_EQ(c.YDPI, printer.GetYDPI());
        EXPECT_EQ(c.TrayKey, printer.GetTrayNameParamFromPPD());
        EXPECT_EQ(c.MediaKey, printer.GetMediaTypeParamFromPPD());
        EXPECT_EQ(c.DuplexKey, printer.GetDuplexParamFromPPD());
        EXPECT_EQ(c.DuplexValue, printer.GetDuplexValueFromPPD());
        EXPECT_EQ(c.Maker, printer.GetManufacturer());
        TStrings trays = printer.Bins();
        trays.resize(std::min(trays.size(), c.FirstTrays.size()));
        EXPECT_EQ(c.FirstTrays, trays);
        EXPECT_EQ(c.FirstTrays.empty(), printer.Bins().empty());
        TStrings media = printer.MediaTypes();
        media.resize(std::min(media.size(), c.FirstMedia.size()));
        EXPECT_EQ(c.FirstMedia, media);
        EXPECT_EQ(printer.Bins().size(), printer.GetTrayKeywords().size());
        EXPECT_EQ(ptLocal, printer.GetPrinterType());
        // Other test programs print to these queues at the same time: an idle
        // queue is ready, one busy with their job is printing, never stopped.
        const TPrinterState state = printer.DoGetPrinterState();
        EXPECT_TRUE(state == psReady || state == psPrinting) << state;
        EXPECT_TRUE(printer.GetCanPrint());
    }
}

TEST_F(CupsPrinterTest, StoppedQueueAndPort)
{
    TCupsPrinter printer;
    printer.SetPrinter("orvn-stopped");
    EXPECT_EQ(psStopped, printer.DoGetPrinterState());
    EXPECT_FALSE(printer.GetCanPrint());
    EXPECT_EQ(std::string("file://") + std::getenv("ORVN_CUPS_OUT") + "/orvn-stopped", printer.GetPort());
    printer.SetPrinter("orvn-fixture");
    EXPECT_EQ("socket://127.0.0.1:9/", printer.GetPort());
}

TEST_F(CupsPrinterTest, DeviceUriCredentialsAreRemoved)
{
    const std::pair<const char*, const char*> cases[] = {
        {"socket://user:secret@10.0.0.5:9100/", "socket://10.0.0.5:9100/"},
        {"ipp://user@printer.local/ipp/print", "ipp://printer.local/ipp/print"},
        {"smb://dom;user:p%40ss@server/share", "smb://server/share"},
        {"lpd://host/queue@x", "lpd://host/queue@x"}, // "@" in the path is not user info
        {"file:///tmp/out", "file:///tmp/out"},
        {"usb://Maker/Model?serial=1", "usb://Maker/Model?serial=1"},
        {"parallel:/dev/lp0", "parallel:/dev/lp0"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(out, RemoveUriCredentials(in)) << in;
    }
}

TEST_F(CupsPrinterTest, PapersAndPrintableAreas)
{
    TCupsPrinter printer;
    printer.SetPrinter("orvn-laser");
    const TStrings& papers = printer.PaperSize().SupportedPapers();
    ASSERT_GE(IndexOfText(papers, "A4"), 0);
    EXPECT_EQ("US Letter", papers.front());
    EXPECT_EQ("US Letter", printer.PaperSize().DefaultPaperName());
    // ImageableArea 18 36 577 806 of A4 (595 x 842), origin at the bottom left.
    TPaperRect a4 = printer.PaperSize().PaperRectOfName("A4");
    EXPECT_EQ((TRect{0, 0, 595, 842}), a4.PhysicalRect);
    EXPECT_EQ((TRect{18, 36, 577, 806}), a4.WorkRect);
    printer.SetOrientation(poLandscape);
    a4 = printer.PaperSize().PaperRectOfName("A4");
    EXPECT_EQ((TRect{0, 0, 842, 595}), a4.PhysicalRect);
    EXPECT_EQ((TRect{36, 18, 806, 577}), a4.WorkRect);

    // Uneven areas round halves to even: "10.5 20.5 584.5 831.5".
    printer.SetOrientation(poPortrait);
    printer.SetPrinter("orvn-fixture");
    EXPECT_EQ((TStrings{"US Letter", "A4", "Envelope #10"}), printer.PaperSize().SupportedPapers());
    EXPECT_EQ("A4", printer.PaperSize().GetPaperName()); // DefaultPageSize
    EXPECT_EQ((TRect{10, 10, 584, 822}), printer.PaperSize().PaperRectOfName("A4").WorkRect);
    printer.PaperSize().SetPaperName("envelope #10");
    EXPECT_EQ("Envelope #10", printer.PaperSize().GetPaperName());
    EXPECT_EQ(297, printer.PageWidth());
    EXPECT_EQ("Paper \"A5\" not supported!", MessageOf<EPrinter>([&] { printer.PaperSize().SetPaperName("A5"); }));
}

TEST_F(CupsPrinterTest, BuiltInPapersAreInPointsWhateverTheResolution)
{
    TCupsPrinter printer;
    printer.SetPrinter("orvn-nopaper");
    EXPECT_EQ(300, printer.GetXDPI());
    EXPECT_EQ((TStrings{"Letter", "A4", "Legal"}), printer.PaperSize().SupportedPapers());
    EXPECT_EQ((TRect{0, 0, 612, 792}), printer.PaperSize().PaperRectOfName("Letter").PhysicalRect);
    printer.SetPrinter("orvn-raw");
    EXPECT_EQ((TStrings{"Letter", "A4", "Legal"}), printer.PaperSize().SupportedPapers());
    EXPECT_EQ((TRect{0, 0, 595, 842}), printer.PaperSize().PaperRectOfName("A4").WorkRect);
}

TEST_F(CupsPrinterTest, PaperNamesFromThePPD)
{
    TCupsPrinter printer;
    printer.SetPrinter("orvn-epson9");
    // libcups adds a "Custom" choice for printers with custom sizes; it is no paper of the list.
    EXPECT_EQ("Custom", printer.GetPaperNamesComputerFromPPD().back());
    EXPECT_EQ(-1, IndexOfText(printer.PaperSize().SupportedPapers(), "Custom"));
    printer.SetPrinter("orvn-laser");
    TStrings keywords = printer.GetPaperNamesComputerFromPPD();
    ASSERT_GE(keywords.size(), 3u);
    EXPECT_EQ((TStrings{"Letter", "Legal", "Executive"}), TStrings(keywords.begin(), keywords.begin() + 3));
    EXPECT_EQ("US Letter", printer.GetPaperNamesFromPPD().front());
    EXPECT_EQ("Letter", printer.GetDefaultPaperFromPPDFile());
    printer.SetPrinter("orvn-raw");
    EXPECT_TRUE(printer.GetPaperNamesFromPPD().empty());
    EXPECT_EQ("", printer.GetDefaultPaperFromPPDFile());
}

TEST_F(CupsPrinterTest, TraysAndMediaTypes)
{
    TCupsPrinter printer;
    printer.SetPrinter("orvn-fixture");
    printer.SetBinName("mp TRAY");
    EXPECT_EQ("MP Tray", printer.GetBinName());
    EXPECT_EQ("MPTray", printer.GetTrayKeywords()[IndexOfText(printer.Bins(), "MP Tray")]);
    EXPECT_EQ("The selected tray does not exist", MessageOf<Exception>([&] { printer.SetBinName("Tray 9"); }));
    EXPECT_EQ("", printer.GetBinName());
    printer.SetMediaTypeName("thick paper");
    EXPECT_EQ("Thick Paper", printer.GetMediaTypeName());
    EXPECT_EQ("The selected media type does not exist",
              MessageOf<Exception>([&] { printer.SetMediaTypeName("Canvas"); }));

    // A PPD with trays but no media types; no PPD at all: any name, none kept.
    printer.SetPrinter("orvn-laser");
    printer.SetMediaTypeName("Whatever");
    EXPECT_EQ("", printer.GetMediaTypeName());
    printer.SetPrinter("orvn-raw");
    printer.SetBinName("Any Tray");
    EXPECT_EQ("", printer.GetBinName());
    EXPECT_TRUE(printer.Bins().empty());
}

TEST_F(CupsPrinterTest, CustomPaperWithinThePrinterLimits)
{
    TCupsPrinter printer;
    printer.SetPrinter("orvn-epson9");
    double minW = 0, minH = 0, maxW = 0, maxH = 0;
    ASSERT_TRUE(printer.GetCustomPaperLimits(minW, minH, maxW, maxH));
    EXPECT_EQ(36, minW);
    EXPECT_EQ(1080, maxW);
    printer.SetCustomPaper("Custom.4x6", 288, 432);
    EXPECT_EQ(288, printer.CustomPaperWidth());
    EXPECT_EQ(432, printer.CustomPaperHeight());
    EXPECT_EQ("The custom paper size is outside the printer's limits",
              MessageOf<Exception>([&] { printer.SetCustomPaper("Custom.20x6", 1440, 432); }));
    EXPECT_THROW(printer.SetCustomPaper("Custom.0x6", 0, 432), Exception);
    EXPECT_EQ(288, printer.CustomPaperWidth());
    // Selecting a named paper drops the custom size.
    printer.PaperSize().SetPaperName("A4");
    EXPECT_EQ(0, printer.CustomPaperWidth());

    printer.SetPrinter("orvn-raw"); // no limits known
    EXPECT_FALSE(printer.GetCustomPaperLimits(minW, minH, maxW, maxH));
    EXPECT_NO_THROW(printer.SetCustomPaper("Custom.20x6", 1440, 432));
}

TEST_F(CupsPrinterTest, EachObjectKeepsItsOwnSettings)
{
    TCupsPrinter first;
    TCupsPrinter second;
    first.SetPrinter("orvn-deskjet");
    second.SetPrinter("orvn-deskjet");
    first.PaperSize().SetPaperName("A4");
    first.SetBinName("Manual Feed");
    first.SetMediaTypeName("Glossy Paper");
    first.SetCopies(3);
    first.SetDuplex(doDuplexShortEdge);
    first.SetOrientation(poLandscape);
    EXPECT_EQ("US Letter", second.PaperSize().GetPaperName());
    EXPECT_EQ("", second.GetBinName());
    EXPECT_EQ("", second.GetMediaTypeName());
    EXPECT_EQ(1, second.GetCopies());
    EXPECT_EQ(doDefault, second.GetDuplex());
    EXPECT_EQ(poPortrait, second.GetOrientation());
    EXPECT_EQ("A4", first.PaperSize().GetPaperName());
    EXPECT_EQ(3, first.GetCopies());
}

TEST_F(CupsPrinterTest, SavedUserDefaultsChooseTheDefaultPaper)
{
    // libcups reads the user's lpoptions once per thread: use a fresh one.
    std::filesystem::create_directories(home_.Path() / ".cups");
    test::WriteFile(home_.Path() / ".cups" / "lpoptions", "Dest orvn-laser PageSize=A4\n");
    std::string paper;
    std::thread([&] {
        TCupsPrinter printer;
        printer.SetPrinter("orvn-laser");
        paper = printer.PaperSize().GetPaperName();
    }).join();
    EXPECT_EQ("A4", paper);
}

TEST_F(CupsPrinterTest, TemporaryPPDFilesAreRemoved)
{
    test::TempDir tmp;
    std::string before = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
    setenv("TMPDIR", tmp.Str().c_str(), 1);
    std::thread([] {
        TCupsPrinter printer;
        for (const char* queue : {"orvn-laser", "orvn-fixture", "orvn-raw", "orvn-deskjet"}) {
            printer.SetPrinter(queue);
            printer.Bins();
            printer.PaperSize().SupportedPapers();
        }
    }).join();
    if (before.empty()) {
        unsetenv("TMPDIR");
    } else {
        setenv("TMPDIR", before.c_str(), 1);
    }
    EXPECT_TRUE(std::filesystem::is_empty(tmp.Path()));
}

TEST_F(CupsPrinterTest, NoServerMeansNoPrinters)
{
    std::string server = std::getenv("CUPS_SERVER");
    std::vector<std::string> names{"x"};
    std::thread([&] {
        setenv("CUPS_SERVER", "127.0.0.1:1", 1);
        TCupsPrinter printer;
        names = printer.Printers();
        EXPECT_EQ("Unable to contact server: ", MessageOf<Exception>([&] { printer.DoCupsConnect(); }).substr(0, 26));
    }).join();
    setenv("CUPS_SERVER", server.c_str(), 1);
    EXPECT_TRUE(names.empty());
}

} // namespace
} // namespace orvn
