// The Word and Excel tests' stand-in automation server (win/FakeOffice.cpp),
// registered for the test suite, and its call log.
#pragma once

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "printing/jobs/JobFileInfoFactory.h"
#include "tests/printing/jobs/ScriptedPrinter.h"
#include "tests/support/TestEnv.h"

namespace orvn::test {

inline std::filesystem::path FakeOfficeDll()
{
    return std::filesystem::path("Z:" ORVN_WIN_TESTBIN) / "FakeOffice.dll";
}

// Calls one of the server's registration entry points.
inline HRESULT FakeOfficeRegistration(const char* entry)
{
    HMODULE dll = ::LoadLibraryW(FakeOfficeDll().wstring().c_str());
    if (!dll)
        return E_FAIL;
    using TEntry = HRESULT(STDAPICALLTYPE*)();
    auto fn = reinterpret_cast<TEntry>(reinterpret_cast<void*>(::GetProcAddress(dll, entry)));
    const HRESULT hr = fn ? fn() : E_FAIL;
    ::FreeLibrary(dll);
    return hr;
}

// The lines of a file, without their line ends.
inline std::vector<std::string> FileLines(const std::filesystem::path& path)
{
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The server's log of this test process (tests run side by side).
class OfficeLog {
public:
    static std::vector<std::string> Lines() { return FileLines(Path()); }
    static std::filesystem::path Path()
    {
        return std::filesystem::temp_directory_path() / ("orvn-office-" + std::to_string(::GetCurrentProcessId()) + ".log");
    }
};

// Registration is the same for every test process and stays in the prefix.
class OfficeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(FakeOfficeRegistration("DllRegisterServer"), S_OK); }
    void SetUp() override
    {
        std::filesystem::remove(OfficeLog::Path());
        ::SetEnvironmentVariableW(L"ORVN_FAKE_OFFICE_LOG", OfficeLog::Path().wstring().c_str());
        ::SetEnvironmentVariableW(L"ORVN_FAKE_ACTIVE_PRINTER", nullptr);
    }
    void TearDown() override { std::filesystem::remove(OfficeLog::Path()); }

    // The information of a file from its JSON, in this test's folder.
    std::unique_ptr<TJobFileInfo> Info(const std::string& json, const std::string& fileName)
    {
        std::unique_ptr<TJobFileInfo> info = TJobFileInfoFactory::GetJobFileInfo(TJSONObject::parse(json));
        info->Folder = dir.Str() + "\\";
        info->FileName = fileName;
        WriteFile(dir.Path() / fileName, "office bytes");
        return info;
    }

    TempDir dir;
};

} // namespace orvn::test
