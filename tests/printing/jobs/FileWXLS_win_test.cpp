// Excel through its automation interface, against the stand-in server that
// the test build makes and registers under "Excel.Application".
#include "printing/jobs/FileWXLS.h"

#include <gtest/gtest.h>

#include "printing/jobs/OfficeAutomation_win.h"
#include "tests/printing/jobs/OfficeTestSupport_win.h"

using namespace orvn;
using namespace orvn::test;

namespace {

using Lines = std::vector<std::string>;

class FileWXLSTest : public OfficeTest {};

} // namespace

TEST_F(FileWXLSTest, OpensReadOnlyWithoutMacrosAndPrintsItsPagesOnExcelsActivePrinter)
{
    // Copies is 3 in the job and on the printer, so the Copies=3 in the log does not tell which of
    // the two was used.
    auto info = Info(R"({"file_name":"sheet.xlsx","copies":3,"file_type":4,"from_page":2,"to_page":5,"password":"p"})",
                     "sheet.xlsx");
    // The callback answers "clear" whatever it is given, so Password=clear in the log proves that
    // the decrypted text, not the job's "p", reaches Workbooks.Open.
    info->OnDecryptPassword = [](const std::string&) { return "clear"; };
    std::vector<uint32_t> ids;
    info->OnGetPrintJobID = [&ids](uint32_t id) { ids.push_back(id); };
    TScriptedPrinter printer("Label Printer");
    printer.SetCopies(3);
    // The file object is a temporary that dies at the end of this statement, so whatever its
    // destructor does is in the log before it is read.
    info->GetFile(&printer)->Print();

    // The whole log is compared, so order counts: alerts, macros and events are off before the
    // workbook opens, and ActivePrinter is read before it is set, so that the earlier printer can
    // be put back after PrintOut.
    EXPECT_EQ(OfficeLog::Lines(),
              (Lines{"ExcelApp created", "ExcelApp.Visible=false", "ExcelApp.DisplayAlerts=false",
                     "ExcelApp.ScreenUpdating=false", "ExcelApp.AutomationSecurity=3", "ExcelApp.EnableEvents=false",
                     "ExcelApp.Workbooks?",
                     "Workbooks.Open(Filename=" + dir.Str() +
                         "\\sheet.xlsx, UpdateLinks=0, ReadOnly=true, IgnoreReadOnlyRecommended=true, AddToMru=false, "
                         "Password=clear)",
                     "ExcelApp.ActivePrinter?", "ExcelApp.ActivePrinter=Label Printer",
                     "Workbook.PrintOut(From=2, To=5, Copies=3)", "ExcelApp.ActivePrinter=Other Printer on Ne00:",
                     "Workbook.Close(SaveChanges=false)", "ExcelApp.Quit()"}));
    // The callback runs once, with 0 as the job ID.
    EXPECT_EQ(ids, std::vector<uint32_t>{0});
}

TEST_F(FileWXLSTest, PagesNotGivenAreLeftToExcel)
{
    // One bound is missing and the other is -1; neither may turn into a From or To argument.
    auto info = Info(R"({"file_name":"s.xls","copies":1,"file_type":4,"to_page":-1})", "s.xls");
    TScriptedPrinter printer("Label Printer");
    info->GetFile(&printer)->Print();
    const Lines lines = OfficeLog::Lines();
    // The full line must match, so an added From or To would fail here.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Workbook.PrintOut(Copies=1)"), lines.end());
    // Without a password none is passed.
    for (const std::string& line : lines)
        EXPECT_EQ(line.find("Password"), std::string::npos) << line;
}

TEST_F(FileWXLSTest, ExcelNamesThePrinterWithItsPort)
{
    // Windows lists the user's printers under this key as "driver,port".
    HKEY devices = nullptr;
    ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows NT\\CurrentVersion\\Devices", 0,
                                nullptr, 0, KEY_WRITE, nullptr, &devices, nullptr),
              ERROR_SUCCESS);
    // The part after the comma, Ne07:, is what the name must gain after " on ". Being an array,
    // value has a sizeof that includes the closing null, which REG_SZ data needs.
    const wchar_t value[] = L"winspool,Ne07:";
    ::RegSetValueExW(devices, L"Orvn Test Printer", 0, REG_SZ, reinterpret_cast<const BYTE*>(value), sizeof value);
    // The lookup has to run while the entry exists; the result is kept so the registry is restored
    // before the checks.
    const std::string named = ExcelPrinterName("Orvn Test Printer");
    ::RegDeleteValueW(devices, L"Orvn Test Printer");
    ::RegCloseKey(devices);
    EXPECT_EQ(named, "Orvn Test Printer on Ne07:");
    // A printer without an entry keeps its plain name.
    EXPECT_EQ(ExcelPrinterName("Not Listed"), "Not Listed");
}

TEST_F(FileWXLSTest, AWorkbookExcelCannotOpenFailsAndExcelQuits)
{
    auto info = Info(R"({"file_name":"damaged.xlsx","copies":1,"file_type":4})", "damaged.xlsx");
    TScriptedPrinter printer("Label Printer");
    try {
        // The workbook is opened here, before any Print, so the server's own error text comes out
        // of GetFile.
        info->GetFile(&printer);
        ADD_FAILURE() << "the workbook opened";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "The file is damaged.");
    }
    const Lines lines = OfficeLog::Lines();
    ASSERT_FALSE(lines.empty());
    // The caller never got a file object to destroy, yet Quit must still be the last call, or an
    // Excel process would stay behind.
    EXPECT_EQ(lines.back(), "ExcelApp.Quit()");
}
