/*
 * Prints a document through a converter program and checks what reaches the CUPS queue, how the
 * converter was called and what a failed conversion leaves behind. The fixture writes a small RTF
 * file into a folder with a space in its name and collects the reported job ids. One test runs the
 * real LibreOffice; the others put small shell scripts in its place through the static converter
 * path. Those scripts depend on the position of the arguments: the third names the profile, the
 * seventh the output folder and the eighth the document.
 */
#include "printing/jobs/FileDocumentGeneric.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/printing/CupsTest.h"
#include "tests/printing/jobs/CupsJobSupport.h"
#include "tests/printing/jobs/JobTestSupport.h"

using namespace orvn;
using namespace orvn::test;

namespace {

class FileDocumentGenericTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        info.Folder = docs.Str() + "/with space/";
        std::filesystem::create_directory(info.Folder);
        // Two dots, so the expected job name "report.final.pdf" shows that only the last extension
        // is replaced.
        info.FileName = "report.final.rtf";
        info.Copies = 2;
        info.OnGetPrintJobID = [this](uint32_t id) { ids.push_back(id); };
        WriteFile(info.FilePath(), "{\\rtf1\\ansi Quarterly report}");
    }
    void TearDown() override
    {
        // Both settings are static, so a test's script or short time limit would otherwise carry
        // over into later tests of the same process.
        TFileDocumentGeneric::ConverterPath = "/usr/bin/libreoffice";
        TFileDocumentGeneric::ConversionTimeoutMs = 180000;
        ::unsetenv("ORVN_TEST_ARGS");
    }

    // A stand-in converter: a shell script with the given body.
    std::string Converter(const std::string& body)
    {
        // The counter gives each script its own path: the failure table writes all its scripts
        // before the first one runs, and a shared name would leave only the last.
        const std::string path = tools.Str() + "/converter" + std::to_string(++scripts);
        WriteFile(path, "#!/bin/sh\n" + body + "\n");
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        return path;
    }

    // Building the job is inside the try too, so an error from either step is returned as text; a
    // print that succeeds gives a text that matches no expected message.
    std::string ErrorOfPrint(TPrinter& printer)
    {
        try {
            info.GetFile(&printer)->Print();
        } catch (const std::exception& e) {
            return e.what();
        }
        return "(no error)";
    }

    TempDir docs;  // made before the private temporary folder, so outside it
    TempDir tools;
    ScopedTmp tmp; // the conversions' own folders go here
    TJobFileDocumentGenericInfo info;
    std::vector<uint32_t> ids;
    int scripts = 0;
};

} // namespace

TEST_F(FileDocumentGenericTest, LibreOfficeConvertsTheDocumentAndThePDFIsSpooled)
{
    ORVN_REQUIRE_CUPS();
    ASSERT_TRUE(std::filesystem::exists("/usr/bin/libreoffice"))
        << "needs LibreOffice (scripts/install-deps.sh installs libreoffice-writer-nogui)";
    TScriptedPrinter printer("orvn-raw");
    printer.SetCopies(2);
    info.GetFile(&printer)->Print();

    ASSERT_EQ(ids.size(), 1u); // once: the PDF's job is the document's job
    const int id = static_cast<int>(ids[0]);
    ASSERT_GT(id, 0);
    EXPECT_EQ(SpooledFile(id).substr(0, 5), "%PDF-");
    EXPECT_EQ(JobAttribute(id, "job-name"), "report.final.pdf");
    EXPECT_EQ(JobAttribute(id, "copies"), "2");
    // Nothing is left beside the document, nor of the conversion.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(info.Folder), {}), 1);
    EXPECT_TRUE(tmp.Listing().empty());
}

TEST_F(FileDocumentGenericTest, TheConverterRunsFromAnArgumentListWithAPrivateProfile)
{
    ORVN_REQUIRE_CUPS();
    const std::string argsFile = tools.Str() + "/args";
    ::setenv("ORVN_TEST_ARGS", argsFile.c_str(), 1);
    // Writes one argument per line, appends the mode of the profile folder, then writes the PDF
    // under the document's name without its last extension.
    TFileDocumentGeneric::ConverterPath = Converter(R"(printf '%s\n' "$@" > "$ORVN_TEST_ARGS"
stat -c %a "${3#-env:UserInstallation=file://}" >> "$ORVN_TEST_ARGS"
name=$(basename "$8"); printf '%%PDF-1.4 converted' > "$7/${name%.*}.pdf")");
    // A name with spaces and shell characters is one argument.
    info.FileName = "it's $(a) report;.docx";
    WriteFile(info.FilePath(), "doc");
    TScriptedPrinter printer("orvn-raw");
    info.GetFile(&printer)->Print();

    std::vector<std::string> args;
    std::ifstream in(argsFile);
    for (std::string line; std::getline(in, line);)
        args.push_back(line);
    // Eight arguments and the mode line; a file name split at its spaces would give more.
    ASSERT_EQ(args.size(), 9u);
    EXPECT_EQ(args[0], "--headless");
    EXPECT_EQ(args[1], "--norestore");
    // A search from the end limited to position 0 matches only at the start, so this is a prefix
    // test.
    EXPECT_EQ(args[2].rfind("-env:UserInstallation=file://" + tmp.Path().string() + "/", 0), 0u) << args[2];
    EXPECT_EQ(args[3], "--convert-to");
    EXPECT_EQ(args[4], "pdf");
    EXPECT_EQ(args[5], "--outdir");
    EXPECT_EQ(args[6].rfind(tmp.Path().string() + "/", 0), 0u); // its own output folder, no trailing "/"
    EXPECT_NE(args[6].back(), '/');
    EXPECT_EQ(args[7], info.FilePath());
    EXPECT_EQ(args[8], "700");                    // the profile folder is private

    ASSERT_EQ(ids.size(), 1u);
    EXPECT_EQ(SpooledFile(static_cast<int>(ids[0])), "%PDF-1.4 converted");
    EXPECT_TRUE(tmp.Listing().empty());
}

TEST_F(FileDocumentGenericTest, EveryWayTheConversionFailsIsAnErrorAndLeavesNothing)
{
    // Expected when the tool cannot be run or exits with an error, even if it wrote a PDF; the
    // next text is for a tool that exits with 0 but leaves no usable PDF under the expected name.
    const std::string required = "LibreOffice software is required for printing this kind of document.";
    const std::string noPDF = "LibreOffice could not convert the document to PDF.";
    const std::string pidFile = tools.Str() + "/pid";
    struct Case {
        const char* what;
        std::string converter;
        std::string message;
    } cases[] = {
        {"missing tool", tools.Str() + "/no-such-tool", required},
        {"tool fails", Converter("exit 3"), required},
        {"tool fails after writing", Converter(R"(printf '%%PDF-1.4' > "$7/report.final.pdf"; exit 1)"), required},
        {"no output", Converter("exit 0"), noPDF},
        {"output is not a PDF", Converter(R"(echo hello > "$7/report.final.pdf")"), noPDF},
        {"output under another name", Converter(R"(printf '%%PDF-1.4' > "$7/other.pdf")"), noPDF},
        {"never ends", Converter("sleep 60 & echo $! > '" + pidFile + "'; wait"),
         "LibreOffice did not finish converting the document in time."},
    };
    // Keeps the case that never ends to about a second; the other scripts exit at once.
    TFileDocumentGeneric::ConversionTimeoutMs = 1000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TFileDocumentGeneric::ConverterPath = c.converter;
        TScriptedPrinter printer("orvn-raw");
        EXPECT_EQ(ErrorOfPrint(printer), c.message);
        EXPECT_TRUE(ids.empty());
        EXPECT_TRUE(tmp.Listing().empty());
    }
    // The time-out ended the converter's own helpers too.
    const std::string pid = ReadFile(pidFile);
    ASSERT_FALSE(pid.empty());
    // The script's echo ends the id with a newline, which must not get into the path.
    const std::string stat = "/proc/" + pid.substr(0, pid.find('\n')) + "/stat";
    // A killed process may run on for a moment on a busy machine before it ends.
    std::string state;
    // Waits up to 100 x 100 ms = 10 s, well short of the helper's 60 s sleep, so a helper that was
    // not killed is still found running.
    for (int i = 0; i < 100; ++i) {
        state = std::filesystem::exists(stat) ? ReadFile(stat) : "";
        // The state letter follows the command name in parentheses; Z is a process that has ended
        // but is not yet reaped by its parent, which counts as ended here.
        if (state.empty() || state.find(") Z") != std::string::npos)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(state.empty() || state.find(") Z") != std::string::npos) << state;
}
