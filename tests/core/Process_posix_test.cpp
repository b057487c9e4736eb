#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <string>
#include <thread>

#include <signal.h>

#include "core/Process.h"
#include "tests/support/TestEnv.h"

namespace orvn {
namespace {

// Names the shell by its full path, because RunProcess does not search PATH. The script stays one
// argument, whatever it contains.
TProcessResult Shell(const std::string& script, TProcessOptions options = {})
{
    return RunProcess({"/bin/sh", "-c", script}, options);
}

TEST(Process, CapturesBothStreamsAndTheExitCode)
{
    TProcessOptions options;
    options.CaptureOutput = true;
    const TProcessResult r = Shell("printf out; printf err >&2; read x; echo \"[$x]\"; exit 3", options);
    EXPECT_EQ(r.State, TProcessResult::Exited);
    EXPECT_EQ(r.ExitCode, 3);
    // stdin is /dev/null: read finds nothing at once.
    EXPECT_EQ(r.Output, "outerr[]\n");

    // The limit caps what is kept, not what the program may write: it produces 100000 bytes, 10
    // are kept and the exit code is still 0.
    options.OutputLimit = 10;
    const TProcessResult limited = Shell("head -c 100000 /dev/zero | tr '\\0' x; exit 0", options);
    EXPECT_EQ(limited.ExitCode, 0);
    EXPECT_EQ(limited.Output, std::string(10, 'x'));

    // Without capture nothing is read, and a signal is no exit code.
    const TProcessResult killed = Shell("echo lost; kill -9 $$");
    // Death by a signal still counts as Exited; only the exit code of -1 tells it from a normal
    // end.
    EXPECT_EQ(killed.State, TProcessResult::Exited);
    EXPECT_EQ(killed.ExitCode, -1);
    EXPECT_EQ(killed.Output, "");
}

TEST(Process, OnlyAnAbsoluteProgramThatExistsStarts)
{
    // "sh" would be found through PATH and "./sh" depends on the current directory; both are
    // refused with the same error as a missing file.
    for (const char* program : {"/nonexistent/tool", "sh", "./sh", ""}) {
        const TProcessResult r = RunProcess({program, "-c", "exit 0"}, {});
        EXPECT_EQ(r.State, TProcessResult::NotStarted) << program;
        EXPECT_EQ(r.StartError, ENOENT) << program;
    }
    // An empty list has no program name to look at and must still return a result.
    EXPECT_EQ(RunProcess({}, {}).State, TProcessResult::NotStarted);
}

TEST(Process, TheProgramStartsWithNoSignalIgnoredOrBlocked)
{
    struct sigaction ignore {}, previous {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old), 0);
    TProcessOptions options;
    options.CaptureOutput = true;
    // grep reads its own status: a shell in between blocks every signal for a
    // moment around each fork, which a read of its status could catch.
    const TProcessResult r = RunProcess({"/bin/grep", "-E", "^Sig(Ign|Blk)", "/proc/self/status"}, options);
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ::sigaction(SIGPIPE, &previous, nullptr);
    // Masks as hex, one bit per signal (bit n-1 for signal n).
    const auto mask = [&](const std::string& key) {
        const size_t at = r.Output.find(key + ":\t");
        return at == std::string::npos ? ~0ull : std::stoull(r.Output.substr(at + key.size() + 2, 16), nullptr, 16);
    };
    EXPECT_EQ(mask("SigBlk"), 0u) << r.Output;
    EXPECT_EQ(mask("SigIgn") & (1ull << (SIGPIPE - 1)), 0u) << r.Output;
}

// Whether the process in pidFile still runs (a killed one may stay a zombie
// for a moment until whoever inherited it reaps it).
bool Alive(const std::string& pidFile)
{
    std::ifstream in(pidFile);
    int pid = 0;
    if (!(in >> pid) || pid <= 0)
        return false;
    // Allows 100 rounds of 20 ms, about two seconds, for a killed process to go. A living one
    // therefore costs the full two seconds.
    for (int i = 0; i < 100; ++i) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text;
        if (!std::getline(stat, text))
            return false;
        // The name in parentheses may itself hold spaces or a parenthesis, so the last one is
        // taken. In "42 (sleep) Z" the state letter stands two places after it.
        const size_t paren = text.rfind(')');
        if (paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'Z')
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

TEST(Process, TimeOutEndsTheProgramAndWithItsOwnGroupItsHelpers)
{
    test::TempDir dir;
    for (const bool group : {false, true}) {
        // The flag prints as 0 or 1, giving each round a pid file of its own.
        const std::string pidFile = dir.Str() + "/helper" + std::to_string(group);
        TProcessOptions options;
        options.Timeout = std::chrono::milliseconds(300);
        options.OwnProcessGroup = group;
        options.CaptureOutput = true;
        const auto start = std::chrono::steady_clock::now();
        // The helper keeps the output open: the time-out must not wait for it.
        const TProcessResult r = Shell("sleep 30 & echo $! > " + pidFile + "; echo started; wait", options);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        EXPECT_EQ(r.State, TProcessResult::TimedOut);
        EXPECT_EQ(r.ExitCode, -1);
        // What was written before the time-out is kept.
        EXPECT_EQ(r.Output, "started\n");
        // Without a group of its own only the shell is ended and its helper lives on; with one,
        // both go.
        EXPECT_EQ(Alive(pidFile), !group) << "own group " << group;
        // The surviving helper is ended here, or it would sleep on after the test.
        if (!group) {
            std::ifstream in(pidFile);
            int pid = 0;
            if (in >> pid && pid > 0)
                ::kill(pid, SIGKILL);
        }
    }
}

TEST(Process, TheGivenWaiterDecidesHowLongToWait)
{
    int calls = 0;
    TProcessOptions options;
    options.Timeout = std::chrono::milliseconds(5000);
    // The waiter gets a check for the end and the time allowed, and returns nothing: the runner
    // finds out by itself whether the program has ended.
    options.Wait = [&](const std::function<bool()>& done, std::chrono::milliseconds timeout) {
        ++calls;
        EXPECT_EQ(timeout, std::chrono::milliseconds(5000));
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (!done() && std::chrono::steady_clock::now() < until) {
        }
    };
    EXPECT_EQ(Shell("exit 7", options).ExitCode, 7);
    EXPECT_EQ(calls, 1);

    // A waiter that gives up at once ends the program as a time-out.
    options.Wait = [](const std::function<bool()>&, std::chrono::milliseconds) {};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Shell("sleep 30", options).State, TProcessResult::TimedOut);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

} // namespace
} // namespace orvn
