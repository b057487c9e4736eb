// The printer queries over the private cupsd.
#include "printing/BrillUtilsPrinting.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include <cups/cups.h>
#include <gtest/gtest.h>

#include "printing/CupsPrinter.h"
#include "tests/printing/CupsTest.h"
#include "tests/support/TestEnv.h"

namespace orvn {
namespace {

// Runs fn and returns the text of what it throws. The marker returned when nothing is thrown
// matches no message expected here, so a call that wrongly succeeds fails its comparison with a
// readable value. Something not derived from std::exception passes through uncaught.
template <typename F>
std::string MessageOf(F&& fn)
{
    try {
        fn();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no exception>";
}

class BrillUtilsPrintingCupsTest : public ::testing::Test {
protected:
    void SetUp() override { ORVN_REQUIRE_CUPS(); }
    test::TempHome home_;
};

// Dots are points times dpi over 72, rounded to the nearest: 612 * 300 / 72 = 2550, while A4 at
// 600 dpi gives 842 * 600 / 72 = 7016.67, so 7017. The vertical bounds of the area scale the same
// way: 10 becomes 83 and 822 becomes 6850. The comparison is on the dumped text, so the order of
// the keys counts too.
TEST_F(BrillUtilsPrintingCupsTest, PaperInfoInPrinterDots)
{
    // US Letter of orvn-laser at 300 dpi: 612 x 792 points, area 18,36 - 594,756.
    EXPECT_EQ(R"({"dpi":300,"width":2550,"height":3300,"printableArea":{"left":75,"top":150,"right":2475,"bottom":3150}})",
              GetPaperInfo({{"printer_name", "orvn-laser"}, {"paper_name", "US Letter"}}).dump());
    // 600 x 300 dpi: the horizontal resolution serves both axes; A4 area 10,10 - 584,822.
    EXPECT_EQ(R"({"dpi":600,"width":4958,"height":7017,"printableArea":{"left":83,"top":83,"right":4867,"bottom":6850}})",
              GetPaperInfo({{"printer_name", "orvn-fixture"}, {"paper_name", "a4"}}).dump());
    // A request without a paper name is answered with an empty object, not an exception.
    EXPECT_EQ("{}", GetPaperInfo({{"printer_name", "orvn-laser"}}).dump());
    // A name of the wrong JSON type counts as a missing one.
    EXPECT_EQ("{}", GetPaperInfo({{"printer_name", 5}, {"paper_name", "A4"}}).dump());
    // Both names are well formed here but unknown, and that raises. The message quotes the name as
    // the caller gave it.
    EXPECT_EQ("Paper \"A9\" not supported!",
              MessageOf([] { GetPaperInfo({{"printer_name", "orvn-laser"}, {"paper_name", "A9"}}); }));
    EXPECT_EQ("Printer \"orvn-nobody\" doesn't exist.",
              MessageOf([] { GetPaperInfo({{"printer_name", "orvn-nobody"}, {"paper_name", "A4"}}); }));
}

TEST_F(BrillUtilsPrintingCupsTest, ListsAndDefaults)
{
    // The lists carry the display names, in a fixed order, because whole dumps are compared.
    EXPECT_EQ(R"({"trays":["Auto Select","Tray 1","MP Tray"]})", GetTrays({{"printer_name", "orvn-fixture"}}).dump());
    EXPECT_EQ(R"({"mediaTypes":["Plain Paper","Thick Paper","Recycled Paper"]})",
              GetMediaTypes({{"printer_name", "orvn-fixture"}}).dump());
    EXPECT_EQ(R"({"papers":["US Letter","A4","Envelope #10"]})", GetPapers({{"printer_name", "orvn-fixture"}}).dump());
    // A queue that exists but has no trays to offer keeps its key with an empty array; the bare
    // "{}" below means the request named no usable printer.
    EXPECT_EQ(R"({"trays":[]})", GetTrays({{"printer_name", "orvn-raw"}}).dump());
    EXPECT_EQ("{}", GetPapers(TJSONObject::object()).dump());
    EXPECT_EQ("{}", GetMediaTypes({{"printer_name", true}}).dump());
    // "default" is the system default printer; "Default" is a printer name.
    EXPECT_EQ(GetTrays({{"printer_name", "orvn-laser"}}), GetTrays({{"printer_name", "default"}}));
    // Printer names are matched by case, unlike the paper name "a4" accepted in the test above.
    EXPECT_EQ("Printer \"Default\" doesn't exist.", MessageOf([] { GetTrays({{"printer_name", "Default"}}); }));

    EXPECT_EQ("A4", GetDefaultPaperName({{"printer_name", "orvn-fixture"}}));
    EXPECT_EQ("US Letter", GetDefaultPaperName({{"printer_name", "default"}}));
    EXPECT_EQ("", GetDefaultPaperName(TJSONObject::object()));
    // The result is empty even though this queue lists three trays.
    EXPECT_EQ("", GetDefaultTrayName({{"printer_name", "orvn-fixture"}}));
}

TEST_F(BrillUtilsPrintingCupsTest, CustomPaperSupportAndIconPath)
{
    // A fixed paper that is merely called "Custom 4x6": its queue takes no custom sizes.
    test::TempDir dir;
    std::string ppd = test::ReadFile(ORVN_SOURCE_DIR "/tests/printing/fixtures/orvn-fixture.ppd");
    // This must match the fixture's line byte for byte, line end included. The assertion stops the
    // test before replace() could throw on a position that was not found.
    const std::string a4 = "*PageSize A4/A4: \"<</PageSize[595 842]/ImagingBBox null>>setpagedevice\"\n";
    ASSERT_NE(std::string::npos, ppd.find(a4));
    // The A4 line is put back and the new entries follow it, so the extra paper has a page size,
    // an imageable area and a dimension like a regular one. 288 x 432 points are 4 x 6 inches.
    ppd.replace(ppd.find(a4), a4.size(),
                a4 + "*PageSize Custom4x6/Custom 4x6: \"<</PageSize[288 432]/ImagingBBox null>>setpagedevice\"\n"
                     "*ImageableArea Custom4x6/Custom 4x6: \"0 0 288 432\"\n"
                     "*PaperDimension Custom4x6/Custom 4x6: \"288 432\"\n");
    test::WriteFile(dir.Path() / "named.ppd", ppd);
    // The process id keeps parallel runs from sharing a queue.
    const std::string named = "orvn-output-" + std::to_string(::getpid()) + "-named-custom";
    const std::string add = "/usr/sbin/lpadmin -p " + named + " -E -v file:///dev/null -P " + dir.Str() + "/named.ppd";
    ASSERT_EQ(0, std::system(add.c_str()));
    // The destructor removes the queue on every way out of the test, including an early return
    // from a failed assertion.
    struct TRemove {
        std::string Command;
        ~TRemove() { [[maybe_unused]] int rc = std::system(Command.c_str()); }
    } remove{"/usr/sbin/lpadmin -x " + named};
    {
        // Shows that the new paper really reached the printer's list; otherwise the 0 expected for
        // this queue below would prove nothing.
        TCupsPrinter printer;
        printer.SetPrinter(named);
        const TStrings papers = printer.GetPaperNamesFromPPD();
        ASSERT_NE(papers.end(), std::find(papers.begin(), papers.end(), "Custom 4x6"));
    }

    // Only the queue whose driver takes custom sizes answers 1; one without any paper list and one
    // with a misleading paper name both answer 0.
    for (const auto& [queue, custom] : {std::pair<std::string, int>{"orvn-epson9", 1}, {"orvn-laser", 0},
                                        {"orvn-raw", 0}, {named, 0}}) {
        TCupsPrinter printer;
        printer.SetPrinter(queue);
        EXPECT_EQ(custom, PrinterSupportsCustomPaper(printer)) << queue;
    }
    TCupsPrinter printer;
    printer.SetPrinter("orvn-fixture");
    std::string path = PrinterIconPath(printer);
    EXPECT_NE(std::string::npos, path.find("/icons/orvn-fixture.png")) << path;
    EXPECT_FALSE(GetPrinterIcon(path, 3).empty());
    // Only icons of the CUPS server itself are fetched, whatever host a URI names.
    EXPECT_EQ(GetPrinterIcon(path, 3), GetPrinterIcon("http://elsewhere.invalid:1/icons/orvn-fixture.png", 3));
    // The host is acceptable here but the path is not an icon's, so the result is empty.
    EXPECT_EQ("", GetPrinterIcon("http://localhost/admin/", 3));
}

// Every job of the queue for the administrator; a plain user's own jobs only
// (the script tests/printing/CupsAsUser_test.sh runs this as one, with a job
// of another user waiting on the queue).
TEST_F(BrillUtilsPrintingCupsTest, DeleteJobsCancelsTheJobsOfThePrinterTheUserMay)
{
    test::TempDir dir;
    test::WriteFile(dir.Path() / "job.raw", "x");
    cups_option_t* options = nullptr;
    // The raw option sends the file through no filter. The returned count has to go along with the
    // array to each later call.
    int count = cupsAddOption("raw", "", 0, &options);
    // orvn-stopped does not print, so its jobs wait there.
    int first = cupsPrintFile("orvn-stopped", (dir.Path() / "job.raw").c_str(), "a", count, options);
    int second = cupsPrintFile("orvn-stopped", (dir.Path() / "job.raw").c_str(), "b", count, options);
    cupsFreeOptions(count, options);
    // cupsPrintFile returns 0 on failure, so a positive id means the job was accepted. The options
    // are freed before this point because a failed assertion returns.
    ASSERT_GT(first, 0) << cupsLastErrorString();
    ASSERT_GT(second, 0);
    PrinterDeleteJobs({{"printer_name", "orvn-stopped"}});
    cups_job_t* jobs = nullptr;
    // The 0 asks for the jobs of all users, and all states are needed because a canceled job is no
    // longer among the active ones.
    int n = cupsGetJobs(&jobs, "orvn-stopped", 0, CUPS_WHICHJOBS_ALL);
    int canceled = 0;
    for (int i = 0; i < n; ++i) {
        if (jobs[i].id == first || jobs[i].id == second) {
            EXPECT_EQ(IPP_JSTATE_CANCELED, jobs[i].state);
            ++canceled;
        }
    }
    cupsFreeJobs(n, jobs);
    // Both jobs must have been seen: with an empty list the loop above would check nothing and
    // pass.
    EXPECT_EQ(2, canceled);
    if (const char* foreign = std::getenv("ORVN_TEST_FOREIGN_JOB")) {
        // An administrator's call would cancel the foreign job as well, so this part makes sense
        // only for a plain user.
        EXPECT_NE(0, ::geteuid());
        n = cupsGetJobs(&jobs, "orvn-stopped", 0, CUPS_WHICHJOBS_ALL);
        // Starts as a state other than the expected one, so a job that is missing from the list
        // fails the check below.
        ipp_jstate_t state = IPP_JSTATE_COMPLETED;
        for (int i = 0; i < n; ++i) {
            if (jobs[i].id == std::atoi(foreign))
                state = jobs[i].state;
        }
        cupsFreeJobs(n, jobs);
        EXPECT_EQ(IPP_JSTATE_PENDING, state) << "another user's job " << foreign;
    }
    // Without a printer name nothing is raised, while an unknown name is an error.
    EXPECT_NO_THROW(PrinterDeleteJobs(TJSONObject::object()));
    EXPECT_EQ("Printer \"orvn-nobody\" doesn't exist.",
              MessageOf([] { PrinterDeleteJobs({{"printer_name", "orvn-nobody"}}); }));
}

} // namespace
} // namespace orvn
