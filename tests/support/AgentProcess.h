// Runs the real agent executable for end-to-end tests, each in its own HOME
// and runtime folder.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

#include "tests/support/TestEnv.h"

namespace orvn::test {

class AgentProcess {
public:
    // A private HOME (and runtime folder) for this agent; several agents may
    // share one HOME by passing the same folder.
    explicit AgentProcess(std::filesystem::path home = {});
    ~AgentProcess();

    const std::filesystem::path& Home() const { return home_; }
    std::filesystem::path AgentDir() const { return home_ / ".brillane" / "orvn"; }
    void SetEnv(const std::string& name, const std::string& value) { env_[name] = value; }
    void UnsetEnv(const std::string& name) { unset_.push_back(name); }
    // Runs the agent as this user (the test runs as root); the home must be theirs.
    void RunAs(uid_t uid, gid_t gid)
    {
        uid_ = uid;
        gid_ = gid;
    }
    // A program (and its arguments) that runs the agent, e.g. prlimit; it must
    // exec the agent in the same process.
    void SetLauncher(std::vector<std::string> launcher) { launcher_ = std::move(launcher); }
    // Another executable than the agent of this build (e.g. the Windows one under Wine).
    void SetBinary(std::string binary) { binary_ = std::move(binary); }

    // Runs the agent to its end; answers its exit code (-1 on time-out).
    int Run(const std::vector<std::string>& args, std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Starts it in the background.
    void Start(const std::vector<std::string>& args = {});
    // Waits until something listens on port (127.0.0.1).
    bool WaitListening(uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Waits for the process to end; its exit code or -1.
    int Wait(std::chrono::milliseconds timeout);
    void Kill();
    bool Running();
    pid_t Pid() const { return pid_; }

    std::string Stdout() const;
    std::string Stderr() const;
    // The agent's own log file (with -d).
    std::string Log() const;
    // Writes the agent's settings file before the start.
    void WriteConfig(const std::map<std::string, std::string>& attributes);
    void WriteAllowList(const std::string& content);

private:
    TempDir own_;
    std::filesystem::path home_;
    std::string binary_ = ORVN_BINARY;
    std::map<std::string, std::string> env_;
    std::vector<std::string> unset_;
    uid_t uid_ = static_cast<uid_t>(-1);
    gid_t gid_ = static_cast<gid_t>(-1);
    std::vector<std::string> launcher_;
    pid_t pid_ = -1;
    int status_ = 0;
    bool exited_ = false;
};

} // namespace orvn::test
