#include "core/Process.h"
#include "core/SpawnSetup_posix.h"

#include <cerrno>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace orvn {

namespace {

} // namespace

TProcessResult RunProcess(const std::vector<std::string>& args, const TProcessOptions& options)
{
    TProcessResult result;
    if (args.empty() || args.front().empty() || args.front()[0] != '/') {
        result.StartError = ENOENT;
        return result;
    }
    int fds[2] = {-1, -1};
    // Close-on-exec keeps the raw pipe ends out of the program; the copies made by dup2 on 1 and 2
    // do not carry the flag and stay open.
    if (options.CaptureOutput && ::pipe2(fds, O_CLOEXEC) != 0) {
        result.StartError = errno;
        return result;
    }

    TSpawnSetup setup;
    posix_spawn_file_actions_addopen(&setup.Actions, 0, "/dev/null", O_RDONLY, 0);
    if (options.CaptureOutput) {
        posix_spawn_file_actions_adddup2(&setup.Actions, fds[1], 1);
        posix_spawn_file_actions_adddup2(&setup.Actions, fds[1], 2);
    } else {
        posix_spawn_file_actions_addopen(&setup.Actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&setup.Actions, 2, "/dev/null", O_WRONLY, 0);
    }
    // The agent blocks or ignores signals of its own: the program starts with none of that.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&setup.Attr, &none);
    posix_spawnattr_setsigdefault(&setup.Attr, &all);
    // The mask, default signals and group set on the attributes take effect only when their flag
    // is given here.
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (options.OwnProcessGroup) {
        flags |= POSIX_SPAWN_SETPGROUP;
        // Group 0 makes the program's own pid the group id, which the kill of -pid at time-out
        // relies on.
        posix_spawnattr_setpgroup(&setup.Attr, 0);
    }
    posix_spawnattr_setflags(&setup.Attr, flags);

    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, argv[0], &setup.Actions, &setup.Attr, argv.data(), environ);
    // This side must give up its write end, or the read end would never report the end of output.
    // The read end becomes non-blocking so that draining returns when the pipe is empty for now.
    if (options.CaptureOutput) {
        ::close(fds[1]);
        if (rc == 0)
            (void)::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
        else
            ::close(fds[0]);
    }
    if (rc != 0) {
        result.StartError = rc;
        return result;
    }

    int outFd = options.CaptureOutput ? fds[0] : -1;
    // Reads what is there and returns. At end of file or on a read error it closes the pipe and
    // sets outFd to -1, which turns later calls into no-ops.
    const auto drain = [&] {
        char buf[4096];
        while (outFd >= 0) {
            const ssize_t got = ::read(outFd, buf, sizeof buf);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return;
            if (got <= 0) {
                ::close(outFd);
                outFd = -1;
                return;
            }
            // Bytes past the limit are read and dropped, so the program does not stall on a full
            // pipe. With a limit of 65536 and 65000 bytes kept, a read of 4096 adds 536.
            if (result.Output.size() < options.OutputLimit)
                result.Output.append(buf, std::min(static_cast<size_t>(got), options.OutputLimit - result.Output.size()));
        }
    };
    int status = 0;
    bool reaped = false;
    bool lost = false;
    // Once reaped, waitpid is not called again, since the pid may then belong to another process.
    // An error other than EINTR counts as ended too, but with lost set, as there is no status to
    // decode.
    const auto ended = [&] {
        drain();
        if (!reaped) {
            const pid_t done = ::waitpid(pid, &status, WNOHANG);
            if (done == pid || (done < 0 && errno != EINTR)) {
                reaped = true;
                lost = done != pid;
            }
        }
        return reaped;
    };

    if (options.Wait) {
        options.Wait(ended, options.Timeout);
    } else {
        const auto until = std::chrono::steady_clock::now() + options.Timeout;
        while (!ended()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                break;
            // Waits at most 20 ms at a time, so an exit is noticed soon even when no output wakes
            // the poll.
            const int slice = static_cast<int>(std::min<int64_t>(20, left.count()));
            if (outFd >= 0) {
                pollfd pfd{outFd, POLLIN, 0};
                (void)::poll(&pfd, 1, slice);
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(slice));
            }
        }
    }

    if (!reaped) {
        ::kill(options.OwnProcessGroup ? -pid : pid, SIGKILL);
        // SIGKILL cannot be caught, so this blocking wait collects the program and leaves no
        // zombie.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        result.State = TProcessResult::TimedOut;
    } else {
        result.State = TProcessResult::Exited;
        // A program ended by a signal is still Exited, with ExitCode left at -1.
        if (!lost && WIFEXITED(status))
            result.ExitCode = WEXITSTATUS(status);
    }
    // Picks up output written between the last drain and the exit. It does not wait for a helper
    // that still holds the pipe open.
    drain();
    if (outFd >= 0)
        ::close(outFd);
    return result;
}

} // namespace orvn
