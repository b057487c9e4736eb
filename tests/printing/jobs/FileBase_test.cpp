#include "printing/jobs/FileBase.h"

#include <gtest/gtest.h>

#include <random>

#include "tests/printing/CupsTest.h"
#include "tests/printing/jobs/CupsJobSupport.h"
#include "tests/printing/jobs/JobTestSupport.h"

using namespace orvn;
using namespace orvn::test;

namespace {

std::string Join(const TStrings& list)
{
    std::string out;
    for (const std::string& s : list)
        out += (out.empty() ? "" : ",") + s;
    return out;
}

// A file printer of a given page count that logs each pass it prints.
class TRecordingFile : public TFileBase {
public:
    TRecordingFile(std::string path, TJobFileInfo* info, int32_t pages, std::vector<std::string>& log,
                   uint32_t firstId)
        : TFileBase(std::move(path), nullptr, info), pages_(pages), log_(log), nextId_(firstId)
    {
    }

protected:
    using TFileBase::DoPrint;
    uint32_t DoPrint(const TStrings& pages) override
    {
        log_.push_back("print " + Join(pages));
        return nextId_ == 0 ? 0 : nextId_++;
    }
    int32_t DoGetDocumentPages() override { return pages_; }

private:
    int32_t pages_;
    std::vector<std::string>& log_;
    uint32_t nextId_;
};

template <class Base>
class TRecordingInfo : public Base {
public:
    TRecordingInfo(int32_t pages, uint32_t firstId = 7) : pages_(pages), firstId_(firstId)
    {
        this->FileName = "file.pdf";
        this->Folder = "/nowhere/";
        this->OnDuplexFinished = [this](const std::string& m) { Log.push_back("prompt " + m); };
        this->OnGetPrintJobID = [this](uint32_t id) { Log.push_back("id " + std::to_string(id)); };
    }
    std::unique_ptr<TFileBase> GetFile(TPrinter*) override
    {
        return std::make_unique<TRecordingFile>(this->FilePath(), this, pages_, Log, firstId_);
    }
    std::vector<std::string> Log;

private:
    int32_t pages_;
    uint32_t firstId_;
};

using TPaged = TRecordingInfo<TJobFileInfoDuplexable>;
using TWhole = TRecordingInfo<TJobFileInfo>;

using Log = std::vector<std::string>;

} // namespace

TEST(FileBase, PageRangesAreCheckedAgainstThePageCount)
{
    struct Case {
        const char* range;
        bool valid;
    } cases[] = {{"1-10", true}, {"2-4, 7", true}, {" 5 ", true}, {"3,1-2,2", true}, {"007", true},
                 {"0", false},   {"11", false},    {"3-2", false}, {"1,,2", false},   {"a", false},
                 {"", false},    {"1-2-3", false}, {"-3", false},  {"2-", false},     {"1,", false},
                 {"+2", false},  {"1-11", false},  {"99999999999", false}};
    for (const Case& c : cases)
        EXPECT_EQ(TFileBase::IsValidRange(c.range, 10), c.valid) << c.range;
}

TEST(FileBase, RangesExpandInPrintOrderAndSplitIntoDuplexPasses)
{
    struct Case {
        const char* range;
        bool duplex;
        bool reverse;
        TPageSides side;
        const char* pages;
    } cases[] = {
        {"2-4, 7", false, false, psFirstPass, "2,3,4,7"},
        {"2-4, 7", false, true, psFirstPass, "7,4,3,2"},
        {"3,1-2,2", false, false, psFirstPass, "3,1,2,2"},
        {"5-3", false, false, psFirstPass, ""},
        {"1-4", true, false, psFirstPass, "4,2"},
        {"1-4", true, false, psSecondPass, "1,3"},
        {"1-5", true, false, psFirstPass, "4,2"},
        {"1-5", true, false, psSecondPass, "1,3,5"},
        // Reversed first, then split.
        {"1-4", true, true, psFirstPass, "1,3"},
        {"1-4", true, true, psSecondPass, "4,2"},
        {"1", true, false, psFirstPass, ""},
        {"1", true, false, psSecondPass, "1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.range);
        EXPECT_EQ(Join(TFileBase::CalculateRange(c.range, c.duplex, c.reverse, c.side)), c.pages);
    }
}

TEST(FileBase, AnEmptyRangeBecomesTheWholeDocumentAndIsStoredBack)
{
    TPaged info(10);
    info.GetFile(nullptr)->Print();
    EXPECT_EQ(info.Range, "1-10");
    EXPECT_EQ(info.Log, (Log{"print 1,2,3,4,5,6,7,8,9,10", "id 7"}));

    TPaged reversed(10);
    reversed.Range = "2-4, 7";
    reversed.Reverse = true;
    reversed.GetFile(nullptr)->Print();
    EXPECT_EQ(reversed.Log, (Log{"print 7,4,3,2", "id 7"}));
}

TEST(FileBase, ABadRangeNamesTheFileAndPrintsNothing)
{
    for (const char* range : {"0", "11", "3-2", "1,,2", "a"}) {
        TPaged info(10);
        info.FileName = "sub/report.pdf";
        info.Range = range;
        try {
            info.GetFile(nullptr)->Print();
            ADD_FAILURE() << range;
        } catch (const Exception& e) {
            EXPECT_STREQ(e.what(), "sub/report.pdf: Invalid Page Range");
        }
        EXPECT_TRUE(info.Log.empty());
        EXPECT_EQ(info.Range, range);
    }
}

TEST(FileBase, ManualDuplexPromptsBetweenTwoPassesThatEachReportTheirJob)
{
    TPaged four(4);
    four.ManualDuplex = true;
    four.DuplexMessage = "Turn the sheets";
    four.GetFile(nullptr)->Print();
    EXPECT_EQ(four.Log, (Log{"print 4,2", "id 7", "prompt Turn the sheets", "print 1,3", "id 8"}));

    TPaged five(5);
    five.ManualDuplex = true;
    five.GetFile(nullptr)->Print();
    EXPECT_EQ(five.Log, (Log{"print 4,2", "id 7", "prompt ", "print 1,3,5", "id 8"}));

    // Nothing to turn over: no blank sheet and no prompt.
    TPaged one(1);
    one.ManualDuplex = true;
    one.GetFile(nullptr)->Print();
    EXPECT_EQ(one.Log, (Log{"print 1", "id 7"}));
}

TEST(FileBase, AWholeFileKindPrintsOnceWhateverItsRange)
{
    TWhole info(3);
    info.GetFile(nullptr)->Print();
    EXPECT_EQ(info.Log, (Log{"print 1,2,3", "id 7"}));
}

TEST(FileBase, ThePasswordIsDecryptedOnceAndOnlyForKindsThatSupportIt)
{
    class TEncrypted : public TWhole {
    public:
        TEncrypted() : TWhole(1) {}
        bool SupportsEncryption() const override { return true; }
    };
    int calls = 0;
    auto decrypt = [&calls](const std::string& encrypted) {
        ++calls;
        return "clear:" + encrypted;
    };

    TEncrypted encrypted;
    encrypted.OnDecryptPassword = decrypt;
    EXPECT_EQ(encrypted.GetPassword(), "");
    encrypted.Password = "E1";
    EXPECT_EQ(encrypted.GetPassword(), "clear:E1");
    EXPECT_EQ(encrypted.GetPassword(), "clear:E1");
    EXPECT_EQ(calls, 1);

    TWhole plain(1);
    plain.Password = "E1";
    plain.OnDecryptPassword = decrypt;
    EXPECT_EQ(plain.GetPassword(), "");
    EXPECT_EQ(calls, 1);

    TEncrypted noCallback;
    noCallback.Password = "E1";
    EXPECT_EQ(noCallback.GetPassword(), "");
}

TEST(FileBase, TheCustomPaperIsTakenFromTheInformation)
{
    TWhole info(1);
    EXPECT_FALSE(info.GetFile(nullptr)->GetPaperIsCustom());
    info.CustomPaper.emplace("Custom.4x6");
    std::unique_ptr<TFileBase> file = info.GetFile(nullptr);
    ASSERT_NE(file->CustomPaper, nullptr);
    EXPECT_DOUBLE_EQ(file->CustomPaper->Width, 4.0);
    EXPECT_TRUE(file->GetPaperIsCustom());
}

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
