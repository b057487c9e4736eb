// The spooler back end against the real spooler: under Wine that is Wine's
// spooler over the private cupsd of scripts/services.d/cups.sh (started
// before Wine, so that Wine reads CUPS_SERVER), whose spooled files are kept.
#include "printing/WinPrinter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include "printing/OSPrinters.h"
#include "tests/printing/WinSpoolSupport.h"

using namespace orvn;
using namespace orvn::test;
namespace fs = std::filesystem;

namespace {

// Holds 64 runs of the 256 byte values, 64 x 256 = 16384 bytes, and a 21-byte trailer with an
// escape and line ends, 16405 bytes in all. A zero byte taken as an end, a converted line end or a
// dropped block would show when the spooled copy is compared.
std::string BinaryData()
{
    std::string data;
    for (int round = 0; round < 64; ++round)
        for (int b = 0; b < 256; ++b)
            data.push_back(static_cast<char>(b));
    data += "\r\n\x1b%-12345X@PJL END\r\n";
    return data;
}

} // namespace

// The queues looked up lie on both sides of "orvn-laser" in the alphabet, "orvn-label" before it
// and "orvn-raw" after it, so a list that is merely sorted fails here.
TEST(WinPrinter, ListsTheSpoolersPrintersWithTheDefaultFirst)
{
    REQUIRE_CUPS();
    EXPECT_EQ(TWinPrinter::QueryDefaultPrinterName(), "orvn-laser");
    std::unique_ptr<TPrinter> printer = CreatePlatformPrinter();
    const TStrings& names = printer->Printers();
    ASSERT_GE(names.size(), 9u);
    // The spooler enumerates by name: orvn-deskjet would come first.
    EXPECT_EQ(names.front(), "orvn-laser");
    // An index of 1 or more means found and not at the front, which belongs to the default
    // printer.
    for (const char* queue : {"orvn-deskjet", "orvn-raw", "orvn-label", "orvn-stopped"})
        EXPECT_GE(IndexOfText(names, queue), 1) << queue;
    // A set drops repeated names, so equal sizes mean that no printer is in the list twice.
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size()) << "listed twice";

    // The queues of this machine's spooler are all local ones.
    TWinPrinter locals;
    locals.LocalsOnly = true;
    EXPECT_EQ(locals.Printers(), names);

    // Index -1 selects the default printer, not the first entry as such; here both are
    // "orvn-laser".
    printer->SetPrinterIndex(-1);
    EXPECT_EQ(printer->PrinterName(), "orvn-laser");
    // The lookup ignores case, and PrinterName answers in the spooler's spelling, not in the
    // caller's.
    printer->SetPrinter("ORVN-RAW");
    EXPECT_EQ(printer->PrinterName(), "orvn-raw");
    EXPECT_THROW(printer->SetPrinter("orvn-no-such-queue"), EPrinter);
}

// Reads the printer's properties first, then changes paper, orientation and copies, and at last
// selects printers again to see the changes dropped. The steps depend on each other: the sheet is
// measured with the A4 and landscape set before it.
TEST(WinPrinter, ReadsPapersSettingsAndSpoolerInformation)
{
    REQUIRE_CUPS();
    TWinPrinter printer;
    printer.SetPrinter("orvn-laser");
    const TStrings papers = printer.PaperSize().SupportedPapers();
    ASSERT_FALSE(papers.empty());
    EXPECT_GE(IndexOfText(papers, "US Letter"), 0);
    EXPECT_GE(IndexOfText(papers, "A4"), 0);
    EXPECT_EQ(printer.PaperNumbers().size(), papers.size());
    // PaperNumbers runs parallel to SupportedPapers: the index of a name in one list is the index
    // of its DMPAPER number in the other.
    EXPECT_EQ(printer.PaperNumbers()[static_cast<size_t>(IndexOfText(papers, "A4"))], DMPAPER_A4);
    EXPECT_EQ(printer.GetPort(), "CUPS:orvn-laser");
    EXPECT_FALSE(printer.GetShared());
    EXPECT_EQ(printer.GetPrinterType(), ptLocal);
    EXPECT_TRUE(printer.GetIsConnected());
    EXPECT_EQ(printer.DoGetPrinterState(), psReady);
    EXPECT_EQ(printer.GetXDPI(), 300);
    EXPECT_EQ(printer.GetYDPI(), 300);
    EXPECT_TRUE(printer.GetCanDuplex());
    EXPECT_GE(printer.Bins().size(), 2u);

    // The settings live in the printer's DEVMODE.
    printer.PaperSize().SetPaperName("A4");
    EXPECT_EQ(printer.PaperSize().GetPaperName(), "A4");
    // DEVMODE knows just portrait and landscape, so the reverse form is stored as landscape and
    // reads back as that.
    printer.SetOrientation(poReverseLandscape);
    EXPECT_EQ(printer.GetOrientation(), poLandscape);
    printer.SetCopies(3);
    EXPECT_EQ(printer.GetCopies(), 3);
    // The A4 sheet at 300 dpi in the current orientation: 210 x 297 mm.
    const TPaperRect a4 = printer.PaperSize().PaperRect();
    // 297 mm / 25.4 x 300 dpi is 3507.9 and 210 mm gives 2480.3, hence the 2 dots of tolerance.
    // Taking the larger and the smaller side keeps the check free of which one is the width in
    // landscape.
    EXPECT_NEAR(std::max(a4.PhysicalRect.Right, a4.PhysicalRect.Bottom), 3508, 2);
    EXPECT_NEAR(std::min(a4.PhysicalRect.Right, a4.PhysicalRect.Bottom), 2480, 2);

    // Another selection starts from the printer's own settings again.
    printer.SetPrinter("orvn-deskjet");
    EXPECT_FALSE(printer.GetCanDuplex());
    printer.SetPrinter("orvn-laser");
    // The 3 copies and the landscape set above were made on this same printer, so a settings block
    // kept from its first selection would show here.
    EXPECT_EQ(printer.GetCopies(), 1);
    EXPECT_EQ(printer.GetOrientation(), poPortrait);
}

TEST(WinPrinter, ARawJobArrivesByteExactInTheSpool)
{
    REQUIRE_CUPS();
    const std::string data = BinaryData();
    // Has to be taken before BeginDoc: NextSpooledDocument returns the first name that is not in
    // this set, and a later snapshot could already hold the job's own file.
    const std::set<std::string> before = SpooledDocuments();
    TWinPrinter printer;
    printer.SetPrinter("orvn-raw");
    printer.Title = "raw job";
    printer.SetRawMode(true);
    EXPECT_EQ(printer.GetXDPI(), 72);
    printer.BeginDoc();
    size_t done = 0;
    // Write may take fewer bytes than it is offered and reports the number in written, so the loop
    // advances by that and not by want. If each piece is taken whole, the 16405 bytes go out as 16
    // pieces of 1000 and one of 405.
    while (done < data.size()) {
        int32_t written = 0;
        const int32_t want = static_cast<int32_t>(std::min<size_t>(data.size() - done, 1000));
        ASSERT_TRUE(printer.Write(data.data() + done, want, written));
        // Stops the test when nothing was taken, as the loop would otherwise never end.
        ASSERT_GT(written, 0);
        done += static_cast<size_t>(written);
    }
    const uint32_t job = printer.EndDoc();
    EXPECT_GT(job, 0u);
    // -1 read as unsigned is the other value a failed start can leave, besides 0.
    EXPECT_NE(job, 0xFFFFFFFFu);
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing both 16 KB binary strings.
    EXPECT_TRUE(NextSpooledDocument(before) == data) << "the spooled data differs";
}

// A printer whose spooler refuses every document, as it does for a data
// type no print processor takes (Wine's spooler accepts any).
class TRefusingPrinter : public TWinPrinter {
public:
    // The data type of the last start, kept so that the test can see what RawModeDataType turned
    // into.
    std::wstring DataType;

protected:
    // Stands in for the spooler's own start call. The result 0 is what BeginDoc takes as a
    // refusal, and the last error is set right before it because the exception's text after the
    // prefix depends on it.
    uint32_t StartRawDocument(const std::wstring&, const std::wstring& dataType) override
    {
        DataType = dataType;
        ::SetLastError(ERROR_INVALID_DATATYPE);
        return 0;
    }
};

TEST(WinPrinter, ARefusedDocumentStartIsAnErrorNotAJob)
{
    REQUIRE_CUPS();
    TRefusingPrinter printer;
    printer.SetPrinter("orvn-raw");
    printer.SetRawMode(true);
    printer.RawModeDataType = "XPS_PASS";
    try {
        printer.BeginDoc();
        // FAIL returns from the test and throws nothing, so the handler below cannot swallow it.
        FAIL() << "the document started";
    } catch (const EPrinter& e) {
        // rfind with position 0 can match at the very start only, which makes it a test for a
        // prefix.
        EXPECT_EQ(std::string(e.what()).rfind("StartDocPrinter failed : ", 0), 0u) << e.what();
        // The text after the prefix comes from the system and may vary, so the test asks just that
        // there is some.
        EXPECT_GT(std::string(e.what()).size(), std::string("StartDocPrinter failed : ").size());
    }
    EXPECT_EQ(printer.DataType, L"XPS_PASS");
    // The printer's handle is given up: nothing more reaches the spooler.
    int32_t written = 0;
    EXPECT_FALSE(printer.Write("x", 1, written));
    EXPECT_EQ(written, 0);
}

TEST(WinPrinter, PrinterInformationEntriesKeepTheirKeysInOrder)
{
    REQUIRE_CUPS();
    const TJSONObject list = WinPrintersInfoBasic("", 0);
    ASSERT_TRUE(list.is_array());
    ASSERT_GE(list.size(), 9u);
    // These 19 keys are compared by position, so the JSON type has to keep the order of insertion;
    // a type that sorts its keys would fail at the first ones.
    const std::vector<std::string> keys = {"name",         "default",      "XDPI",        "YDPI",
                                           "isLocal",      "isNetwork",    "isShared",    "connected",
                                           "BIDIEnabled",  "trays",        "papers",      "customPapers",
                                           "port",         "duplex",       "isFax",       "isRaw",
                                           "customPaperSupport", "status", "mediaTypes"};
    const TJSONObject& first = list.front();
    EXPECT_EQ(first["name"], "orvn-laser");
    EXPECT_EQ(first["default"], true);
    EXPECT_EQ(first["XDPI"], 300);
    EXPECT_EQ(first["port"], "CUPS:orvn-laser");
    EXPECT_EQ(first["isLocal"], true);
    EXPECT_EQ(first["status"], "");
    size_t i = 0;
    for (auto it = first.begin(); it != first.end() && i < keys.size(); ++it, ++i)
        EXPECT_EQ(it.key(), keys[i]);
    // The loop also ends when the entry runs out of keys, so this catches an entry with fewer than
    // the 19. Further keys after "mediaTypes" are let through.
    EXPECT_EQ(i, keys.size());
    for (size_t n = 1; n < list.size(); ++n)
        EXPECT_EQ(list[n]["default"], false) << list[n]["name"];

    // A printer that cannot be selected: name and error first, then every key empty.
    const TJSONObject missing = WinPrintersInfoBasic("orvn-no-such-queue", 2);
    ASSERT_EQ(missing.size(), 1u);
    const TJSONObject& entry = missing.front();
    EXPECT_EQ(entry["name"], "orvn-no-such-queue");
    EXPECT_EQ(entry["error"], "Printer \"orvn-no-such-queue\" doesn't exist.");
    // Each key keeps the type of its value even when there is nothing to report: 0 for a number,
    // an empty array for a list, "" for text.
    EXPECT_EQ(entry["XDPI"], 0);
    EXPECT_EQ(entry["papers"], TJSONObject::array());
    EXPECT_EQ(entry["icon"], "");
    // Two steps from the beginning is the third key, so "error" sits between "name" and "default".
    EXPECT_EQ(std::next(entry.begin(), 2).key(), "default");
}

TEST(WinPrinter, StatusBitsHaveTheirNamesInTheSpoolersOrder)
{
    EXPECT_EQ(PrinterStatusToStrings(0), TStrings{});
    // The result does not follow the bit values: 0x200 gives BUSY and comes first, while 0x1 gives
    // PAUSED and comes third.
    EXPECT_EQ(PrinterStatusToStrings(0x1 | 0x2 | 0x200 | 0x10000),
              (TStrings{"BUSY", "ERROR", "PAUSED", "WARMING_UP"}));
    EXPECT_EQ(PrinterStatusToStrings(0x80 | 0x1000), (TStrings{"NOT_AVAILABLE", "OFFLINE"}));
}

namespace {

// Counts matches that do not overlap, as the search goes on behind each one. The text searched for
// must not be empty, since the search would then stay in place.
size_t Count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

} // namespace

TEST(WinPrinter, ADrawnDocumentReachesTheSpoolAsPostScriptWithItsJobId)
{
    REQUIRE_CUPS();
    const std::set<std::string> before = SpooledDocuments();
    TWinPrinter printer;
    printer.SetPrinter("orvn-laser");
    printer.PaperSize().SetPaperName("A4");
    // A title outside every ANSI code page.
    printer.Title = "Drawn \xE2\x9C\x93 \xE6\x96\x87\xE6\x9B\xB8";
    printer.BeginDoc();
    ASSERT_NE(printer.DeviceContext(), nullptr);
    TPrinterCanvas& canvas = printer.Canvas();
    canvas.Brush.Color = 0x000000;
    canvas.FillRect(0, 0, 300, 300);
    canvas.Font.Size = 12;
    // 12 x 300 / 72 is 50 dots. The wide tolerance is for the line height, which differs from the
    // font size by the font's own spacing.
    EXPECT_NEAR(canvas.TextHeight("Xg"), 12 * 300 / 72, 25) << "12 points at 300 dpi";
    EXPECT_GT(canvas.TextWidth("WWWW"), canvas.TextWidth("W"));
    canvas.TextOut(400, 400, "Hello \xC3\xA9t\xC3\xA9");
    TBitmap bitmap;
    bitmap.SetSize(2, 2, pf32bit);
    canvas.StretchDraw(TRect{600, 600, 900, 900}, bitmap);
    printer.NewPage();
    canvas.Rectangle(100, 100, 200, 200);
    const uint32_t job = printer.EndDoc();
    EXPECT_GT(job, 0u);
    EXPECT_NE(job, 0xFFFFFFFFu);
    EXPECT_FALSE(printer.Printing());
    const std::string spooled = NextSpooledDocument(before);
    ASSERT_EQ(spooled.rfind("%!PS", 0), 0u) << spooled.substr(0, 64);
    // The colon and the space keep the "%%Pages:" comment of the document out of the count;
    // NewPage makes the second page.
    EXPECT_EQ(Count(spooled, "%%Page: "), 2u);
    EXPECT_NE(spooled.find("A4"), std::string::npos);
}

// A device context whose spooler refuses the document (StartDoc answers
// SP_ERROR, -1, which read unsigned would be job 4294967295).
class TRefusingDrawnPrinter : public TWinPrinter {
protected:
    int StartDrawnDocument(const std::wstring&) override
    {
        ::SetLastError(ERROR_ACCESS_DENIED);
        return SP_ERROR;
    }
};

TEST(WinPrinter, ARefusedDrawnDocumentIsAnErrorNotAJob)
{
    REQUIRE_CUPS();
    TRefusingDrawnPrinter printer;
    printer.SetPrinter("orvn-laser");
    try {
        printer.BeginDoc();
        FAIL() << "the document started";
    } catch (const EPrinter& e) {
        EXPECT_EQ(std::string(e.what()).rfind("StartDoc failed : ", 0), 0u) << e.what();
    }
    // Nothing runs: drawing is refused and a new document may start.
    EXPECT_FALSE(printer.Printing());
    // The canvas object can still be asked for after the failed start, and it is the drawing call
    // that throws.
    EXPECT_THROW(printer.Canvas().FillRect(0, 0, 1, 1), EPrinter);
}

// The size travels in the DEVMODE's length and width, which override the
// paper number: Wine's driver reads a flagged paper number first.
TEST(WinPrinter, ACustomPaperSizesTheDeviceContext)
{
    REQUIRE_CUPS();
    TWinPrinter printer;
    EXPECT_FALSE(printer.SetCustomPaper(DMPAPER_USER, 1000, 1500)) << "no printer selected";
    printer.SetPrinter("orvn-label");
    // Sizes are tenths of a millimetre. The paper is set before DeviceContext is first asked for,
    // because the context takes its sheet from the settings.
    ASSERT_TRUE(printer.SetCustomPaper(DMPAPER_USER, 1000, 1500));
    // 100 x 150 mm at the printer's resolution.
    const int32_t xdpi = printer.GetXDPI();
    const auto hdc = static_cast<HDC>(printer.DeviceContext());
    ASSERT_NE(hdc, nullptr);
    // An inch has 254 tenths of a millimetre, so at 300 dpi the width would be 1000 x 300 / 254 =
    // 1181 dots.
    EXPECT_NEAR(::GetDeviceCaps(hdc, PHYSICALWIDTH), 1000 * xdpi / 254, 3);
    EXPECT_NEAR(::GetDeviceCaps(hdc, PHYSICALHEIGHT), 1500 * xdpi / 254, 3);
}
