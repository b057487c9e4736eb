// The Windows bodies of the descriptor stream: the descriptor's system handle
// reads and writes at explicit offsets (an OVERLAPPED offset on a synchronous
// handle), so windows over one file never disturb each other's position.
#include "core/BrillFileStream.h"

#include <algorithm>

#include <fcntl.h>
#include <io.h>

#include "core/WinText.h"

namespace orvn {

namespace {

// The handle still belongs to the descriptor and must not be closed on its own.
HANDLE SystemHandle(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

OVERLAPPED At(int64_t position)
{
    // Splits the 64-bit offset into two 32-bit halves: position 0x100000005 gives Offset 5 and
    // OffsetHigh 1.
    OVERLAPPED ov{};
    ov.Offset = static_cast<DWORD>(static_cast<uint64_t>(position) & 0xFFFFFFFFu);
    ov.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(position) >> 32);
    return ov;
}

// Shares reading, writing and deleting as a POSIX descriptor does: a file the
// agent holds open can still be removed by its cleanup.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Takes over the handle: on success the descriptor owns it, and on failure it is closed here and
// -1 is returned, so callers never close it themselves.
int Descriptor(HANDLE h, int flags)
{
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), flags | _O_BINARY | _O_NOINHERIT);
    if (fd < 0)
        ::CloseHandle(h);
    return fd;
}

} // namespace

THandleStream::THandleStream(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

THandleStream::~THandleStream()
{
    // Closes the underlying system handle as well; a separate CloseHandle would close it twice.
    if (fd_ >= 0)
        ::_close(fd_);
}

std::unique_ptr<THandleStream> THandleStream::OpenRead(const std::string& path)
{
    HANDLE h = ::CreateFileW(Utf8ToWide(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    const int fd = h == INVALID_HANDLE_VALUE ? -1 : Descriptor(h, _O_RDONLY);
    if (fd < 0)
        throw Exception("Cannot open file \"" + path + "\". " + Win32ErrorText(::GetLastError()), "EFOpenError");
    return std::make_unique<THandleStream>(fd, path);
}

std::unique_ptr<THandleStream> THandleStream::CreateNew(const std::string& path)
{
    // CREATE_NEW fails on anything already there, a link included. The file
    // takes the access list of its folder (the user's own temporary folder
    // or LocalAppData).
    HANDLE h = ::CreateFileW(Utf8ToWide(path).c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        // Saved at once, since later calls may overwrite the thread's last error.
        const DWORD err = ::GetLastError();
        if (err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS)
            return nullptr;
        throw Exception("Cannot create file \"" + path + "\". " + Win32ErrorText(err), "EFCreateError");
    }
    const int fd = Descriptor(h, _O_RDWR);
    if (fd < 0)
        throw Exception("Cannot create file \"" + path + "\". Too many open files", "EFCreateError");
    return std::make_unique<THandleStream>(fd, path);
}

int64_t THandleStream::ReadAt(int64_t position, void* buffer, int64_t count)
{
    if (count <= 0 || position < 0)
        return 0;
    auto* out = static_cast<uint8_t*>(buffer);
    int64_t done = 0;
    while (done < count) {
        // ReadFile takes a 32-bit count, so large requests go in pieces of at most 1 GiB; a full 5
        // GiB read takes at least 5 calls.
        const DWORD chunk = static_cast<DWORD>(std::min<int64_t>(count - done, 1 << 30));
        OVERLAPPED ov = At(position + done);
        DWORD got = 0;
        if (!::ReadFile(SystemHandle(fd_), out + done, chunk, &got, &ov)) {
            const DWORD err = ::GetLastError();
            // With an explicit offset, a synchronous handle reports a read at or past the end as
            // this error, not as success with 0 bytes. It is the normal end of data, so the bytes
            // gathered so far are returned.
            if (err == ERROR_HANDLE_EOF)
                break;
            throw Exception("Stream read error: " + Win32ErrorText(err), "EReadError");
        }
        if (got == 0)
            break;
        done += got;
    }
    return done;
}

int64_t THandleStream::Write(const void* buffer, int64_t count)
{
    const auto* in = static_cast<const uint8_t*>(buffer);
    int64_t done = 0;
    while (done < count) {
        const DWORD chunk = static_cast<DWORD>(std::min<int64_t>(count - done, 1 << 30));
        // Each piece names its own offset, so the handle's file pointer, which the system still
        // moves, never decides where data lands.
        OVERLAPPED ov = At(position_ + done);
        DWORD put = 0;
        if (!::WriteFile(SystemHandle(fd_), in + done, chunk, &put, &ov))
            throw Exception("Stream write error: " + Win32ErrorText(::GetLastError()), "EWriteError");
        done += put;
    }
    // Advanced only when all pieces are written; after an exception the position still marks the
    // start of the write, though earlier pieces may be in the file.
    position_ += done;
    return done;
}

int64_t THandleStream::GetSize()
{
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(SystemHandle(fd_), &size))
        return 0;
    return static_cast<int64_t>(size.QuadPart);
}

void THandleStream::Truncate(int64_t size)
{
    LARGE_INTEGER at{};
    at.QuadPart = size;
    // SetEndOfFile cuts at the handle's file pointer, so the pointer has to be moved first. Moving
    // it disturbs no reader, because reads and writes carry their own offsets. The negative check
    // comes first, so neither call runs with a bad size.
    if (size < 0 || !::SetFilePointerEx(SystemHandle(fd_), at, nullptr, FILE_BEGIN) ||
        !::SetEndOfFile(SystemHandle(fd_)))
        throw Exception("Stream truncate error: " + Win32ErrorText(size < 0 ? ERROR_NEGATIVE_SEEK : ::GetLastError()),
                        "EWriteError");
    position_ = size;
}

bool THandleStream::IsRegularFile() const
{
    HANDLE h = SystemHandle(fd_);
    BY_HANDLE_FILE_INFORMATION info{};
    // FILE_TYPE_DISK rules out pipes and consoles but also covers folders, hence the attribute
    // test. If the information can't be read, the answer is false.
    return ::GetFileType(h) == FILE_TYPE_DISK && ::GetFileInformationByHandle(h, &info) &&
           !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
}

} // namespace orvn
