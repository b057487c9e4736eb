/*
 * Sends plain files to a CUPS queue as they are and reads back the spooled bytes and job
 * attributes; a queue that does not exist has to end in an exception without a job id. The last
 * test needs no spooler and checks CutUTF8, which shortens text to a number of bytes.
 */
#include "printing/jobs/FileGeneric.h"

#include <gtest/gtest.h>

#include "tests/printing/CupsTest.h"
#include "tests/printing/jobs/CupsJobSupport.h"
#include "tests/printing/jobs/JobTestSupport.h"

using namespace orvn;
using namespace orvn::test;

TEST(FileGeneric, TheFileIsSpooledUnchangedToTheExactQueueWithItsCopies)
{
    ORVN_REQUIRE_CUPS();
    TempDir dir;
    TJobFileGenericInfo info;
    info.Folder = dir.Str() + "/";
    // Spaces and shell characters reach the spooler as one name.
    info.FileName = "my $(touch pwned); report.txt";
    info.Copies = 3;
    // Control bytes and a missing final newline would show a filtering of the text. The blank
    // after \x02 ends the escape, which would otherwise take the b as a further hex digit.
    const std::string data = "line one\nline two\n\x01\x02 binary tail";
    WriteFile(info.FilePath(), data);
    std::vector<uint32_t> ids;
    info.OnGetPrintJobID = [&ids](uint32_t id) { ids.push_back(id); };

    TScriptedPrinter printer("orvn-raw");
    printer.SetCopies(3);
    info.GetFile(&printer)->Print();

    ASSERT_EQ(ids.size(), 1u);
    ASSERT_GT(ids[0], 0u);
    const int id = static_cast<int>(ids[0]);
    EXPECT_EQ(SpooledFile(id), data);
    EXPECT_EQ(JobAttribute(id, "copies"), "3");
    EXPECT_EQ(JobAttribute(id, "job-name"), "my $(touch pwned); report.txt");
    EXPECT_NE(JobAttribute(id, "job-printer-uri").find("/printers/orvn-raw"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(dir.Path() / "pwned"));
}

TEST(FileGeneric, AFileTheSpoolerRefusesFailsWithItsText)
{
    ORVN_REQUIRE_CUPS();
    TempDir dir;
    TJobFileGenericInfo info;
    info.Folder = dir.Str() + "/";
    info.FileName = "a.txt";
    info.Copies = 1;
    WriteFile(info.FilePath(), "x");
    bool reported = false;
    info.OnGetPrintJobID = [&reported](uint32_t) { reported = true; };

    TScriptedPrinter printer("orvn-no-such-queue");
    try {
        info.GetFile(&printer)->Print();
        ADD_FAILURE();
    } catch (const Exception& e) {
        EXPECT_STRNE(e.what(), "");
    }
    EXPECT_FALSE(reported);
}

TEST(FileGeneric, JobTitlesAreCutAtACharacterBoundary)
{
    // max counts bytes, not characters: é takes two, so a limit of 3 leaves just "ab", and 5 bytes
    // hold one whole € of three. The literal "a\xff" "b\xc3" is split because the b would extend
    // the hex escape.
    struct Case {
        std::string text;
        size_t max;
        std::string cut;
    } cases[] = {
        {"report.pdf", 255, "report.pdf"},
        {"ab\xc3\xa9", 3, "ab"},                 // é would not fit whole
        {"ab\xc3\xa9", 4, "ab\xc3\xa9"},
        {"\xe2\x82\xac\xe2\x82\xac", 5, "\xe2\x82\xac"}, // €€
        {"a\xff" "b\xc3", 255, "ab"},            // invalid bytes are dropped
        {std::string(300, 'x'), 255, std::string(255, 'x')},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CutUTF8(c.text, c.max), c.cut);
}
