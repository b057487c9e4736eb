// The single instance on Windows, seen from a second process: this test
// executable starts itself as the child (ORVN_UNIQUE_CHILD says what to do).
#include "core/UniqueInstance.h"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "core/WinText.h"

namespace orvn {
namespace {

// Each code differs from the 0 and 1 gtest itself exits with, so a child that ran the tests by
// mistake cannot pass for an answer.
constexpr DWORD kAcquired = 10, kRefused = 20, kNoEvent = 30;

// "try:<name>": exit kAcquired or kRefused. "hold:<name>": take the name,
// signal "<name>-ready", keep it until "<name>-quit" is set.
int RunChild(const std::string& order)
{
    // Split at the first colon only, so a name may hold further colons.
    const size_t colon = order.find(':');
    const std::string mode = order.substr(0, colon), name = order.substr(colon + 1);
    TUniqueInstance instance;
    const bool acquired = instance.TryAcquire(name);
    if (mode == "try")
        return acquired ? kAcquired : kRefused;
    // OpenEventW does not create, so the parent must have made both events before it starts this
    // child; otherwise the answer is kNoEvent.
    HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, Utf8ToWide(name + "-ready").c_str());
    HANDLE quit = OpenEventW(SYNCHRONIZE, FALSE, Utf8ToWide(name + "-quit").c_str());
    if (!ready || !quit)
        return kNoEvent;
    SetEvent(ready);
    // The wait is bounded, so a child whose parent died leaves after 30 seconds.
    WaitForSingleObject(quit, 30000);
    return acquired ? kAcquired : kRefused;
}

// Runs before gtest when this process is a child.
[[maybe_unused]] const bool g_child = [] {
    // This runs while globals are initialised, before main. ExitProcess keeps the child from
    // running the tests and starting children of its own.
    if (const char* order = std::getenv("ORVN_UNIQUE_CHILD"))
        ExitProcess(static_cast<UINT>(RunChild(order)));
    return false;
}();

struct TChild {
    PROCESS_INFORMATION Info{};

    explicit TChild(const std::string& order)
    {
        wchar_t exe[MAX_PATH];
        GetModuleFileNameW(nullptr, exe, MAX_PATH);
        // The child inherits this process's environment, so the order is set just before the start
        // and removed right after it.
        SetEnvironmentVariableW(L"ORVN_UNIQUE_CHILD", Utf8ToWide(order).c_str());
        std::wstring command = L"\"" + std::wstring(exe) + L"\"";
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        const BOOL started =
            CreateProcessW(exe, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &Info);
        SetEnvironmentVariableW(L"ORVN_UNIQUE_CHILD", nullptr);
        EXPECT_TRUE(started) << Win32ErrorText(GetLastError());
    }
    ~TChild()
    {
        if (Info.hProcess) {
            CloseHandle(Info.hProcess);
            CloseHandle(Info.hThread);
        }
    }
    DWORD Wait()
    {
        DWORD code = 0;
        // After a timeout the exit code reads STILL_ACTIVE (259), which matches none of the
        // child's codes.
        EXPECT_EQ(WaitForSingleObject(Info.hProcess, 30000), WAIT_OBJECT_0);
        GetExitCodeProcess(Info.hProcess, &code);
        return code;
    }
};

std::string UniqueName(const char* what)
{
    return std::string("orvn-test-") + what + "-" + std::to_string(GetCurrentProcessId());
}

TEST(UniqueInstance, TheMutexIsPerUserInTheSessionNamespace)
{
    const std::string path = TUniqueInstance::LockPath("orvn");
    EXPECT_EQ(path.rfind("Local\\orvn-S-1-", 0), 0u) << path;
    // The search starts at 6, just past "Local\", so it finds a backslash left over from the name.
    EXPECT_EQ(TUniqueInstance::LockPath("a\\b").find('\\', 6), std::string::npos);
}

TEST(UniqueInstance, ASecondProcessIsRefusedWhileTheFirstRuns)
{
    const std::string name = UniqueName("first");
    TUniqueInstance first;
    ASSERT_TRUE(first.TryAcquire(name));
    EXPECT_TRUE(first.TryAcquire(name)); // the holder asking again
    TUniqueInstance again;
    // A second object in the same process is refused too, so the name belongs to the object, not
    // the process.
    EXPECT_FALSE(again.TryAcquire(name));
    EXPECT_EQ(TChild("try:" + name).Wait(), kRefused);
    EXPECT_EQ(TChild("try:" + UniqueName("other")).Wait(), kAcquired);
}

TEST(UniqueInstance, TheNameIsFreeAgainWhenTheHolderEnds)
{
    const std::string name = UniqueName("held");
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, Utf8ToWide(name + "-ready").c_str());
    HANDLE quit = CreateEventW(nullptr, TRUE, FALSE, Utf8ToWide(name + "-quit").c_str());
    {
        TChild holder("hold:" + name);
        // Once ready is set, the child has finished TryAcquire, so the refusal below cannot race
        // with it.
        ASSERT_EQ(WaitForSingleObject(ready, 30000), WAIT_OBJECT_0);
        EXPECT_FALSE(TUniqueInstance().TryAcquire(name));
        SetEvent(quit);
        EXPECT_EQ(holder.Wait(), kAcquired);
    }
    EXPECT_TRUE(TUniqueInstance().TryAcquire(name));
    CloseHandle(ready);
    CloseHandle(quit);
}

} // namespace
} // namespace orvn
