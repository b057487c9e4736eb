// The registry's files on POSIX: only the tests use them here (the Linux
// listener keeps its list in memory), so that the registry's logic runs on
// both builds.
#include "server/ServerThreadRegistry.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "core/BrillUtils.h"

namespace orvn::registryfs {

namespace {

// The reason in the message comes from errno, so the failed call's value must still be there when
// this runs.
[[noreturn]] void Fail(const std::string& what, const std::string& path)
{
    throw Exception(what + " \"" + path + "\". " + std::strerror(errno), "EFCreateError");
}

// A single write may take only part of the text, so the loop goes on from the count already
// written. An empty text writes nothing and succeeds.
void WriteAll(int fd, const std::string& text, const std::string& path)
{
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        // A signal arrived before anything was written: the same range is tried again.
        if (n < 0 && errno == EINTR)
            continue;
        // Zero counts as a failure too, since a write that makes no progress would keep the loop
        // running forever.
        if (n <= 0)
            Fail("Cannot write the file", path);
        done += static_cast<size_t>(n);
    }
}

// Byte 0 through an open-file-description lock: unlike a classic F_SETLK
// lock it belongs to the open file, so a second open of the file in this
// process conflicts with it as another agent's does.
bool ByteLock(std::intptr_t handle, short type)
{
    // The braces zero the whole structure. F_OFD_SETLK requires l_pid to be 0 and fails otherwise.
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 1;
    // Does not wait: a conflict fails at once and gives false, as does any other error, so a
    // caller that wants to wait has to poll.
    return ::fcntl(static_cast<int>(handle), F_OFD_SETLK, &lock) == 0;
}

} // namespace

std::string CommonDataFolder()
{
    // A variable set to an empty string counts as unset.
    for (const char* name : {"PROGRAMDATA", "ALLUSERSPROFILE"})
        if (const char* value = std::getenv(name); value && *value)
            return value;
    std::error_code ec;
    const auto temp = std::filesystem::temp_directory_path(ec);
    return ec ? std::string("/tmp") : temp.string();
}

void MakeSharedFolder(const std::string& folder)
{
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    // An error is ignored when the folder is there after all, for example because another agent
    // made it meanwhile.
    if (ec && !std::filesystem::is_directory(folder))
        throw Exception("Cannot create the folder \"" + folder + "\". " + ec.message(), "EFCreateError");
}

// True for anything stat can reach, a directory included. A path that may not be examined counts
// as missing.
bool FileExists(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

bool CreateExclusive(const std::string& path, const std::string& text)
{
    // O_EXCL makes the check and the creation one step: of two agents that start together one gets
    // the descriptor, and the other gets EEXIST and leaves the first one's text alone.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        if (errno == EEXIST)
            return false;
        Fail("Cannot create the file", path);
    }
    try {
        WriteAll(fd, text, path);
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
    return true;
}

bool ReadWhole(const std::string& path, std::string& text)
{
    // With O_NOFOLLOW a symbolic link at this path is an open error that raises, not a missing
    // file.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (errno == ENOENT)
            return false;
        Fail("Cannot open the file", path);
    }
    // Cleared only after the open succeeded, so a false result leaves the caller's string as it
    // was.
    text.clear();
    char buffer[8192];
    // Reads up to the end instead of asking for the size: a file of 10000 bytes typically arrives
    // as 8192, then 1808, then 0.
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ::close(fd);
            Fail("Cannot read the file", path);
        }
        if (n == 0)
            break;
        text.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return true;
}

void RemoveFile(const std::string& path) { ::unlink(path.c_str()); }

std::intptr_t OpenLockFile(const std::string& path)
{
    // No O_EXCL, since every agent must share one lock file. It is opened for writing because an
    // exclusive lock needs a writable descriptor.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    return fd < 0 ? -1 : fd;
}

bool TryLockByte(std::intptr_t handle) { return ByteLock(handle, F_WRLCK); }

void UnlockByte(std::intptr_t handle) { ByteLock(handle, F_UNLCK); }

// Closing the last descriptor of the open file also drops a lock still held through it.
void CloseLockFile(std::intptr_t handle) { ::close(static_cast<int>(handle)); }

} // namespace orvn::registryfs
