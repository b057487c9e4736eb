// Outside programs a test or benchmark starts and stops itself (a private bus,
// a mocked service, a relay), by pid.
#pragma once

#include <csignal>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace orvn::test {

// Starts args[0] (an absolute path) with standard output and error in out;
// -1 when it cannot start.
inline pid_t Spawn(const std::vector<std::string>& args, const std::string& out)
{
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Its exit code once it ended, -1 when a signal ended it.
inline int WaitExit(pid_t pid)
{
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline void StopChild(pid_t pid)
{
    if (pid > 0) {
        ::kill(pid, SIGTERM);
        WaitExit(pid);
    }
}

} // namespace orvn::test
