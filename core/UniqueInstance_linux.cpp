#include "core/UniqueInstance.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvn {

TUniqueInstance::~TUniqueInstance()
{
    if (fd_ >= 0)
        ::close(fd_);
}

std::string TUniqueInstance::LockPath(const std::string& name)
{
    // The runtime folder is the user's own (0700) for the session.
    if (const char* rt = std::getenv("XDG_RUNTIME_DIR"); rt && *rt)
        return std::string(rt) + "/" + name + ".lock";
    std::string dir = "/tmp/" + name + "-" + std::to_string(::getuid());
    ::mkdir(dir.c_str(), 0700);
    return dir + "/" + name + ".lock";
}

bool TUniqueInstance::TryAcquire(const std::string& name)
{
    if (fd_ >= 0)
        return true;
    const std::string path = LockPath(name);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return true; // cannot tell: better to run than to refuse to start
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return errno != EWOULDBLOCK;
    }
    fd_ = fd;
    return true;
}

} // namespace orvn
