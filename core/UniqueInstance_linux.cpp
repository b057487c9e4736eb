#include "core/UniqueInstance.h"

#include "core/BrillUtils.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvn {

TUniqueInstance::~TUniqueInstance()
{
    if (lock_ >= 0)
        ::close(static_cast<int>(lock_));
}

namespace {

// A folder only this user can use: a real folder (no link), owned by this
// user, and closed to everyone else.
bool PrivateFolder(const std::string& dir)
{
    struct stat st {};
    return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & 077) == 0;
}

} // namespace

std::string TUniqueInstance::LockPath(const std::string& name)
{
    // The runtime folder is the user's own (0700) for the session.
    if (const char* rt = std::getenv("XDG_RUNTIME_DIR"); rt && *rt)
        return std::string(rt) + "/" + name + ".lock";
    std::string base = "/tmp";
    if (const char* t = std::getenv("TMPDIR"); t && t[0] == '/')
        base = t;
    std::string dir = base + "/" + name + "-" + std::to_string(::getuid());
    ::mkdir(dir.c_str(), 0700);
    // Anyone may create that name first: a folder another user owns or can
    // write to is not used; the lock then lives in the agent folder.
    if (!PrivateFolder(dir)) {
        dir = AgentDirectory();
        while (dir.size() > 1 && dir.back() == '/')
            dir.pop_back();
        // A folder that cannot be made shows as the lock failing to open.
        try {
            MakePrivateFolders(dir);
        } catch (const Exception&) {
        }
    }
    return dir + "/" + name + ".lock";
}

bool TUniqueInstance::TryAcquire(const std::string& name)
{
    if (lock_ >= 0)
        return true;
    const std::string path = LockPath(name);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return true; // cannot tell: better to run than to refuse to start
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return errno != EWOULDBLOCK;
    }
    lock_ = fd;
    return true;
}

} // namespace orvn
