#include "tests/support/TestEnv.h"

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

namespace orvn::test {

TempDir::TempDir()
{
    std::random_device rd;
    auto base = std::filesystem::temp_directory_path();
    for (int i = 0; i < 100; ++i) {
        auto candidate = base / ("orvn-test-" + std::to_string(rd()) + std::to_string(rd()));
        std::error_code ec;
        if (std::filesystem::create_directory(candidate, ec)) {
            path_ = candidate;
            std::filesystem::permissions(path_, std::filesystem::perms::owner_all);
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir()
{
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

TempHome::TempHome()
{
    if (const char* h = std::getenv("HOME")) {
        oldHome_ = h;
        hadHome_ = true;
    }
    setenv("HOME", dir_.Str().c_str(), 1);
}

TempHome::~TempHome()
{
    if (hadHome_)
        setenv("HOME", oldHome_.c_str(), 1);
    else
        unsetenv("HOME");
}

std::filesystem::path TempHome::AgentDir() const { return Path() / ".brillane" / "orvn"; }

std::string ReadFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void WriteFile(const std::filesystem::path& path, const std::string& content)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

bool SecretServiceAvailable()
{
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    return bus && *bus && std::getenv("ORVN_TEST_KEYRING") != nullptr;
}

int RunAsTestUser(const std::filesystem::path& tree, const std::function<int()>& fn)
{
    if (::geteuid() != 0)
        return fn();
    constexpr uid_t kUser = 65534;
    constexpr gid_t kGroup = 65534;
    std::error_code ec;
    if (::lchown(tree.c_str(), kUser, kGroup) != 0)
        return -1;
    for (auto it = std::filesystem::recursive_directory_iterator(tree, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        if (::lchown(it->path().c_str(), kUser, kGroup) != 0)
            return -1;
    const pid_t pid = ::fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(kGroup) != 0 || ::setuid(kUser) != 0)
            ::_exit(254);
        int rc = 253;
        try {
            rc = fn();
        } catch (...) {
        }
        ::_exit(rc);
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

} // namespace orvn::test
