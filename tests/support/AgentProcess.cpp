/*
 * Starts a program as a child process with its own folders and environment, then polls it until it
 * ends or accepts connections. Start builds the command line and environment and spawns the child;
 * Running reaps it and stores its status, which Wait turns into an exit code. The output readers
 * and settings writers work on files under the same home folder, so settings belong before Start.
 */
#include "tests/support/AgentProcess.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace orvn::test {

// own_ is declared before home_ in the class, so its path already exists when home_ falls back to
// it.
AgentProcess::AgentProcess(std::filesystem::path home) : home_(home.empty() ? own_.Path() : std::move(home))
{
    std::filesystem::create_directories(home_ / "runtime");
    std::filesystem::permissions(home_ / "runtime", std::filesystem::perms::owner_all);
    // A temporary folder of its own: the agent removes its own leftovers there at start.
    std::filesystem::create_directories(home_ / "tmp");
    std::filesystem::permissions(home_ / "tmp", std::filesystem::perms::owner_all);
}

AgentProcess::~AgentProcess() { Kill(); }

void AgentProcess::Start(const std::vector<std::string>& args)
{
    // The order is launcher, setpriv, binary, arguments. Each stage executes the next in the same
    // process, so pid_ stays that of the agent.
    std::vector<std::string> argv = launcher_;
    if (uid_ != static_cast<uid_t>(-1)) {
        for (const std::string& a : {std::string("/usr/bin/setpriv"), "--reuid=" + std::to_string(uid_),
                                     "--regid=" + std::to_string(gid_), std::string("--clear-groups"),
                                     std::string("--")})
            argv.push_back(a);
    }
    argv.push_back(binary_);
    argv.insert(argv.end(), args.begin(), args.end());
    // Later steps win: inherited values, then the fixed ones, then SetEnv, then UnsetEnv. A name
    // both set and unset ends up absent.
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        // Splits at the first equals sign, so A=b=c gives name A and value b=c.
        auto eq = kv.find('=');
        if (eq != std::string::npos)
            env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    env["HOME"] = home_.string();
    env["XDG_RUNTIME_DIR"] = (home_ / "runtime").string();
    env["TMPDIR"] = (home_ / "tmp").string();
    env["QT_QPA_PLATFORM"] = "offscreen";
    env.erase("DISPLAY");
    env.erase("WAYLAND_DISPLAY");
    for (const auto& [k, v] : env_)
        env[k] = v;
    for (const auto& k : unset_)
        env.erase(k);
    std::vector<std::string> envStrings;
    for (const auto& [k, v] : env)
        envStrings.push_back(k + "=" + v);
    // These pointers refer into argv and envStrings, which must not change until the spawn
    // returns. Both arrays need a closing null pointer.
    std::vector<char*> cargv, cenv;
    for (auto& a : argv)
        cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : envStrings)
        cenv.push_back(e.data());
    cenv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string out = (home_ / "agent.stdout").string();
    const std::string err = (home_ / "agent.stderr").string();
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Truncation means each start discards the output of the previous one in this home.
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Without this reset, a second start would still look ended to Running.
    exited_ = false;
    int rc = posix_spawn(&pid_, cargv[0], &actions, nullptr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself, so errno is not consulted.
    if (rc != 0)
        throw std::runtime_error(std::string("cannot start the agent: ") + std::strerror(rc));
}

int AgentProcess::Run(const std::vector<std::string>& args, std::chrono::milliseconds timeout)
{
    Start(args);
    return Wait(timeout);
}

bool AgentProcess::Running()
{
    if (pid_ <= 0 || exited_)
        return false;
    int st = 0;
    // WNOHANG makes this return 0 while the child runs. A child can be reaped only once, so its
    // status is kept and exited_ prevents another wait.
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
        exited_ = true;
        status_ = st;
        return false;
    }
    return true;
}

int AgentProcess::Wait(std::chrono::milliseconds timeout)
{
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (Running()) {
        // Checked after Running, so even a zero timeout polls the process once.
        if (std::chrono::steady_clock::now() >= until)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (pid_ <= 0)
        return -1;
    if (WIFEXITED(status_))
        return WEXITSTATUS(status_);
    // Death by signal maps to 128 plus its number, as shells do: SIGKILL, 9, gives 137.
    return 128 + WTERMSIG(status_);
}

void AgentProcess::Kill()
{
    if (Running()) {
        ::kill(pid_, SIGKILL);
        // Waiting after the signal reaps the child, so no zombie stays behind.
        Wait(std::chrono::seconds(5));
    }
}

bool AgentProcess::WaitListening(uint16_t port, std::chrono::milliseconds timeout)
{
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
        // An agent that has already ended stops the wait early instead of using up the timeout.
        if (!Running())
            return false;
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        if (ok)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

std::string AgentProcess::Stdout() const { return ReadFile(home_ / "agent.stdout"); }
std::string AgentProcess::Stderr() const { return ReadFile(home_ / "agent.stderr"); }
std::string AgentProcess::Log() const { return ReadFile(AgentDir() / "orvn.log"); }

void AgentProcess::WriteConfig(const std::map<std::string, std::string>& attributes)
{
    // The map sorts the attributes by name; an empty map gives just <CONFIG />.
    std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<CONFIG";
    for (const auto& [k, v] : attributes)
        xml += " " + k + "=\"" + v + "\"";
    xml += " />\n";
    WriteFile(AgentDir() / "orvn.config", xml);
}

void AgentProcess::WriteAllowList(const std::string& content) { WriteFile(AgentDir() / "allow_list", content); }

} // namespace orvn::test
