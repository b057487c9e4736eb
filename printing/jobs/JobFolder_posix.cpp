/*
 * Creates and opens job folders on POSIX systems and writes files inside them. TJobFolder keeps a
 * descriptor of the folder, and its methods work relative to that descriptor, so a later rename of
 * the path does not redirect them. Folders are made with mode 0700 and files with 0600.
 * Descriptors are held in TFd until one is handed to the caller, so an exception on the way closes
 * them.
 */
#include "printing/jobs/JobFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "core/BrillTypes.h"
#include "core/BrillUtils.h"

namespace orvn {

namespace {

// Owns one descriptor and closes it at the end; a negative value means none. Copying is barred
// because two owners would close the same number twice.
class TFd {
public:
    explicit TFd(int fd = -1) : fd_(fd) {}
    ~TFd() { Reset(); }
    TFd(const TFd&) = delete;
    TFd& operator=(const TFd&) = delete;
    int Get() const { return fd_; }
    // Closes the held descriptor before taking fd, so fd must not be the one already held.
    void Reset(int fd = -1)
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

// O_NOFOLLOW refuses a link only in the last part of a path, which is why CreateFile opens its
// folders one by one.
constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

} // namespace

std::string SystemTempFolder()
{
    std::string temp = std::filesystem::temp_directory_path().string();
    if (temp.empty() || temp.back() != '/')
        temp.push_back('/');
    return temp;
}

bool MakePrivateFolder(const std::string& path, std::string& error)
{
    // Fails when anything already has this name, so an existing folder is not taken over.
    if (::mkdir(path.c_str(), 0700) == 0)
        return true;
    error = ErrnoMessage(errno);
    return false;
}

std::string MakeConversionFolder()
{
    // The name a crashed run's leftovers are recognised by.
    std::string pattern = (std::filesystem::temp_directory_path() / "orvnconv.XXXXXX").string();
    // Replaces the X characters inside pattern itself and makes the folder with mode 0700.
    if (!::mkdtemp(pattern.data()))
        throw Exception(ErrnoMessage(errno));
    return pattern;
}

int64_t FreeDiskBytes(const std::string& path)
{
    struct statvfs st {};
    if (::statvfs(path.c_str(), &st) != 0)
        return -1;
    // Multiplied in floating point so that a huge volume cannot overflow; 1000 blocks of 4096
    // bytes give 4096000, and larger results stop at INT64_MAX.
    const long double avail = static_cast<long double>(st.f_bavail) * static_cast<long double>(st.f_frsize);
    return avail >= static_cast<long double>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(avail);
}

bool PlainFileSize(const std::string& path, int64_t& size)
{
    struct stat st {};
    // lstat looks at a link itself, so a link to a plain file answers false; size is then left
    // unchanged.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    size = static_cast<int64_t>(st.st_size);
    return true;
}

struct TJobFolder::TImpl {
    TFd Root;
};

TJobFolder::TJobFolder(const std::string& path, bool remake) : impl_(std::make_unique<TImpl>())
{
    int fd = ::open(path.c_str(), kDirectoryFlags);
    if (fd < 0 && errno == ENOENT && remake) {
        // EEXIST means the folder appeared since the failed open, so it is opened and tested below
        // like any other.
        if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
            throw Exception("Cannot create the job folder " + path + ": " + ErrnoMessage(errno));
        fd = ::open(path.c_str(), kDirectoryFlags);
    }
    if (fd < 0)
        throw Exception("Cannot open the job folder " + path + ": " + ErrnoMessage(errno));
    // Stored before the tests so that the descriptor is closed if they throw.
    impl_->Root.Reset(fd);
    struct stat st {};
    // Tests the opened folder rather than the path, which could name something else by now. Group
    // and other bits must be clear: 0750 & 077 leaves 050 and is refused.
    if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
        throw Exception("The job folder " + path + " is not the agent's own");
}

TJobFolder::~TJobFolder() = default;

int TJobFolder::CreateFile(const std::string& name)
{
    // Works on a duplicate, because the walk closes each folder it leaves and Root must stay open.
    TFd dir(::dup(impl_->Root.Get()));
    if (dir.Get() < 0)
        throw Exception("Cannot write " + name + ": " + ErrnoMessage(errno));
    size_t start = 0;
    size_t slash;
    // For "a/b/c.txt" this makes and enters a, then b, and leaves c.txt as the leaf. Existing
    // folders are reused.
    while ((slash = name.find('/', start)) != std::string::npos) {
        const std::string part = name.substr(start, slash - start);
        if (::mkdirat(dir.Get(), part.c_str(), 0700) != 0 && errno != EEXIST)
            throw Exception("Cannot write " + name + ": " + ErrnoMessage(errno));
        const int next = ::openat(dir.Get(), part.c_str(), kDirectoryFlags);
        if (next < 0)
            throw Exception("Cannot write " + name + ": " + ErrnoMessage(errno));
        dir.Reset(next);
        start = slash + 1;
    }
    const std::string leaf = name.substr(start);
    // The old file must go first, since O_EXCL below fails on an existing name. Unlinking a link
    // removes the link and not its target.
    if (::unlinkat(dir.Get(), leaf.c_str(), 0) != 0 && errno != ENOENT)
        throw Exception("Cannot write " + name + ": " + ErrnoMessage(errno));
    const int fd = ::openat(dir.Get(), leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        throw Exception("Cannot write " + name + ": " + ErrnoMessage(errno));
    return fd;
}

void TJobFolder::Remove(const std::string& name)
{
    const int root = impl_->Root.Get();
    const size_t slash = name.find_last_of('/');
    if (slash == std::string::npos) {
        ::unlinkat(root, name.c_str(), 0);
        return;
    }
    const TFd dir(::openat(root, name.substr(0, slash).c_str(), kDirectoryFlags));
    if (dir.Get() >= 0)
        ::unlinkat(dir.Get(), name.substr(slash + 1).c_str(), 0);
}

} // namespace orvn
