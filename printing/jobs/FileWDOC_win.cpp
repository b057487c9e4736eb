// Windows: Word prints the document through its automation interface.
#include "printing/jobs/FileWDOC.h"

#include <chrono>
#include <thread>

#include "printing/jobs/OfficeAutomation_win.h"

namespace orvn {

namespace {

// MsoAutomationSecurity: no macro of an opened file runs.
constexpr int32_t kForceDisableMacros = 3;
constexpr int32_t kPrintAllDocument = 0;
constexpr int32_t kPrintRangeOfPages = 4;
constexpr int32_t kStatisticPages = 2;

// The pages "1", "3" and "5-7" become "1,3,5-7"; an empty list gives an empty text.
std::string JoinedPages(const TStrings& pages)
{
    std::string text;
    for (const std::string& page : pages)
        text += (text.empty() ? "" : ",") + page;
    return text;
}

} // namespace

TFileWDOC::TFileWDOC(std::string fileName, TPrinter* printer, TJobFileInfo* info)
    : TFileBase(std::move(fileName), printer, info),
      DocInfo(dynamic_cast<TJobFileDOCInfo*>(info)),
      Word(std::make_unique<TOfficeSession>(TOfficeSession::okWord))
{
    Word->App = TAutoObject::Create(L"Word.Application", "Word could not be started: ");
    Word->App.Put("Visible", false);
    // Has to be set before Open, since it governs the files opened after it.
    Word->App.Put("AutomationSecurity", kForceDisableMacros);
    TAutoArgs open = {{"FileName", WindowsPath(FileName)},
                      {"ConfirmConversions", false},
                      {"ReadOnly", true},
                      {"AddToRecentFiles", false}};
    if (info) {
        const std::string password = info->GetPassword();
        // The argument is left out altogether for a file without a password.
        if (!password.empty())
            open.push_back({"PasswordDocument", password});
    }
    Word->Document = Word->App.GetObject("Documents").CallObject("Open", open);
}

TFileWDOC::~TFileWDOC()
{
    // The Word member is destroyed after this body, so the session is still there during the wait.
    WaitForBackgroundPrinting();
}

// The header overrides Print for both platforms; here it only forwards to the base.
void TFileWDOC::Print()
{
    TFileBase::Print();
}

uint32_t TFileWDOC::DoPrint()
{
    // A whole document gets up to 100 lookups of its job, a page list up to 20.
    return PrintOut(nullptr, 100);
}

uint32_t TFileWDOC::DoPrint(const TStrings& pages)
{
    return PrintOut(&pages, 20);
}

uint32_t TFileWDOC::PrintOut(const TStrings* pages, int32_t lookups)
{
    // Lives to the end of the method, so the selected printer stays active during the lookups and
    // is given up even when PrintOut raises.
    TActivePrinter active(*Word, Printer->PrinterName());
    // In background mode the call may return while Word is still printing, which is why the
    // destructor waits.
    TAutoArgs args = {{"Background", true},
                      {"Range", pages ? kPrintRangeOfPages : kPrintAllDocument},
                      {"Item", int32_t{0}},
                      {"Copies", Printer->GetCopies()}};
    // The page list goes with the range kind chosen above; without a list the whole document is
    // asked for.
    if (pages)
        args.push_back({"Pages", JoinedPages(*pages)});
    args.insert(args.end(), {{"PageType", int32_t{0}},
                             {"PrintToFile", false},
                             {"Collate", true},
                             {"ManualDuplexPrint", false},
                             {"PrintZoomColumn", int32_t{0}},
                             {"PrintZoomRow", int32_t{0}},
                             {"PrintZoomPaperWidth", int32_t{0}}});
    Word->Document.Call("PrintOut", args);
    uint32_t id = 0;
    // Stops at the first job number found. The lookups follow each other without a pause, and 0 is
    // returned when none finds the job.
    for (int32_t i = 0; i < lookups && id == 0; ++i)
        id = GetJobIdFromFile(FileName);
    return id;
}

int32_t TFileWDOC::DoGetDocumentPages()
{
    if (!Word || !Word->Document)
        return -1;
    return Word->Document.CallInteger("ComputeStatistics", {{"Statistic", kStatisticPages}});
}

void TFileWDOC::WaitForBackgroundPrinting()
{
    if (!Word || !Word->App)
        return;
    // Runs inside the destructor, where an escaping exception would end the program.
    try {
        // The status is asked before each sleep, so an idle Word costs no delay.
        for (int32_t i = 0; i < BackgroundWaitSteps && Word->App.GetInteger("BackgroundPrintingStatus") > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } catch (...) {
        // Word quits all the same.
    }
}

} // namespace orvn
