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

using namespace orvn;
namespace fs = std::filesystem;

namespace {

bool CupsRuns()
{
    const char* flag = std::getenv("ORVN_TEST_CUPS");
    return flag && std::string(flag) == "1" && std::getenv("CUPS_SERVER") && std::getenv("ORVN_CUPS_ROOT");
}

#define REQUIRE_CUPS()                                                                                           \
    do {                                                                                                         \
        if (!CupsRuns())                                                                                         \
            FAIL() << "needs the private cupsd of scripts/test-services.sh, started before Wine";               \
    } while (0)

// The cupsd's spool folder as Wine shows the Unix file system (drive Z:).
fs::path SpoolFolder()
{
    return fs::path("Z:" + std::string(std::getenv("ORVN_CUPS_ROOT")) + "/spool");
}

std::set<std::string> SpooledDocuments()
{
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(SpoolFolder(), ec)) {
        const std::string name = entry.path().filename().string();
        if (name.size() > 4 && name[0] == 'd' && name.compare(name.size() - 4, 4, "-001") == 0)
            names.insert(name);
    }
    return names;
}

std::string ReadAll(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The first document CUPS spooled after before was taken; "" when none came.
std::string NextSpooledDocument(const std::set<std::string>& before)
{
    for (int i = 0; i < 200; ++i) {
        for (const std::string& name : SpooledDocuments()) {
            if (!before.count(name))
                return ReadAll(SpoolFolder() / name);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return {};
}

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

TEST(WinPrinter, ListsTheSpoolersPrintersWithTheDefaultFirst)
{
    REQUIRE_CUPS();
    EXPECT_EQ(TWinPrinter::QueryDefaultPrinterName(), "orvn-laser");
    std::unique_ptr<TPrinter> printer = CreatePlatformPrinter();
    const TStrings& names = printer->Printers();
    ASSERT_GE(names.size(), 9u);
    // The spooler enumerates by name: orvn-deskjet would come first.
    EXPECT_EQ(names.front(), "orvn-laser");
    for (const char* queue : {"orvn-deskjet", "orvn-raw", "orvn-label", "orvn-stopped"})
        EXPECT_GE(IndexOfText(names, queue), 1) << queue;
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size()) << "listed twice";

    // The queues of this machine's spooler are all local ones.
    TWinPrinter locals;
    locals.LocalsOnly = true;
    EXPECT_EQ(locals.Printers(), names);

    printer->SetPrinterIndex(-1);
    EXPECT_EQ(printer->PrinterName(), "orvn-laser");
    printer->SetPrinter("ORVN-RAW");
    EXPECT_EQ(printer->PrinterName(), "orvn-raw");
    EXPECT_THROW(printer->SetPrinter("orvn-no-such-queue"), EPrinter);
}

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
    printer.SetOrientation(poReverseLandscape);
    EXPECT_EQ(printer.GetOrientation(), poLandscape);
    printer.SetCopies(3);
    EXPECT_EQ(printer.GetCopies(), 3);
    // The A4 sheet at 300 dpi in the current orientation: 210 x 297 mm.
    const TPaperRect a4 = printer.PaperSize().PaperRect();
    EXPECT_NEAR(std::max(a4.PhysicalRect.Right, a4.PhysicalRect.Bottom), 3508, 2);
    EXPECT_NEAR(std::min(a4.PhysicalRect.Right, a4.PhysicalRect.Bottom), 2480, 2);

    // Another selection starts from the printer's own settings again.
    printer.SetPrinter("orvn-deskjet");
    EXPECT_FALSE(printer.GetCanDuplex());
    printer.SetPrinter("orvn-laser");
    EXPECT_EQ(printer.GetCopies(), 1);
    EXPECT_EQ(printer.GetOrientation(), poPortrait);
}

TEST(WinPrinter, ARawJobArrivesByteExactInTheSpool)
{
    REQUIRE_CUPS();
    const std::string data = BinaryData();
    const std::set<std::string> before = SpooledDocuments();
    TWinPrinter printer;
    printer.SetPrinter("orvn-raw");
    printer.Title = "raw job";
    printer.SetRawMode(true);
    EXPECT_EQ(printer.GetXDPI(), 72);
    printer.BeginDoc();
    size_t done = 0;
    while (done < data.size()) {
        int32_t written = 0;
        const int32_t want = static_cast<int32_t>(std::min<size_t>(data.size() - done, 1000));
        ASSERT_TRUE(printer.Write(data.data() + done, want, written));
        ASSERT_GT(written, 0);
        done += static_cast<size_t>(written);
    }
    const uint32_t job = printer.EndDoc();
    EXPECT_GT(job, 0u);
    EXPECT_NE(job, 0xFFFFFFFFu);
    EXPECT_TRUE(NextSpooledDocument(before) == data) << "the spooled data differs";
}

// A printer whose spooler refuses every document, as it does for a data
// type no print processor takes (Wine's spooler accepts any).
class TRefusingPrinter : public TWinPrinter {
public:
    std::wstring DataType;

protected:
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
        FAIL() << "the document started";
    } catch (const EPrinter& e) {
        EXPECT_EQ(std::string(e.what()).rfind("StartDocPrinter failed : ", 0), 0u) << e.what();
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
    EXPECT_EQ(i, keys.size());
    for (size_t n = 1; n < list.size(); ++n)
        EXPECT_EQ(list[n]["default"], false) << list[n]["name"];

    // A printer that cannot be selected: name and error first, then every key empty.
    const TJSONObject missing = WinPrintersInfoBasic("orvn-no-such-queue", 2);
    ASSERT_EQ(missing.size(), 1u);
    const TJSONObject& entry = missing.front();
    EXPECT_EQ(entry["name"], "orvn-no-such-queue");
    EXPECT_EQ(entry["error"], "Printer \"orvn-no-such-queue\" doesn't exist.");
    EXPECT_EQ(entry["XDPI"], 0);
    EXPECT_EQ(entry["papers"], TJSONObject::array());
    EXPECT_EQ(entry["icon"], "");
    EXPECT_EQ(std::next(entry.begin(), 2).key(), "default");
}

TEST(WinPrinter, StatusBitsHaveTheirNamesInTheSpoolersOrder)
{
    EXPECT_EQ(PrinterStatusToStrings(0), TStrings{});
    EXPECT_EQ(PrinterStatusToStrings(0x1 | 0x2 | 0x200 | 0x10000),
              (TStrings{"BUSY", "ERROR", "PAUSED", "WARMING_UP"}));
    EXPECT_EQ(PrinterStatusToStrings(0x80 | 0x1000), (TStrings{"NOT_AVAILABLE", "OFFLINE"}));
}
