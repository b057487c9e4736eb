// Test support on Windows: the per-user folders the agent reads from the
// environment point at the test's own folder.
#include "tests/support/TestEnv.h"

#include <cstdlib>

#include "core/WinText.h"

namespace orvn::test {

namespace {

bool GetEnv(const std::string& name, std::string& value)
{
    const std::wstring wide = Utf8ToWide(name);
    const DWORD n = ::GetEnvironmentVariableW(wide.c_str(), nullptr, 0);
    if (n == 0)
        return false;
    std::wstring buf(n, L'\0');
    const DWORD got = ::GetEnvironmentVariableW(wide.c_str(), buf.data(), n);
    buf.resize(got);
    value = WideToUtf8(buf);
    return true;
}

} // namespace

// Both the C runtime's copy and the process block (which the system's own
// folder lookups and child processes read).
void SetEnvVar(const std::string& name, const std::string* value)
{
    const std::wstring wide = Utf8ToWide(name);
    const std::wstring text = value ? Utf8ToWide(*value) : std::wstring();
    ::_wputenv_s(wide.c_str(), text.c_str());
    ::SetEnvironmentVariableW(wide.c_str(), value ? text.c_str() : nullptr);
}

// GetTempPathW reads TMP, then TEMP.
std::vector<std::string> TempFolderVariables() { return {"TMP", "TEMP"}; }

TempHome::TempHome()
{
    const std::string home = dir_.Str();
    for (const char* name : {"USERPROFILE", "LOCALAPPDATA", "APPDATA", "TEMP", "TMP", "HOME"}) {
        TSaved s{name};
        s.Had = GetEnv(name, s.Value);
        saved_.push_back(s);
        SetEnvVar(name, &home);
    }
}

TempHome::~TempHome()
{
    for (const TSaved& s : saved_)
        SetEnvVar(s.Name, s.Had ? &s.Value : nullptr);
}

int RunAsTestUser(const std::filesystem::path&, const std::function<int()>& fn)
{
    // Windows has no root to step down from: the test user is this one.
    return fn();
}

bool SecretServiceAvailable()
{
    // The user's data-protection store is always there.
    return true;
}

} // namespace orvn::test
