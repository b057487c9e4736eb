// The job-id lookup of the Linux build: among this user's pending CUPS jobs.
#include "printing/jobs/FileBase.h"

#include <gtest/gtest.h>

#include <random>

#include "tests/printing/CupsTest.h"
#include "tests/printing/jobs/CupsJobSupport.h"
#include "tests/printing/jobs/RecordingFile.h"
#include "tests/support/TestEnv.h"

using namespace orvn;
using namespace orvn::test;

namespace {

// A job held in the queue so that it stays "not completed".
int HeldJob(const std::string& path, const std::string& title)
{
    cups_option_t* options = nullptr;
    int count = cupsAddOption("job-hold-until", "indefinite", 0, &options);
    const int id = cupsPrintFile("orvn-raw", path.c_str(), title.c_str(), count, options);
    cupsFreeOptions(count, options);
    return id;
}

} // namespace

TEST(FileBase, AnUnknownJobIdIsLookedUpByTheFilesNameAmongPendingJobs)
{
    ORVN_REQUIRE_CUPS();
    TempDir dir;
    const std::string path = dir.Str() + "/data.txt";
    WriteFile(path, "held");
    const std::string tag = std::to_string(std::random_device()());
    const int other = HeldJob(path, "other-" + tag + ".txt");
    const int mine = HeldJob(path, "mine-" + tag + ".pdf");
    ASSERT_GT(other, 0) << cupsLastErrorString();
    ASSERT_GT(mine, 0) << cupsLastErrorString();

    EXPECT_EQ(TFileBase::GetJobIdFromFile("mine-" + tag), static_cast<uint32_t>(mine));
    EXPECT_EQ(TFileBase::GetJobIdFromFile("nothing-" + tag), 0u);

    // A pass whose printer gave no id reports the job named after the file.
    TWhole info(1, 0);
    info.Folder = "/some/folder/";
    info.FileName = "mine-" + tag + ".pdf";
    info.GetFile(nullptr)->Print();
    EXPECT_EQ(info.Log, (Log{"print 1", "id " + std::to_string(mine)}));

    cupsCancelJob2(CUPS_HTTP_DEFAULT, "orvn-raw", other, 1);
    cupsCancelJob2(CUPS_HTTP_DEFAULT, "orvn-raw", mine, 1);
}
