/*
 * Checks how TFileBase turns a page range into print passes, and how it handles passwords and
 * custom paper, all without a printer. Print fills in an empty range, validates it, expands it in
 * print order and, for manual duplex, splits it into two passes with a prompt between them. The
 * TPaged and TWhole kinds record passes, job ids and prompts in Log, so the tests can compare the
 * exact order of events.
 */
#include "printing/jobs/FileBase.h"

#include <gtest/gtest.h>

#include "tests/printing/jobs/RecordingFile.h"
#include "tests/support/TestEnv.h"

using namespace orvn;
using namespace orvn::test;

TEST(FileBase, PageRangesAreCheckedAgainstThePageCount)
{
    // All ranges are checked against 10 pages. Repeats, overlaps, outer spaces and leading zeros
    // are accepted, while signs and descending parts are not. The last number exceeds 32 bits and
    // must be refused, not wrapped into range. An empty text is invalid here because Print
    // replaces it before checking.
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
        // Duplex splits by position in the list, not by page number: the first pass takes the even
        // positions backwards, the second the odd ones forwards. Reversing 1-4 gives 4,3,2,1, so
        // the first pass is 1,3 and the second 4,2. A descending range expands to nothing;
        // refusing it is left to IsValidRange.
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
            // The message carries FileName as given, subfolder included.
            EXPECT_STREQ(e.what(), "sub/report.pdf: Invalid Page Range");
        }
        // Validation comes before the first pass, so nothing is logged and the bad range stays as
        // it was.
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
    // The prompt must come after the first pass has reported its job and before the second starts.
    // Each pass has its own id.
    EXPECT_EQ(four.Log, (Log{"print 4,2", "id 7", "prompt Turn the sheets", "print 1,3", "id 8"}));

    TPaged five(5);
    five.ManualDuplex = true;
    five.GetFile(nullptr)->Print();
    // Page 5 has no partner and goes with the second pass. An empty message still prompts.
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
    // Without a stored password the callback is not run, as the count of 1 below confirms.
    EXPECT_EQ(encrypted.GetPassword(), "");
    encrypted.Password = "E1";
    EXPECT_EQ(encrypted.GetPassword(), "clear:E1");
    // The second read returns the kept clear text without decrypting again.
    EXPECT_EQ(encrypted.GetPassword(), "clear:E1");
    EXPECT_EQ(calls, 1);

    TWhole plain(1);
    plain.Password = "E1";
    plain.OnDecryptPassword = decrypt;
    // A kind without encryption support gives an empty password and leaves the callback alone, so
    // the count stays at 1.
    EXPECT_EQ(plain.GetPassword(), "");
    EXPECT_EQ(calls, 1);

    TEncrypted noCallback;
    noCallback.Password = "E1";
    // With no callback the result is empty; the encrypted text is not handed out in its place.
    EXPECT_EQ(noCallback.GetPassword(), "");
}

TEST(FileBase, TheCustomPaperIsTakenFromTheInformation)
{
    TWhole info(1);
    EXPECT_FALSE(info.GetFile(nullptr)->GetPaperIsCustom());
    info.CustomPaper.emplace("Custom.4x6");
    std::unique_ptr<TFileBase> file = info.GetFile(nullptr);
    ASSERT_NE(file->CustomPaper, nullptr);
    // A size without a unit is read as inches.
    EXPECT_DOUBLE_EQ(file->CustomPaper->Width, 4.0);
    EXPECT_TRUE(file->GetPaperIsCustom());
}
