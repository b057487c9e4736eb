// Test support that needs POSIX: the temporary HOME and a run as another user.
#include "tests/support/TestEnv.h"

#include <cstdlib>

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

namespace orvn::test {

TempHome::TempHome()
{
    TSaved home{"HOME"};
    // Had keeps an unset HOME apart from an empty one, so that the destructor removes the variable
    // in the first case.
    if (const char* h = std::getenv("HOME")) {
        home.Value = h;
        home.Had = true;
    }
    saved_.push_back(home);
    setenv("HOME", dir_.Str().c_str(), 1);
}

TempHome::~TempHome()
{
    // Runs before dir_ is destroyed, so HOME no longer points at the folder when that is removed.
    for (const TSaved& s : saved_)
        SetEnvVar(s.Name, s.Had ? &s.Value : nullptr);
}

void SetEnvVar(const std::string& name, const std::string* value)
{
    if (value)
        setenv(name.c_str(), value->c_str(), 1);
    else
        unsetenv(name.c_str());
}

std::vector<std::string> TempFolderVariables() { return {"TMPDIR"}; }

bool SecretServiceAvailable()
{
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // Reads the environment only and does not contact the bus; both variables are needed, the
    // address not empty.
    return bus && *bus && std::getenv("ORVN_TEST_KEYRING") != nullptr;
}

int RunAsTestUser(const std::filesystem::path& tree, const std::function<int()>& fn)
{
    if (::geteuid() != 0)
        return fn();
    constexpr uid_t kUser = 65534;
    constexpr gid_t kGroup = 65534;
    std::error_code ec;
    // lchown changes a link itself, so a link inside tree does not hand over a target outside it.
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
        // The user goes last: once root is given up, the groups can no longer be changed.
        if (::setgroups(0, nullptr) != 0 || ::setgid(kGroup) != 0 || ::setuid(kUser) != 0)
            ::_exit(254);
        // Stays the exit code when fn throws. _exit then ends the child without running the exit
        // handlers it copied from the test program.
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
