/*
 * Runs raw print jobs from a file on disk to a scripted printer and checks what arrives there: the
 * bytes, the number of documents and writes, and the job id reported back. RawJob writes the file
 * and collects the ids, and GetFile then builds the printing object from the same info. The last
 * case builds TFileRAW directly instead. Failures are also checked for the state they leave in the
 * printer.
 */
#include "printing/jobs/FileRAW.h"

#include <gtest/gtest.h>

#include "tests/printing/jobs/ScriptedPrinter.h"
#include "tests/support/TestEnv.h"

using namespace orvn;
using namespace orvn::test;

namespace {

// The callback captures this, so a RawJob has to stay where it was built: a copy would still
// append to the ids of the first one.
struct RawJob {
    TempDir dir;
    TJobFileRAW info;
    std::vector<uint32_t> ids;

    RawJob(const std::string& data, int32_t copies)
    {
        info.Folder = dir.Str() + "/";
        info.FileName = "raw0123";
        info.Copies = copies;
        info.OnGetPrintJobID = [this](uint32_t id) { ids.push_back(id); };
        WriteFile(info.FilePath(), data);
    }
};

} // namespace

TEST(FileRAW, TheDataIsWrittenCopiesTimesIntoOneDocumentOfOneCopy)
{
    RawJob job("ESC@ label\n", 3);
    TScriptedPrinter printer;
    printer.SetCopies(3); // as the target sets it from the file
    printer.MaxWrite = 4; // takes part of each buffer: the rest is written again
    job.info.GetFile(&printer)->Print();
    EXPECT_TRUE(printer.GetRawMode());
    EXPECT_EQ(printer.Documents, 1);
    // The three copies are already in the data, so the document must begin with a count of one;
    // with 3 left set, nine labels would be asked for.
    EXPECT_EQ(printer.CopiesAtBegin, 1);
    EXPECT_EQ(printer.Data, "ESC@ label\nESC@ label\nESC@ label\n");
    EXPECT_FALSE(printer.Printing());
    EXPECT_EQ(job.ids, std::vector<uint32_t>{42});
}

TEST(FileRAW, EmptyDataIsOneDocumentWithNothingWritten)
{
    RawJob job("", 2);
    TScriptedPrinter printer;
    job.info.GetFile(&printer)->Print();
    EXPECT_EQ(printer.Documents, 1);
    EXPECT_EQ(printer.Writes, 0);
    EXPECT_EQ(job.ids, std::vector<uint32_t>{42});
}

TEST(FileRAW, LargeDataGoesThroughInPiecesUnchanged)
{
    std::string data(3 * 1024 * 1024 + 17, '\0');
    // The pattern repeats only every 251 bytes, which divides no power of two, so a piece lost,
    // doubled or swapped at such a boundary shows up as changed data.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 7 % 251);
    RawJob job(data, 2);
    TScriptedPrinter printer;
    job.info.GetFile(&printer)->Print();
    EXPECT_EQ(printer.Data.size(), 2 * data.size());
    // Compared inside EXPECT_TRUE so that a failure doesn't print megabytes of data.
    EXPECT_TRUE(printer.Data == data + data);
}

TEST(FileRAW, APrinterThatTakesNothingFailsAndAbortsTheDocument)
{
    RawJob job("data", 1);
    TScriptedPrinter printer;
    printer.MaxWrite = 0;
    try {
        job.info.GetFile(&printer)->Print();
        ADD_FAILURE();
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "The printer did not accept the raw data.");
    }
    // A write that takes nothing must end the job at once; trying again would loop without end.
    EXPECT_EQ(printer.Writes, 1);
    EXPECT_EQ(printer.Aborts, 1);
    EXPECT_FALSE(printer.Printing());
    EXPECT_TRUE(job.ids.empty());
}

TEST(FileRAW, AMissingFileFailsBeforeAnyDocument)
{
    RawJob job("data", 1);
    // Removed after RawJob wrote it, so the path is well formed but leads to nothing. The failure
    // has to come before BeginDoc, or an empty document would reach the queue.
    std::filesystem::remove(job.info.FilePath());
    TScriptedPrinter printer;
    EXPECT_ANY_THROW(job.info.GetFile(&printer)->Print());
    EXPECT_EQ(printer.Documents, 0);
}

TEST(FileRAW, WithoutFileInformationOneCopyIsWritten)
{
    TempDir dir;
    WriteFile(dir.Path() / "d", "abc");
    TScriptedPrinter printer;
    TFileRAW file(dir.Str() + "/d", &printer, nullptr);
    file.Print();
    EXPECT_EQ(printer.Data, "abc");
}
