/*
 * A spreadsheet job parses normally on UNIX and is refused only when its printer object is asked
 * for, with one exact message.
 */
#include "printing/jobs/FileWXLS.h"

#include <gtest/gtest.h>

#include "printing/jobs/JobFileInfoFactory.h"
#include "tests/printing/jobs/JobTestSupport.h"

using namespace orvn;
using namespace orvn::test;

TEST(FileWXLS, SpreadsheetFilesFailWhenTheirPrinterIsMade)
{
    std::unique_ptr<TJobFileInfo> info = TJobFileInfoFactory::GetJobFileInfo(
        TJSONObject::parse(R"({"file_name":"a.xlsx","copies":1,"file_type":4,"password":"x"})"));
    EXPECT_TRUE(info->SupportsEncryption());
    TScriptedPrinter printer;
    try {
        info->GetFile(&printer);
        // Reached only if GetFile returns, so a silent success fails the test.
        ADD_FAILURE();
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Advanced XLS printing is not yet supported for UNIX systems");
    }
}
