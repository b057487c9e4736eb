#include "core/AtomicFile.h"

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/BrillTypes.h"
#include "core/BrillUtils.h"

namespace orvn::atomicfile {

namespace {

std::string FolderOf(const std::string& path) { return path.substr(0, path.find_last_of('/') + 1); }

} // namespace

std::string WriteTemporary(const std::string& path, const std::string& content, uint32_t mode)
{
    const std::string folder = FolderOf(path);
    const std::string name = path.substr(folder.size());
    std::string temp;
    int fd = -1;
    for (int attempt = 0; attempt < 10 && fd < 0; ++attempt) {
        temp = folder + "." + name + "." + GenerateTempFileName("") + ".tmp";
        // O_EXCL already refuses a link of that name; O_NOFOLLOW says so.
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0)
        throw Exception("Cannot write " + path + ": " + ErrnoMessage(errno));
    // The mode asked for, whatever the umask.
    int err = ::fchmod(fd, static_cast<mode_t>(mode)) == 0 ? 0 : errno;
    const char* p = content.data();
    size_t left = content.size();
    while (err == 0 && left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            err = errno;
            break;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    if (err == 0 && ::fsync(fd) != 0)
        err = errno;
    if (::close(fd) != 0 && err == 0)
        err = errno;
    if (err != 0) {
        ::unlink(temp.c_str());
        throw Exception("Cannot write " + path + ": " + ErrnoMessage(err));
    }
    return temp;
}

std::string MoveOver(const std::string& temp, const std::string& path)
{
    if (::rename(temp.c_str(), path.c_str()) != 0)
        return ErrnoMessage(errno);
    // The new name is on the disk only once the folder is.
    const std::string folder = FolderOf(path);
    const int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return ErrnoMessage(errno);
    // EINVAL: a file system that cannot sync a folder, nothing to wait for.
    const int err = ::fsync(dir) == 0 || errno == EINVAL ? 0 : errno;
    ::close(dir);
    return err == 0 ? std::string() : ErrnoMessage(err);
}

void Remove(const std::string& temp) { ::unlink(temp.c_str()); }

} // namespace orvn::atomicfile
