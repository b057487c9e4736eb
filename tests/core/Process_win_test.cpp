// The process runner on Windows. The test program is its own child: started
// with "--child" it acts as the helper a test asks for (echo its arguments,
// exit with a code, write much output, start a helper of its own, sleep).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <shellapi.h>

#include "core/BrillUtils.h"
#include "core/Process.h"
#include "core/WinText.h"
#include "tests/support/TestEnv.h"

namespace orvn {
namespace {

// Gives the path of the running test program, which the tests start again as their child. The
// returned length leaves out the terminator and the unused rest of the array.
std::string SelfPath()
{
    wchar_t exe[MAX_PATH];
    const DWORD n = ::GetModuleFileNameW(nullptr, exe, MAX_PATH);
    return WideToUtf8(std::wstring_view(exe, n));
}

// Writes straight to the handle, so no text mode turns "\n" into "\r\n" and the tests can compare
// exact bytes.
void Out(const std::string& text)
{
    DWORD put = 0;
    ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &put, nullptr);
}

// Runs before main when started as a child; never returns then.
int ChildMain()
{
    int argc = 0;
    wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
    // A child needs at least the program, "--child" and a mode. Anything else is a normal test
    // run, which returns and goes on to main.
    if (!argv || argc < 3 || std::wstring(argv[1]) != L"--child") {
        if (argv)
            ::LocalFree(argv);
        return 0;
    }
    // Converted copies are kept, because the array from CommandLineToArgvW is released before the
    // mode runs. The mode comes first and its arguments follow.
    std::vector<std::string> args;
    for (int i = 2; i < argc; ++i)
        args.push_back(WideToUtf8(argv[i]));
    ::LocalFree(argv);
    const std::string& mode = args[0];
    if (mode == "echo") {
        for (size_t i = 1; i < args.size(); ++i)
            Out("[" + args[i] + "]\n");
        char c;
        DWORD got = 0;
        // A failed read and one that gives no byte both count as empty input.
        const bool input = ::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), &c, 1, &got, nullptr) && got > 0;
        Out(input ? "stdin had data\n" : "stdin empty\n");
        ::ExitProcess(0);
    }
    if (mode == "exit") {
        Out("out");
        // Standard error is written after standard output, so the capture of both streams must
        // read "outerr".
        DWORD put = 0;
        ::WriteFile(::GetStdHandle(STD_ERROR_HANDLE), "err", 3, &put, nullptr);
        ::ExitProcess(static_cast<UINT>(std::stoul(args.at(1))));
    }
    if (mode == "flood") {
        // 16 chunks of 65536 bytes make 1 MiB.
        const std::string chunk(65536, 'x');
        for (int i = 0; i < 16; ++i)
            Out(chunk);
        ::ExitProcess(0);
    }
    // Has no exit of its own: after the sleep it matches no other mode and reaches the exit with
    // code 0 at the end.
    if (mode == "sleep")
        ::Sleep(static_cast<DWORD>(std::stoul(args.at(1))));
    if (mode == "helper") {
        // A helper that inherits the output and outlives this one unless ended.
        std::wstring line = Utf8ToWide(WindowsCommandLine({SelfPath(), "--child", "sleep", "30000"}));
        STARTUPINFOW si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        // CreateProcessW may change the command line, so it gets the writable buffer of line. TRUE
        // passes on the inheritable handles, which is how the helper comes to hold the captured
        // output.
        if (::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi)) {
            // Written before "started" goes out, so a test that sees this output can expect the
            // file. If the helper fails to start there is no file.
            test::WriteFile(Utf8Path(args.at(1)), std::to_string(pi.dwProcessId));
            ::CloseHandle(pi.hThread);
            ::CloseHandle(pi.hProcess);
        }
        Out("started\n");
        ::Sleep(30000);
    }
    ::ExitProcess(0);
}

// Initialised before main runs, so a child does its work and exits before any test could start. In
// a normal run it is just 0.
const int kChild = ChildMain();

TProcessResult Child(std::vector<std::string> args, TProcessOptions options = {})
{
    // The path and "--child" go in front, so the first of the given arguments becomes the mode.
    args.insert(args.begin(), {SelfPath(), "--child"});
    return RunProcess(args, options);
}

// A process handle is signalled once the process has ended, so a wait that times out means it
// still runs. The 200 ms give one that was just terminated time to finish.
bool Alive(DWORD pid)
{
    HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (!h)
        return false;
    // If the pid can no longer be opened, the process counts as ended and this wait is not
    // reached.
    const bool running = ::WaitForSingleObject(h, 200) == WAIT_TIMEOUT;
    ::CloseHandle(h);
    return running;
}

TEST(ProcessWin, ArgumentsArriveExactlyAsGiven)
{
    (void)kChild;
    TProcessOptions options;
    options.CaptureOutput = true;
    // Each of these could be split, joined or changed on the way: spaces, an empty argument,
    // quotes, backslashes at the end or before a quote, and text beyond ASCII. No command shell is
    // involved, so %PATH% and the signs before it stay plain text.
    const std::vector<std::string> args = {
        "plain", "with space", "", "a\"quote", "\"", "tail\\", "two\\\\", "back\\\"slash",
        "\\\\server\\share\\", "tab\there", "& | < > ^ %PATH%", "\xCE\xB1\xCE\xB2\xCE\xB3 \xE6\x97\xA5"};
    std::vector<std::string> all = {"echo"};
    all.insert(all.end(), args.begin(), args.end());
    const TProcessResult r = Child(all, options);
    ASSERT_EQ(r.State, TProcessResult::Exited);
    EXPECT_EQ(r.ExitCode, 0);
    std::string expected;
    for (const auto& a : args)
        expected += "[" + a + "]\n";
    // The last line comes from the child's read of its input and shows that it finds none, just as
    // on the other systems.
    EXPECT_EQ(r.Output, expected + "stdin empty\n");
}

TEST(ProcessWin, CommandLineFollowsTheDocumentedQuotingRules)
{
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"C:\\p q\\t.exe"}, "\"C:\\p q\\t.exe\""},
        {{"C:\\t.exe", "a", "b c", ""}, "\"C:\\t.exe\" a \"b c\" \"\""},
        {{"C:\\t.exe", "a\\b", "a\\\"b", "end\\"}, "\"C:\\t.exe\" a\\b \"a\\\\\\\"b\" end\\"},
        {{"C:\\t.exe", "sp ace\\"}, "\"C:\\t.exe\" \"sp ace\\\\\""},
    };
    for (const auto& [args, line] : cases)
        EXPECT_EQ(WindowsCommandLine(args), line);
    // And the system reads them back the same way.
    for (const auto& [args, line] : cases) {
        int argc = 0;
        wchar_t** argv = ::CommandLineToArgvW(Utf8ToWide(line).c_str(), &argc);
        ASSERT_NE(argv, nullptr);
        // Must hold before the loop, which uses argc to index args.
        ASSERT_EQ(static_cast<size_t>(argc), args.size()) << line;
        for (int i = 0; i < argc; ++i)
            EXPECT_EQ(WideToUtf8(argv[i]), args[i]) << line;
        ::LocalFree(argv);
    }
}

TEST(ProcessWin, ExitCodeAndBothStreamsAreKept)
{
    TProcessOptions options;
    options.CaptureOutput = true;
    TProcessResult r = Child({"exit", "3"}, options);
    EXPECT_EQ(r.State, TProcessResult::Exited);
    EXPECT_EQ(r.ExitCode, 3);
    EXPECT_EQ(r.Output, "outerr");
    EXPECT_EQ(Child({"exit", "0"}).ExitCode, 0);
    EXPECT_EQ(Child({"exit", "0"}).Output, "") << "nothing is read without capture";
    // The message joins the program and arguments with plain spaces, without the quoting used to
    // start it, and ends with the captured output.
    EXPECT_EQ(ProcessFailureText({"C:\\t.exe", "x"}, r), "C:\\t.exe x ended with exit code 3: outerr");

    // Much more than a pipe holds: the reader keeps the program going.
    options.OutputLimit = 100;
    r = Child({"flood"}, options);
    EXPECT_EQ(r.State, TProcessResult::Exited);
    EXPECT_EQ(r.ExitCode, 0);
    // Only the first 100 bytes of the 1 MiB are kept, yet the child could write them all and exit
    // with 0.
    EXPECT_EQ(r.Output, std::string(100, 'x'));
}

TEST(ProcessWin, OnlyAnAbsoluteProgramThatExistsStarts)
{
    // cmd.exe exists on the system but is not searched for, and a path from the root without a
    // drive is not absolute either.
    for (const char* program : {"C:\\no\\such\\tool.exe", "cmd.exe", ".\\cmd.exe", "\\windows\\system32\\cmd.exe", ""}) {
        const TProcessResult r = RunProcess({program, "/c", "exit 0"}, {});
        EXPECT_EQ(r.State, TProcessResult::NotStarted) << program;
        EXPECT_EQ(r.StartError, ENOENT) << program;
    }
    EXPECT_EQ(RunProcess({}, {}).State, TProcessResult::NotStarted);
    // The explicit length keeps the zero byte inside the argument. A command line ends at its
    // first zero, so the argument could not arrive whole and the start is refused.
    EXPECT_EQ(RunProcess({SelfPath(), std::string("a\0b", 3)}, {}).State, TProcessResult::NotStarted);
}

TEST(ProcessWin, TimeOutEndsTheProgramAndWithItsOwnGroupItsHelpers)
{
    test::TempDir dir;
    for (const bool group : {false, true}) {
        const std::string pidFile = dir.Str() + "\\helper" + std::to_string(group);
        TProcessOptions options;
        // Has to be long enough for the child to start, start its helper and write the pid file;
        // the checks below need all three.
        options.Timeout = std::chrono::milliseconds(1500);
        options.OwnProcessGroup = group;
        options.CaptureOutput = true;
        const auto start = std::chrono::steady_clock::now();
        // The helper keeps the output open: the time-out must not wait for it.
        const TProcessResult r = Child({"helper", pidFile}, options);
        // The helper sleeps for 30 seconds, so waiting for it to close the output would break this
        // bound.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
        EXPECT_EQ(r.State, TProcessResult::TimedOut);
        EXPECT_EQ(r.ExitCode, -1);
        EXPECT_EQ(r.Output, "started\n");
        const std::string text = test::ReadFile(Utf8Path(pidFile));
        // Stops here with a clear message; std::stoul would throw on an empty text.
        ASSERT_FALSE(text.empty()) << "the helper did not start";
        const DWORD pid = static_cast<DWORD>(std::stoul(text));
        // As long as the group is not its own, only the child is ended and the helper must still
        // run.
        EXPECT_EQ(Alive(pid), !group) << "own group " << group;
        // Ends the helper left over from the first round. Once it is gone the open usually fails
        // and nothing is done.
        if (HANDLE h = ::OpenProcess(PROCESS_TERMINATE, FALSE, pid)) {
            ::TerminateProcess(h, 1);
            ::CloseHandle(h);
        }
    }
}

TEST(ProcessWin, TheGivenWaiterDecidesHowLongToWait)
{
    int calls = 0;
    TProcessOptions options;
    options.Timeout = std::chrono::milliseconds(20000);
    options.Wait = [&](const std::function<bool()>& done, std::chrono::milliseconds timeout) {
        ++calls;
        EXPECT_EQ(timeout, std::chrono::milliseconds(20000));
        const auto until = std::chrono::steady_clock::now() + timeout;
        // Ends at the first true answer from done, well before the 20 seconds; the deadline only
        // keeps a stuck child from hanging the test.
        while (!done() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    EXPECT_EQ(Child({"exit", "7"}, options).ExitCode, 7);
    EXPECT_EQ(calls, 1);

    // Returns at once without asking done, so the child counts as timed out although the 20
    // seconds have hardly begun.
    options.Wait = [](const std::function<bool()>&, std::chrono::milliseconds) {};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Child({"sleep", "30000"}, options).State, TProcessResult::TimedOut);
    // Far below the child's 30-second sleep, so the runner must have ended it and not waited.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

} // namespace
} // namespace orvn
