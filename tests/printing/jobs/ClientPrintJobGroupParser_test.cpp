/*
 * Checks how a group of print jobs is split into single jobs. A payload is a job count, the length
 * of the job area, the area itself and a JSON list with the byte range of each job. The group's
 * constructor reads the two numbers and the list and refuses the whole group when these do not
 * agree. GetClientJob then checks one range and parses just that job, so a bad range costs one job
 * and not the group. GroupPayload builds the inputs, and ErrorOf turns a refusal into text to
 * compare.
 */
#include "printing/jobs/ClientPrintJobGroupParser.h"

#include <gtest/gtest.h>

#include "tests/printing/jobs/JobTestSupport.h"

using namespace orvn;
using namespace orvn::test;

namespace {

// Count, N, the jobs one after another, then the limits written from their sizes.
std::string GroupPayload(const std::vector<std::string>& jobs, std::string limits = "")
{
    std::string area;
    TJSONObject list = TJSONObject::array();
    for (const std::string& job : jobs) {
        // endIndex names the last byte of the job, not the one behind it: jobs of 30 and 40 bytes
        // get 0 to 29 and 30 to 69.
        list.push_back({{"startIndex", area.size()}, {"endIndex", area.size() + job.size() - 1}});
        area += job;
    }
    // Empty limits mean "write them from the sizes", so a payload that really has none must be put
    // together by hand, as the "no limits" case does.
    if (limits.empty())
        limits = list.dump();
    return Int32LE(static_cast<int32_t>(jobs.size())) + Int32LE(static_cast<int32_t>(area.size())) + area + limits;
}

// Runs the constructor only, so it shows refusals of the whole group and none that GetClientJob
// would raise.
std::string ErrorOf(const std::string& payload)
{
    TMemoryStream stream(payload);
    try {
        TClientPrintJobGroupParser group(stream);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no error)";
}

// The raw data a job's file printer reads (from the group's payload).
std::string RawData(TClientPrintJobParser& job)
{
    std::unique_ptr<TStream> data = job.Files.at(0)->OpenData();
    const ByteArray bytes = StreamToByteArray(*data);
    return std::string(bytes.begin(), bytes.end());
}

} // namespace

TEST(ClientPrintJobGroupParser, EachJobIsReadFromItsOwnBytesIntoItsOwnFolder)
{
    ScopedTmp tmp;
    const std::string first = JobPayload("PCC=2|", "FIRST", R"({"type":0})");
    const std::string second = JobPayload("", "SECOND JOB", R"({"type":1,"name":"x"})");
    // The frame trailer after the payload window stays unread.
    TMemoryStream frame(GroupPayload({first, second}) + std::string("\x00\x00IDIDIDID", 10));
    // The window ends 10 bytes before the frame does, at the trailer. The limits have no length of
    // their own and run to the end of the stream, so a wider window would add the trailer to the
    // JSON.
    TBrillFileStream window(&frame, 0, frame.GetSize() - 10);
    TClientPrintJobGroupParser group(window);
    ASSERT_EQ(group.Count, 2);

    std::unique_ptr<TClientPrintJobParser> a = group.GetClientJob(0);
    // Both parsers exist before either one's data is read, so neither may rely on where the other
    // left the shared stream.
    std::unique_ptr<TClientPrintJobParser> b = group.GetClientJob(1);
    EXPECT_EQ(a->Copies, 2);
    EXPECT_EQ(a->PrinterType, 0);
    EXPECT_EQ(b->PrinterType, 1);
    EXPECT_NE(a->Folder, b->Folder);
    EXPECT_EQ(RawData(*a), "FIRST");
    EXPECT_EQ(RawData(*b), "SECOND JOB");
}

TEST(ClientPrintJobGroupParser, LimitsSelectInclusiveByteRangesOfTheJobArea)
{
    ScopedTmp tmp;
    // 100 bytes of job, then padding in the job area that belongs to no job.
    std::string job = JobPayload("", std::string(80, 'd'), R"({"type":0})");
    // Spaces after the printer JSON are legal there, so the job still parses when it is filled up
    // to 100 bytes.
    job += std::string(100 - job.size(), ' ');
    ASSERT_EQ(job.size(), 100u);
    // One byte too many would take the "P" behind the job into its printer JSON and break it.
    const std::string area = job + "PADDING";
    TMemoryStream stream(Int32LE(1) + Int32LE(static_cast<int32_t>(area.size())) + area +
                         R"([{"startIndex":0,"endIndex":99}])");
    TClientPrintJobGroupParser group(stream);
    std::unique_ptr<TClientPrintJobParser> parsed = group.GetClientJob(0);
    // Counts the 80 data bytes alone, without the length in front and the JSON behind.
    EXPECT_EQ(parsed->DataLength, 80);
    EXPECT_EQ(RawData(*parsed), std::string(80, 'd'));
}

TEST(ClientPrintJobGroupParser, AnEmptyGroupIsValid)
{
    TMemoryStream stream(Int32LE(0) + Int32LE(0) + "[]");
    TClientPrintJobGroupParser group(stream);
    EXPECT_EQ(group.Count, 0);
    EXPECT_TRUE(group.Jobs.empty());
    // With no jobs even index 0 is out of range.
    EXPECT_THROW(group.GetClientJob(0), Exception);
}

TEST(ClientPrintJobGroupParser, BadGroupsAreRefusedWithTheirMessage)
{
    // The first case has 6 bytes where the two numbers need 8, and the third claims 50 bytes of
    // jobs with 2 left in the stream.
    const std::string inconsistent = "Invalid ClientPrintJobGroup: The data indexes are not consistent";
    const std::string notValid = "Invalid ClientPrintJobGroup: JSON data is not valid: ";
    const std::string incomplete = "Invalid ClientPrintJobGroup: JSON metadata is not complete";
    const std::string job = JobPayload("", "x", R"({"type":0})");
    struct Case {
        const char* what;
        std::string payload;
        // Compared as a prefix because the JSON library's own wording follows some of these
        // messages.
        std::string message; // a prefix
    } cases[] = {
        {"shorter than its header", Int32LE(1) + "ab", inconsistent},
        {"negative length", Int32LE(0) + Int32LE(-5) + "[]", inconsistent},
        {"length past the end", Int32LE(0) + Int32LE(50) + "[]", inconsistent},
        {"limits not JSON", Int32LE(1) + Int32LE(0) + "[{", notValid},
        {"no limits", Int32LE(0) + Int32LE(0), notValid},
        {"limits not a list", Int32LE(0) + Int32LE(0) + "{}", notValid},
        {"count differs", GroupPayload({job, job}, R"([{"startIndex":0,"endIndex":1},{"startIndex":0,"endIndex":1},
            {"startIndex":0,"endIndex":1}])"),
         "Invalid ClientPrintJobGroup: Jobs Count does not match JSON metadata value"},
        {"negative count", Int32LE(-1) + Int32LE(0) + "[]",
         "Invalid ClientPrintJobGroup: Jobs Count does not match JSON metadata value"},
        // Never read whole: limits text past a few MiB is refused before parsing.
        {"limits too large", Int32LE(0) + Int32LE(0) + "[" + std::string(5 << 20, ' ') + "]",
         "Invalid ClientPrintJobGroup: The limits exceed the size limit"},
        {"no endIndex", GroupPayload({job}, R"([{"startIndex":0}])"), incomplete},
        {"element not an object", GroupPayload({job}, "[5]"), incomplete},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string error = ErrorOf(c.payload);
        EXPECT_EQ(error.rfind(c.message, 0), 0u) << error;
    }
}

TEST(ClientPrintJobGroupParser, AJobWhoseBytesDoNotFitIsRefusedAloneAndTheOthersStillRead)
{
    ScopedTmp tmp;
    const std::string job = JobPayload("", "ok", R"({"type":0})");
    const int32_t end = static_cast<int32_t>(job.size()) - 1;
    // Entry 0 is good. The others start below 0, end before they start, end one byte past the
    // area, give the start as text, and end at the largest 64-bit number, where adding 1 for the
    // length would overflow.
    const std::string limits = R"([{"startIndex":0,"endIndex":)" + std::to_string(end) + R"(},)" +
                               R"({"startIndex":-1,"endIndex":3},)" +
                               R"({"startIndex":5,"endIndex":4},)" +
                               R"({"startIndex":0,"endIndex":)" + std::to_string(end + 1) + R"(},)" +
                               R"({"startIndex":"0","endIndex":3},)" +
                               R"({"startIndex":0,"endIndex":9223372036854775807}])";
    TMemoryStream stream(Int32LE(6) + Int32LE(static_cast<int32_t>(job.size())) + job + limits);
    // Reading the group succeeds although five of its six ranges are unusable.
    TClientPrintJobGroupParser group(stream);
    // Index 4 covers bytes 0 to 3, which are just the job's length field: it promises data and
    // none follows, so the job parser refuses it and not the group.
    for (int32_t i = 1; i <= 5; ++i) {
        SCOPED_TRACE(i);
        try {
            group.GetClientJob(i);
            ADD_FAILURE() << "read";
        } catch (const Exception& e) {
            // A start given as text counts as 0: that job is read and fails as a job.
            const std::string expected = i == 4 ? "Invalid ClientPrintJob: The data indexes are not consistent"
                                                : "Invalid ClientPrintJobGroup: The job indexes are not consistent";
            EXPECT_EQ(e.what(), expected);
        }
    }
    // Read after the five failures, to show that they leave the group usable.
    EXPECT_NO_THROW(group.GetClientJob(0));
    // 6 is one past the last job.
    for (int32_t index : {6, -1}) {
        try {
            group.GetClientJob(index);
            ADD_FAILURE();
        } catch (const Exception& e) {
            EXPECT_STREQ(e.what(), "ClientPrintJobGroup parsing error: Index overflow");
        }
    }
}
