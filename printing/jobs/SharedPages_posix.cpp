#include "printing/jobs/SharedPages.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvn {

namespace {

constexpr size_t kFileBytes = TSharedPages::kSlotBytes * TSharedPages::kSlots;

uint8_t* MapFile(int fd)
{
    void* p = ::mmap(nullptr, kFileBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
}

} // namespace

std::shared_ptr<TSharedPages> TSharedPages::Create()
{
    const int fd = ::memfd_create("orvn-pages", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0)
        return nullptr;
    // Sealed at its size: neither side can take pages from under the other.
    uint8_t* base = nullptr;
    if (::ftruncate(fd, static_cast<off_t>(kFileBytes)) != 0 ||
        ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0 || !(base = MapFile(fd))) {
        ::close(fd);
        return nullptr;
    }
    return std::shared_ptr<TSharedPages>(new TSharedPages(fd, base));
}

std::shared_ptr<TSharedPages> TSharedPages::Map(int fd)
{
    struct stat st {};
    const int seals = ::fcntl(fd, F_GET_SEALS);
    uint8_t* base = nullptr;
    if (seals < 0 || (seals & F_SEAL_SHRINK) == 0 || ::fstat(fd, &st) != 0 ||
        static_cast<uint64_t>(st.st_size) < kFileBytes || !(base = MapFile(fd))) {
        ::close(fd);
        return nullptr;
    }
    return std::shared_ptr<TSharedPages>(new TSharedPages(fd, base));
}

TSharedPages::~TSharedPages()
{
    ::munmap(base_, kFileBytes);
    ::close(fd_);
}

int TSharedPages::Take()
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (int i = 0; i < kSlots; ++i) {
        if (!taken_[i]) {
            taken_[i] = true;
            return i;
        }
    }
    return -1;
}

void TSharedPages::Free(int index)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (index >= 0 && index < kSlots)
        taken_[index] = false;
}

} // namespace orvn
