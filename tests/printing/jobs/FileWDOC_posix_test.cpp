/*
 * Checks that Word-type jobs fail here with one fixed message, whatever else the job asks for.
 * Each JSON text goes through the factory, GetFile and Print, and no duplex prompt or document may
 * come of it.
 */
#include "printing/jobs/FileWDOC.h"

#include <gtest/gtest.h>

#include "printing/jobs/JobFileInfoFactory.h"
#include "tests/printing/jobs/JobTestSupport.h"

using namespace orvn;
using namespace orvn::test;

TEST(FileWDOC, WordProcessorFilesFailBeforeTheirRangeIsLookedAt)
{
    // The bad range and the manual duplex would each show a different result if they were handled
    // first, so the same message for all three proves the order.
    for (const char* json : {R"({"file_name":"a.doc","copies":1,"file_type":3})",
                             R"({"file_name":"a.doc","copies":1,"file_type":3,"range":"not a range"})",
                             R"({"file_name":"a.doc","copies":1,"file_type":3,"manual_duplex":true})"}) {
        SCOPED_TRACE(json);
        std::unique_ptr<TJobFileInfo> info = TJobFileInfoFactory::GetJobFileInfo(TJSONObject::parse(json));
        EXPECT_TRUE(info->SupportsEncryption());
        bool prompted = false;
        info->OnDuplexFinished = [&prompted](const std::string&) { prompted = true; };
        TScriptedPrinter printer;
        try {
            info->GetFile(&printer)->Print();
            ADD_FAILURE();
        } catch (const Exception& e) {
            EXPECT_STREQ(e.what(), "Advanced DOC printing is not yet supported for UNIX systems");
        }
        EXPECT_FALSE(prompted);
        EXPECT_EQ(printer.Documents, 0);
    }
}
