// The spooler job of a file, found through WMI by its document name. Wine
// lists no print jobs, so the condition is checked as text and by Wine's own
// WQL parser, which refuses a malformed one.
#include "printing/jobs/FileBase.h"

#include <gtest/gtest.h>

#include "core/WmiQuery.h"
#include "printing/jobs/OfficeAutomation_win.h"

using namespace orvn;

TEST(JobIdLookup, TheDocumentNameIsMatchedLiterally)
{
    const std::pair<std::string, std::string> cases[] = {
        {"C:\\Users\\me\\Temp\\pfg0A\\report.pdf", "Document LIKE '%report.pdf%'"},
        {"C:/Temp/pfg0A/invoice 12.docx", "Document LIKE '%invoice 12.docx%'"},
        // Wildcards and ranges of LIKE stand for themselves.
        {"100%_done[1].txt", "Document LIKE '%100[%][_]done[[]1[]].txt%'"},
        // Quotes and backslashes are escaped for the WQL string.
        {"O'Brien \"draft\".doc", "Document LIKE '%O\\'Brien \\\"draft\\\".doc%'"},
        {"", "Document LIKE '%%'"},
    };
    for (const auto& [file, condition] : cases)
        EXPECT_EQ(TFileBase::JobDocumentCondition(file), condition) << file;
}

TEST(JobIdLookup, WinesWqlParserTakesTheCondition)
{
    TComScope com;
    const std::vector<std::string> properties = {"JobId", "Name", "ErrorDescription"};
    // A quote left as it is ends the string early: the query fails.
    const TWmiRows broken = WmiQuery("Win32_PrintJob", properties, "Document LIKE '%O'Brien%'", "failed", true);
    ASSERT_EQ(broken.size(), 1u);
    EXPECT_EQ(WmiValue(broken[0], "Name"), "failed");
    // Wine's parser knows no backslash escapes (Windows' does): names with
    // quotes are checked as text above.
    for (const std::string file : {"Report [1]_100%.doc", "C:\\Temp\\sub\\plain.pdf"}) {
        const TWmiRows rows =
            WmiQuery("Win32_PrintJob", properties, TFileBase::JobDocumentCondition(file), "failed", true);
        EXPECT_TRUE(rows.empty()) << file << ": " << (rows.empty() ? "" : WmiValue(rows[0], "ErrorDescription"));
    }
    EXPECT_EQ(TFileBase::GetJobIdFromFile("C:\\Temp\\O'Brien.doc"), 0u);
}
