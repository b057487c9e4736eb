// Runs an outside program: an absolute path with its argument list (never a
// shell), a time-out, its exit code and, on request, its output.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace orvn {

// Waits until done() holds or timeout has passed.
using TProcessWaiter = std::function<void(const std::function<bool()>& done, std::chrono::milliseconds timeout)>;

struct TProcessOptions {
    std::chrono::milliseconds Timeout{60000};
    // stdout and stderr together, kept up to OutputLimit bytes; otherwise
    // both go to /dev/null (NUL). stdin is always /dev/null (NUL).
    bool CaptureOutput = false;
    size_t OutputLimit = 65536;
    // A process group (on Windows a job object) of its own, ended as a whole
    // on time-out, so helpers the program starts do not outlive it.
    bool OwnProcessGroup = false;
    // How to wait (e.g. keeping the main thread serving); empty sleeps here.
    TProcessWaiter Wait;
};

struct TProcessResult {
    enum Outcome { Exited, NotStarted, TimedOut };
    Outcome State = NotStarted;
    int ExitCode = -1;  // -1 unless the program exited by itself
    int StartError = 0; // errno when NotStarted (on Windows mapped from the system error)
    std::string Output;
};

// args.front() is the program's absolute path; a relative one is not started.
// On Windows the exit code is the program's 32-bit code as an int.
TProcessResult RunProcess(const std::vector<std::string>& args, const TProcessOptions& options);

// The Windows command line of args (UTF-8): the program in quotes, then each
// argument quoted and escaped so that CommandLineToArgvW and the C runtime
// give back exactly that argument (spaces, quotes, backslashes, empty ones).
std::string WindowsCommandLine(const std::vector<std::string>& args);

// "<command line> did not finish in time" / "... ended with exit code N",
// followed by the trimmed output when there is some.
std::string ProcessFailureText(const std::vector<std::string>& args, const TProcessResult& result);

} // namespace orvn
