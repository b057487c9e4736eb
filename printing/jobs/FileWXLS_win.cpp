// Windows: Excel prints the workbook through its automation interface.
#include "printing/jobs/FileWXLS.h"

#include "printing/jobs/OfficeAutomation_win.h"

namespace orvn {

namespace {
// MsoAutomationSecurity: no macro of an opened file runs.
constexpr int32_t kForceDisableMacros = 3;
// XlUpdateLinks: links to other files are not updated.
constexpr int32_t kDontUpdateLinks = 0;
} // namespace

// If a later step throws, this destructor does not run but the Excel member is still destroyed,
// and its own destructor closes what was started. XlsInfo is null when info is of another kind,
// and printing then sets no page limits.
TFileWXLS::TFileWXLS(std::string fileName, TPrinter* printer, TJobFileInfo* info)
    : TFileBase(std::move(fileName), printer, info),
      XlsInfo(dynamic_cast<TJobFileXLSInfo*>(info)),
      Excel(std::make_unique<TOfficeSession>(TOfficeSession::okExcel))
{
    Excel->App = TAutoObject::Create(L"Excel.Application", "Excel could not be started: ");
    Excel->App.Put("Visible", false);
    Excel->App.Put("DisplayAlerts", false);
    Excel->App.Put("ScreenUpdating", false);
    // Must come before Open, since a workbook's macros could otherwise start while it loads.
    Excel->App.Put("AutomationSecurity", kForceDisableMacros);
    Excel->App.Put("EnableEvents", false);
    TAutoArgs open = {{"Filename", WindowsPath(FileName)},
                      {"UpdateLinks", kDontUpdateLinks},
                      {"ReadOnly", true},
                      {"IgnoreReadOnlyRecommended", true},
                      {"AddToMru", false}};
    if (info) {
        const std::string password = info->GetPassword();
        if (!password.empty())
            open.push_back({"Password", password});
    }
    Excel->Document = Excel->App.GetObject("Workbooks").CallObject("Open", open);
}

TFileWXLS::~TFileWXLS() = default;

uint32_t TFileWXLS::DoPrint()
{
    // Lives until the return, so the previous printer comes back after PrintOut and the job
    // lookup.
    TActivePrinter active(*Excel, Printer->PrinterName());
    TAutoArgs args;
    // A limit of 0 or less is left out: from 2 and to 0 prints from page 2 to the end.
    if (XlsInfo && XlsInfo->FromPage > 0)
        args.push_back({"From", XlsInfo->FromPage});
    if (XlsInfo && XlsInfo->ToPage > 0)
        args.push_back({"To", XlsInfo->ToPage});
    args.push_back({"Copies", Printer->GetCopies()});
    Excel->Document.Call("PrintOut", args);
    uint32_t id = 0;
    // Asks at most 20 times and stops at the first non-zero id; 0 is returned when none turns up.
    for (int32_t i = 0; i < 20 && id == 0; ++i)
        id = GetJobIdFromFile(FileName);
    return id;
}

} // namespace orvn
