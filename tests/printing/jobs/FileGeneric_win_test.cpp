// Files of other kinds on Windows: the shell's "printto" verb runs the
// command that the file's kind registers, here a stand-in program of the
// test build that records its arguments.
#include "printing/jobs/FileGeneric.h"

#include <windows.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "core/WinText.h"
#include "printing/jobs/FileDocumentGeneric.h"
#include "tests/printing/jobs/OfficeTestSupport_win.h"

using namespace orvn;
using namespace orvn::test;

namespace {

// The literals join at compile time. Wine maps Z: to the root of the Unix file system by default,
// so a Unix build path becomes one that Windows programs can open.
const std::filesystem::path kRecorder = std::filesystem::path("Z:" ORVN_WIN_TESTBIN) / "PrintToRecorder.exe";
// Test processes run side by side: each has its own file kinds and records.
const std::wstring kPid = std::to_wstring(::GetCurrentProcessId());
const std::filesystem::path kRecords =
    std::filesystem::temp_directory_path() / (L"orvn-printto-" + kPid + L".log");
const std::wstring kPrintKind = L".orvnprint" + kPid;
const std::wstring kViewKind = L".orvnview" + kPid;

// Writes the default value of a key below HKEY_CLASSES_ROOT, creating the key if needed. REG_SZ
// data is counted in bytes with its terminator: a value of 10 characters passes (10 + 1) * 2 = 22.
// A failing ASSERT_EQ leaves just this function, not its caller.
void SetClassValue(const std::wstring& key, const std::wstring& value)
{
    HKEY h = nullptr;
    ASSERT_EQ(::RegCreateKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &h, nullptr),
              ERROR_SUCCESS);
    ::RegSetValueExW(h, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                     static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    ::RegCloseKey(h);
}

// The recorder's runs: each the list of its arguments; waits until count came.
std::vector<std::vector<std::string>> Runs(size_t count)
{
    std::vector<std::vector<std::string>> runs;
    // Up to 200 reads 50 ms apart, about 10 s, as the commands may still be running when Print
    // returns. Each read starts afresh from the whole log; an empty line closes a run, so one
    // still being written is not counted. After the last try the shorter list is returned and the
    // caller's comparison fails.
    for (int i = 0; i < 200; ++i) {
        runs.clear();
        std::vector<std::string> run;
        for (const std::string& line : FileLines(kRecords)) {
            if (line.empty()) {
                runs.push_back(run);
                run.clear();
            } else {
                run.push_back(line);
            }
        }
        if (runs.size() >= count)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return runs;
}

class ShellPrintTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        const std::wstring recorder = L"\"" + kRecorder.wstring() + L"\" \"" + kRecords.wstring() + L"\" ";
        // The extension's default value names a class, and the shell finds the verbs below that
        // class. The print kind gets printto alone, the view kind open alone.
        SetClassValue(kPrintKind, L"Orvn.PrintTest" + kPid);
        // The parameters whole (%*): Wine's shell splits %2 at every blank.
        SetClassValue(L"Orvn.PrintTest" + kPid + L"\\shell\\printto\\command", recorder + L"\"%1\" %*");
        SetClassValue(kViewKind, L"Orvn.ViewOnly" + kPid);
        SetClassValue(L"Orvn.ViewOnly" + kPid + L"\\shell\\open\\command", recorder + L"\"%1\"");
    }
    static void TearDownTestSuite()
    {
        // RegDeleteTreeW takes the subkeys along, so the verbs go with their classes.
        for (const std::wstring& key : {kPrintKind, L"Orvn.PrintTest" + kPid, kViewKind, L"Orvn.ViewOnly" + kPid})
            ::RegDeleteTreeW(HKEY_CLASSES_ROOT, key.c_str());
    }
    void SetUp() override { std::filesystem::remove(kRecords); }
    void TearDown() override { std::filesystem::remove(kRecords); }

    TempDir dir;
};

} // namespace

TEST_F(ShellPrintTest, EachCopyIsHandedToTheKindsPrintCommandWithThePrinterAsOneArgument)
{
    // Shared printers' names, spaces, a trailing backslash and a quote reach
    // the command as the one argument the C runtime reads back.
    const std::string printers[] = {"Label Printer", "\\\\print-server\\Shared Laser", "Ends In \\",
                                    "Say \"Hi\""};
    for (const std::string& name : printers) {
        for (bool document : {false, true}) {
            SCOPED_TRACE(name);
            // SetUp runs once for the whole loop; runs left from the previous round would satisfy
            // Runs(2) at once and be taken for those of this round.
            std::filesystem::remove(kRecords);
            std::unique_ptr<TJobFileInfo> info;
            if (document)
                info = std::make_unique<TJobFileDocumentGenericInfo>();
            else
                info = std::make_unique<TJobFileGenericInfo>();
            info->Folder = dir.Str() + "\\";
            info->FileName = "my report" + WideToUtf8(kPrintKind);
            WriteFile(dir.Path() / info->FileName, "x");
            std::vector<uint32_t> ids;
            info->OnGetPrintJobID = [&ids](uint32_t id) { ids.push_back(id); };
            TScriptedPrinter printer(name);
            printer.SetCopies(2);
            info->GetFile(&printer)->Print();
            // Two copies mean two runs with equal arguments, the file's path and then the
            // printer's name, the same for a plain file and for a document.
            const std::vector<std::string> args = {dir.Str() + "\\" + info->FileName, name};
            EXPECT_EQ(Runs(2), (std::vector<std::vector<std::string>>{args, args}));
            // The job is looked up by the file's name; none is found here.
            EXPECT_EQ(ids, std::vector<uint32_t>{0});
        }
    }
}

TEST_F(ShellPrintTest, AKindWithoutAPrintCommandFailsTheFile)
{
    TJobFileGenericInfo info;
    info.Folder = dir.Str() + "\\";
    info.FileName = "note" + WideToUtf8(kViewKind);
    WriteFile(dir.Path() / info.FileName, "x");
    bool reported = false;
    info.OnGetPrintJobID = [&reported](uint32_t) { reported = true; };
    TScriptedPrinter printer("Label Printer");
    try {
        info.GetFile(&printer)->Print();
        ADD_FAILURE() << "the file passed for printed";
    } catch (const Exception& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Could not print the file through the application of its kind: ", 0), 0u)
            << e.what();
    }
    EXPECT_FALSE(reported);
    // The kind has an open command that would leave a record, so a missing log shows that it was
    // not run in place of printing.
    EXPECT_FALSE(std::filesystem::exists(kRecords));
}

TEST(QuoteCommandLineArgument, QuotesAndTheBackslashesBeforeThemAreEscaped)
{
    const std::pair<std::string, std::string> cases[] = {
        {"Label Printer", "\"Label Printer\""},
        {"\\\\srv\\Laser", "\"\\\\srv\\Laser\""},
        {"ends\\", "\"ends\\\\\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"a\\\"b", "\"a\\\\\\\"b\""},
        {"", "\"\""},
    };
    for (const auto& [text, quoted] : cases)
        EXPECT_EQ(QuoteCommandLineArgument(text), quoted) << text;
}
