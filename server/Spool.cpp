#include "server/Spool.h"

#include <cerrno>
#include <filesystem>

#include "core/BrillUtils.h"
#include "server/ServerThreadPlatform.h"

namespace orvn {

namespace {

// A new private temporary file for binary messages; its path in path.
std::shared_ptr<THandleStream> CreateTempFile(std::string& path)
{
    const std::string dir = platform::TempFolder();
    for (int attempt = 0; attempt < 5 && !dir.empty(); ++attempt) {
        const std::string candidate = dir + GenerateTempFileName("");
        const int fd = platform::CreatePrivateFile(candidate);
        if (fd >= 0) {
            path = candidate;
            return std::make_shared<THandleStream>(fd, candidate);
        }
        if (errno != EEXIST)
            break;
    }
    throw Exception("Could not create the temporary file for binary messages", "EFCreateError");
}

} // namespace

int64_t TSpoolView::Read(void* buffer, int64_t count)
{
    return closed_ ? 0 : window_.Read(buffer, count);
}

int64_t TSpoolView::ReadAt(int64_t position, void* buffer, int64_t count)
{
    return closed_ ? 0 : window_.ReadAt(position, buffer, count);
}

void TSpool::Begin()
{
    if (!file_)
        file_ = CreateTempFile(path_);
    file_->SetPosition(0);
    length_ = 0;
}

void TSpool::Write(const void* data, size_t size)
{
    file_->Write(data, static_cast<int64_t>(size));
    length_ += static_cast<int64_t>(size);
}

std::shared_ptr<TSpoolView> TSpool::Finish()
{
    if (!file_ || length_ == 0)
        return nullptr;
    return std::make_shared<TSpoolView>(file_, length_);
}

void TSpool::Trim()
{
    if (file_ && length_ > kKeptBytes)
        file_->Truncate(kKeptBytes);
}

void TSpool::Release()
{
    file_.reset();
    if (path_.empty())
        return;
    std::error_code ec;
    std::filesystem::remove(std::filesystem::u8path(path_), ec);
    path_.clear();
}

} // namespace orvn
