// The POSIX bodies of the descriptor stream: pread/pwrite keep the shared
// position untouched, so windows over one file never disturb each other.
#include "core/BrillFileStream.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvn {

THandleStream::THandleStream(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

THandleStream::~THandleStream()
{
    if (fd_ >= 0)
        ::close(fd_);
}

std::unique_ptr<THandleStream> THandleStream::OpenRead(const std::string& path)
{
    // O_CLOEXEC keeps the descriptor from leaking into programs the process starts. A folder opens
    // here as well, which is what IsRegularFile() can tell apart.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw Exception("Cannot open file \"" + path + "\". " + std::strerror(errno), "EFOpenError");
    return std::make_unique<THandleStream>(fd, path);
}

std::unique_ptr<THandleStream> THandleStream::CreateNew(const std::string& path)
{
    // O_EXCL makes the existence check and the creation one atomic step, so two callers can't both
    // get the same name; the loser sees EEXIST and gets nullptr.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        if (errno == EEXIST)
            return nullptr;
        throw Exception("Cannot create file \"" + path + "\". " + std::strerror(errno), "EFCreateError");
    }
    return std::make_unique<THandleStream>(fd, path);
}

int64_t THandleStream::ReadAt(int64_t position, void* buffer, int64_t count)
{
    if (count <= 0 || position < 0)
        return 0;
    auto* out = static_cast<uint8_t*>(buffer);
    int64_t done = 0;
    while (done < count) {
        // pread may return less than asked, so each round continues at position + done until count
        // is reached or the file ends.
        ssize_t n = ::pread(fd_, out + done, static_cast<size_t>(count - done), position + done);
        if (n < 0) {
            // A signal interrupted the call before any byte moved; the same range is tried again.
            if (errno == EINTR)
                continue;
            throw Exception(std::string("Stream read error: ") + std::strerror(errno), "EReadError");
        }
        // End of file: the caller gets the shorter count, not an error.
        if (n == 0)
            break;
        done += n;
    }
    return done;
}

int64_t THandleStream::Write(const void* buffer, int64_t count)
{
    const auto* in = static_cast<const uint8_t*>(buffer);
    int64_t done = 0;
    while (done < count) {
        ssize_t n = ::pwrite(fd_, in + done, static_cast<size_t>(count - done), position_ + done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw Exception(std::string("Stream write error: ") + std::strerror(errno), "EWriteError");
        }
        done += n;
    }
    // Moved only after the full count is written. If a later round throws, earlier bytes may
    // already be in the file while the position still points at their start.
    position_ += done;
    return done;
}

int64_t THandleStream::GetSize()
{
    struct stat st{};
    if (::fstat(fd_, &st) != 0)
        return 0;
    return static_cast<int64_t>(st.st_size);
}

void THandleStream::Truncate(int64_t size)
{
    // A negative size is caught before the system call and reported as EINVAL.
    if (size < 0 || ::ftruncate(fd_, size) != 0)
        throw Exception(std::string("Stream truncate error: ") + std::strerror(size < 0 ? EINVAL : errno), "EWriteError");
    position_ = size;
}

bool THandleStream::IsRegularFile() const
{
    struct stat st{};
    // Asks about the open descriptor, not the path, so renaming or replacing the file can't change
    // the answer.
    return ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
}

} // namespace orvn
