// The printer targets' Windows steps. The bytes a port receives are checked
// end to end (tests/windows/FilePrint_test.cpp maps ports in Wine's
// dosdevices from the Linux side); here: which ports may be opened at all,
// and the spooler data type of raw documents.
#include "printing/jobs/ClientPrintPrinterParser.h"

#include <gtest/gtest.h>

#include "core/BrillUtils.h"
#include "printing/WinPrinter.h"
#include "printing/jobs/FileRAW.h"
#include "tests/printing/WinSpoolSupport.h"
#include "tests/support/TestEnv.h"

using namespace orvn;
using namespace orvn::test;

namespace {

// Checks two kinds of printer target made by CreatePrinterTarget on Windows: type 2 sends a raw
// file to a port, type 1 sends a file through an installed printer. The port tests run a small
// label file through PortJob, which turns an exception from Print into its message, so the text
// shows which check stopped the job. The installed-printer tests also hand the target a
// TWinPrinter, then read either the spooled bytes or what TSheetProbe saw of that printer during
// Print. The last test calls RawModeDataTypeFor directly and needs no printer.
struct PortJob {
    TempHome home;
    TempDir dir;
    TJobFileRAW info;

    PortJob()
    {
        info.Folder = dir.Str() + "\\";
        info.FileName = "label.prn";
        WriteFile(dir.Path() / "label.prn", "^XA^FDlabel^FS^XZ");
    }

    // The message Print raised for port, "" when it printed.
    std::string Print(const std::string& port, int32_t copies = 1)
    {
        auto target = std::dynamic_pointer_cast<TParallelPrinter>(
            CreatePrinterTarget(2, TJSONObject{{"type", 2}, {"port", port}}));
        target->Copies = copies;
        try {
            target->Print(info, nullptr);
        } catch (const std::exception& e) {
            // Reached only when Print threw. The target keeps the port as it was given, letter
            // case included.
            EXPECT_EQ(target->Name, port);
            return e.what();
        }
        return {};
    }
};

} // namespace

TEST(ParallelPrinter, OnlyPortDeviceNamesAreAccepted)
{
    PortJob job;
    // Paths, UNC names, other devices and numbers out of range never reach the file system.
    for (const std::string port : {"C:\\orvn\\out.prn", "\\\\server\\share", "\\\\.\\LPT1", "..\\LPT1", "LPT1:",
                                   "LPT0", "LPT10", "COM0", "COM01", "COM100", "PRN", "NUL", "AUX", "CON", "LPT",
                                   "LPTA", "COM1 ", " LPT1", "LPT1\\x", "lpt1/..", "CONIN$"}) {
        // The full text shows that the name itself was refused, not the allow list or the opening
        // of the port. LPT10 and COM100 lie just past the ranges; COM01 is refused for its leading
        // zero.
        EXPECT_EQ(job.Print(port),
                  "Could not print to port \"" + port +
                      "\": only the ports LPT1 to LPT9 and COM1 to COM99 can be printed to.");
    }
    EXPECT_FALSE(std::filesystem::exists("C:\\orvn\\out.prn"));
}

TEST(ParallelPrinter, APortThatCannotBeOpenedFailsWithItsName)
{
    PortJob job;
    // Wine maps no parallel ports unless the prefix's dosdevices does; any
    // letter case is the same device.
    for (const std::string port : {"LPT9", "lpt9", "Lpt9"})
        EXPECT_EQ(job.Print(port), "Could not print to port \"" + port + "\"");
}

TEST(ParallelPrinter, ACOMPortNeedsTheAllowListLikeTheSerialTarget)
{
    PortJob job;
    // The allow list is asked before the port is opened, and under the upper-case name: the job
    // says com77, the message COM77.
    EXPECT_EQ(job.Print("com77"), "Cannot open the serial port `COM77` because it's not in the allow list.");
    SitesManagerAdd("COM77", true);
    // Trusted now: the port is opened (and, as none is mapped, not found).
    EXPECT_EQ(job.Print("com77"), "Could not print to port \"com77\"");
}

TEST(ParallelPrinter, CopiesAreBounded)
{
    PortJob job;
    // LPT9 cannot be opened here, so the range message shows that copies are checked before the
    // port is opened. The second message fixes kMaxCopies at 9999.
    EXPECT_EQ(job.Print("LPT9", 0), "Copies out of range: 0");
    EXPECT_EQ(job.Print("LPT9", kMaxCopies + 1), "Copies out of range: 10000");
}

TEST(InstalledPrinter, RawDataReachesTheCupsSpoolByteExact)
{
    REQUIRE_CUPS();
    TempDir dir;
    TJobFileRAW info;
    info.Folder = dir.Str() + "\\";
    info.FileName = "label.prn";
    info.Copies = 2;
    std::string data;
    // 37 is odd, so each run of 256 steps yields every byte value once, zero and line ends
    // included; a text conversion on the way would change the data.
    for (int i = 0; i < 3000; ++i)
        data.push_back(static_cast<char>(i * 37));
    WriteFile(dir.Path() / "label.prn", data);
    // Must be taken before printing, as the new document is found by comparing with this set.
    const std::set<std::string> before = SpooledDocuments();

    auto target = std::dynamic_pointer_cast<TInstalledPrinter>(CreatePrinterTarget(
        1, TJSONObject{{"type", 1}, {"name", "orvn-raw"}, {"driver_model", 3}}));
    // The file and the target both say 2, yet the copies do not multiply: 3000 bytes become 6000
    // in one job, not 12000.
    target->Copies = 2;
    TWinPrinter printer;
    const TTargetPrintResult result = target->Print(info, &printer);
    EXPECT_EQ(target->TClientPrintPrinterParser::Name, "orvn-raw");
    EXPECT_EQ(printer.RawModeDataType, "RAW");
    ASSERT_EQ(result.JobIds.size(), 1u);
    EXPECT_GT(result.JobIds[0], 0u);

    const std::string spooled = NextSpooledDocument(before);
    // Compared inside EXPECT_TRUE so that a failure reports the size instead of dumping binary
    // data.
    EXPECT_TRUE(spooled == data + data) << "spooled " << spooled.size() << " bytes";
}

namespace {

// A file kind that records the sheet its printer object would draw on.
class TSheetProbe : public TJobFileInfo {
public:
    int Width = 0;
    int Height = 0;
    int DotsPerInch = 0;
    std::string DataType;

    std::unique_ptr<TFileBase> GetFile(TPrinter* printer) override
    {
        class TProbe : public TFileBase {
        public:
            TProbe(TPrinter* printer, TSheetProbe* info) : TFileBase("probe", printer, info), info_(info) {}
            // Replaces the whole of Print, so no page is drawn; it only reads the printer in the
            // state the target left it in.
            void Print() override
            {
                auto& spooler = dynamic_cast<TWinPrinter&>(*Printer);
                info_->DataType = spooler.RawModeDataType;
                info_->DotsPerInch = spooler.GetXDPI();
                const auto dc = static_cast<HDC>(spooler.DeviceContext());
                info_->Width = dc ? ::GetDeviceCaps(dc, PHYSICALWIDTH) : 0;
                info_->Height = dc ? ::GetDeviceCaps(dc, PHYSICALHEIGHT) : 0;
            }

        protected:
            uint32_t DoPrint(const TStrings&) override { return 0; }
            int32_t DoGetDocumentPages() override { return 1; }

        private:
            // Not owned. The readings go to the information object because it outlives this file
            // object.
            TSheetProbe* info_;
        };
        return std::make_unique<TProbe>(printer, this);
    }
};

} // namespace

TEST(InstalledPrinter, ACustomPaperGoesToTheDeviceInTenthsOfAMillimetre)
{
    REQUIRE_CUPS();
    auto target = std::dynamic_pointer_cast<TInstalledPrinter>(CreatePrinterTarget(
        1, TJSONObject{{"type", 1}, {"name", "orvn-label"}, {"paper", "Custom.100x150mm"}}));
    TSheetProbe info;
    TWinPrinter printer;
    target->Print(info, &printer);
    ASSERT_TRUE(info.CustomPaper) << "the printer took no custom paper";
    // The file printers read the size in inches.
    EXPECT_NEAR(info.CustomPaper->Width, 100 / 25.4, 1e-9);
    EXPECT_NEAR(info.CustomPaper->Height, 150 / 25.4, 1e-9);
    // With a resolution of 0 the expected sizes below would be 0 too, and an unset width would
    // pass.
    ASSERT_GT(info.DotsPerInch, 0);
    // 100 mm is 1000 tenths and an inch is 254 tenths, so at 300 dpi the width is 1000 * 300 / 254
    // = 1181 dots. The tolerance of 3 absorbs rounding.
    EXPECT_NEAR(info.Width, 1000 * info.DotsPerInch / 254, 3);
    EXPECT_NEAR(info.Height, 1500 * info.DotsPerInch / 254, 3);
}

TEST(InstalledPrinter, TheDriverModelChoosesTheRawDataTypeUnlessItIsDetected)
{
    REQUIRE_CUPS();
    // Wine's WMI lists no drivers: a detected version is 3.
    const std::pair<TJSONObject, std::string> cases[] = {
        {{{"type", 1}, {"name", "orvn-raw"}, {"driver_model", 4}}, "XPS_PASS"},
        {{{"type", 1}, {"name", "orvn-raw"}}, "RAW"},
        {{{"type", 1}, {"name", "orvn-raw"}, {"driver_model", 4}, {"auto_detect_raw_mode_data_type", true}}, "RAW"},
    };
    for (const auto& [json, type] : cases) {
        // A new probe and printer for each case, so no data type carries over from the one before.
        TSheetProbe info;
        TWinPrinter printer;
        CreatePrinterTarget(1, json)->Print(info, &printer);
        EXPECT_EQ(info.DataType, type) << json.dump();
    }
}

TEST(InstalledPrinter, RawDocumentsUseXpsPassOnlyForVersion4Drivers)
{
    struct Case {
        bool autoDetect;
        int32_t driverModel;
        int32_t driverVersion;
        const char* type;
        // Whether the driver version had to be looked up. With detection off the stated model
        // decides alone, and only 4 gives XPS_PASS (-4 does not); with detection on the version
        // decides, even against a stated 4.
        bool asked;
    } cases[] = {
        {false, 0, 4, "RAW", false},     {false, 3, 4, "RAW", false},     {false, 4, 3, "XPS_PASS", false},
        {false, -4, 4, "RAW", false},    {true, 4, 3, "RAW", true},       {true, 0, 4, "XPS_PASS", true},
        {true, 0, 3, "RAW", true},
    };
    for (const Case& c : cases) {
        bool asked = false;
        EXPECT_EQ(RawModeDataTypeFor(c.autoDetect, c.driverModel,
                                     [&] {
                                         asked = true;
                                         return c.driverVersion;
                                     }),
                  c.type);
        EXPECT_EQ(asked, c.asked);
    }
}
