// Word through its automation interface, against the stand-in server that
// the test build makes and registers under "Word.Application".
#include "printing/jobs/FileWDOC.h"

#include <gtest/gtest.h>

#include "printing/jobs/OfficeAutomation_win.h"
#include "tests/printing/jobs/OfficeTestSupport_win.h"

using namespace orvn;
using namespace orvn::test;

namespace {

using Lines = std::vector<std::string>;

// Holds the arguments that are the same in each expected call, with the closing parenthesis;
// PrintOut puts the varying ones in front.
const std::string kPrintOutTail =
    "PageType=0, PrintToFile=false, Collate=true, ManualDuplexPrint=false, PrintZoomColumn=0, PrintZoomRow=0, "
    "PrintZoomPaperWidth=0)";

// Log lines are compared as text, so the order and spelling of the arguments matter. PrintOut(1,
// "2") gives a line with "Copies=1, Pages=2, PageType=0".
std::string PrintOut(int copies, const std::string& pages)
{
    return "Document.PrintOut(Background=true, Range=4, Item=0, Copies=" + std::to_string(copies) +
           ", Pages=" + pages + ", " + kPrintOutTail;
}

class FileWDOCTest : public OfficeTest {};

} // namespace

TEST_F(FileWDOCTest, OpensReadOnlyWithoutMacrosAndPrintsOnWordsActivePrinter)
{
    auto info = Info(R"({"file_name":"report.docx","copies":2,"file_type":3,"password":"sealed"})", "report.docx");
    // Only "sealed" gives a password, so "open sesame" in the Open line shows that the stored text
    // went through this callback first.
    info->OnDecryptPassword = [](const std::string& sealed) { return sealed == "sealed" ? "open sesame" : ""; };
    std::vector<uint32_t> ids;
    info->OnGetPrintJobID = [&ids](uint32_t id) { ids.push_back(id); };
    TScriptedPrinter printer("Label Printer");
    printer.SetCopies(2);
    info->GetFile(&printer)->Print();

    const std::string path = dir.Str() + "\\report.docx";
    // The whole log is compared, so the order is fixed too. AutomationSecurity must be set before
    // Open, since it governs the macros of files opened after it, and ActivePrinter is read before
    // it is set because the value read is the one put back later.
    EXPECT_EQ(OfficeLog::Lines(),
              (Lines{"WordApp created", "WordApp.Visible=false", "WordApp.AutomationSecurity=3", "WordApp.Documents?",
                     "Documents.Open(FileName=" + path +
                         ", ConfirmConversions=false, ReadOnly=true, AddToRecentFiles=false, "
                         "PasswordDocument=open sesame)",
                     // The whole document: its page count makes the range.
                     "Document.ComputeStatistics(Statistic=2)", "WordApp.ActivePrinter?",
                     "WordApp.ActivePrinter=Label Printer", PrintOut(2, "1,2,3"),
                     // Word's own printer comes back; the session's default was never touched.
                     "WordApp.ActivePrinter=Other Printer on Ne00:",
                     // Background printing is awaited before Word quits.
                     "WordApp.BackgroundPrintingStatus?", "WordApp.BackgroundPrintingStatus?",
                     "WordApp.BackgroundPrintingStatus?", "Document.Close(SaveChanges=0)",
                     "WordApp.Quit(SaveChanges=0)"}));
    // No spooler job could be found for it.
    EXPECT_EQ(ids, std::vector<uint32_t>{0});
}

TEST_F(FileWDOCTest, ManualDuplexPrintsTwoPassesOfListedPages)
{
    auto info = Info(R"({"file_name":"a.doc","copies":1,"file_type":3,"range":"1-3","manual_duplex":true})",
                     "a.doc");
    int prompts = 0;
    info->OnDuplexFinished = [&prompts](const std::string&) { ++prompts; };
    TScriptedPrinter printer("Label Printer");
    info->GetFile(&printer)->Print();
    EXPECT_EQ(prompts, 1);
    Lines printOuts;
    for (const std::string& line : OfficeLog::Lines()) {
        // rfind with position 0 can match only at the start, so this keeps the lines that begin
        // with the call.
        if (line.rfind("Document.PrintOut", 0) == 0)
            printOuts.push_back(line);
    }
    // Range 1-3 is split into the even page 2 and then the odd pages 1 and 3, each in a PrintOut
    // of its own, with one prompt for the two passes.
    EXPECT_EQ(printOuts, (Lines{PrintOut(1, "2"), PrintOut(1, "1,3")}));
}

// Word's printer name carries a port, here "Label Printer on Ne02:", while the job's printer is
// plain "Label Printer". The two must count as the same printer; a plain comparison of the strings
// would set it again.
TEST_F(FileWDOCTest, ThePrinterThatIsActiveAlreadyIsNeitherChangedNorRestored)
{
    ::SetEnvironmentVariableW(L"ORVN_FAKE_ACTIVE_PRINTER", L"Label Printer on Ne02:");
    auto info = Info(R"({"file_name":"a.doc","copies":1,"file_type":3,"range":"2"})", "a.doc");
    TScriptedPrinter printer("Label Printer");
    info->GetFile(&printer)->Print();
    // Setting the printer is logged with "=" and reading it with "?", so reading it remains
    // allowed.
    for (const std::string& line : OfficeLog::Lines())
        EXPECT_EQ(line.rfind("WordApp.ActivePrinter=", 0), std::string::npos) << line;
    EXPECT_NE(std::find(OfficeLog::Lines().begin(), OfficeLog::Lines().end(), PrintOut(1, "2")),
              OfficeLog::Lines().end());
}

TEST_F(FileWDOCTest, AFileWordCannotOpenFailsAndWordQuits)
{
    auto info = Info(R"({"file_name":"damaged.doc","copies":1,"file_type":3})", "damaged.doc");
    TScriptedPrinter printer("Label Printer");
    try {
        // Print is not called: the file is opened in GetFile already, so the failure has to come
        // from there.
        info->GetFile(&printer);
        ADD_FAILURE() << "the file opened";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "The file is damaged.");
    }
    const Lines lines = OfficeLog::Lines();
    ASSERT_FALSE(lines.empty());
    // Quit must come last even though no document was opened, or a Word process would stay behind
    // after each damaged file.
    EXPECT_EQ(lines.back(), "WordApp.Quit(SaveChanges=0)");
}

TEST(OfficeAutomation, AMissingApplicationIsNamedInTheError)
{
    // COM must be initialised on the thread before an object is created, and the scope has to last
    // until Create has returned or thrown.
    TComScope com;
    try {
        TAutoObject::Create(L"Orvn.NoSuchApplication", "Word could not be started: ");
        ADD_FAILURE() << "an application was made";
    } catch (const Exception& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Word could not be started: ", 0), 0u) << e.what();
        // Some text must follow the prefix, but its wording is left open because it can differ
        // between systems.
        EXPECT_GT(std::string(e.what()).size(), std::string("Word could not be started: ").size());
    }
}
