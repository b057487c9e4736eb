/*
 * Implements the streams that need no system calls: one over a byte array, and a window that maps
 * its own positions onto an inner stream. Reads go through ReadAt, which clips the request to the
 * size, and Read then advances the stream's own position by what came back. The descriptor stream
 * gets its Read and Seek here too, on top of a ReadAt and GetSize written per platform.
 */
#include "core/BrillFileStream.h"

#include <algorithm>
#include <cstring>

namespace orvn {

namespace {
// Where a seek lands; never before the start.
int64_t SeekedPosition(int64_t current, int64_t offset, TSeekOrigin origin, int64_t size)
{
    // Only the lower bound is clamped: with size 100, soEnd and -120 land on 0, while soEnd and 20
    // land on 120, where ReadAt then yields 0 bytes.
    int64_t position = current;
    switch (origin) {
    case soBeginning: position = offset; break;
    case soCurrent: position = current + offset; break;
    case soEnd: position = size + offset; break;
    }
    return position < 0 ? 0 : position;
}
} // namespace

// Streams that don't override this, such as the window, are read-only by raising here.
int64_t TStream::Write(const void*, int64_t) { throw Exception("Stream write error", "EStreamError"); }

void TStream::ReadBuffer(void* buffer, int64_t count)
{
    auto* out = static_cast<uint8_t*>(buffer);
    int64_t done = 0;
    while (done < count) {
        int64_t n = Read(out + done, count - done);
        // Read may return fewer bytes than asked, so the loop continues; 0 before count is reached
        // means the data ended early and raises.
        if (n <= 0)
            throw Exception("Stream read error", "EReadError");
        done += n;
    }
}

int64_t THandleStream::Read(void* buffer, int64_t count)
{
    int64_t n = ReadAt(position_, buffer, count);
    if (n > 0)
        position_ += n;
    return n;
}

int64_t THandleStream::Seek(int64_t offset, TSeekOrigin origin)
{
    position_ = SeekedPosition(position_, offset, origin, GetSize());
    return position_;
}

int64_t TMemoryStream::Read(void* buffer, int64_t count)
{
    int64_t n = ReadAt(position_, buffer, count);
    position_ += n;
    return n;
}

int64_t TMemoryStream::ReadAt(int64_t position, void* buffer, int64_t count)
{
    const int64_t size = GetSize();
    if (count <= 0 || position < 0 || position >= size)
        return 0;
    int64_t n = std::min(count, size - position);
    std::memcpy(buffer, data_.data() + position, static_cast<size_t>(n));
    return n;
}

int64_t TMemoryStream::Write(const void* buffer, int64_t count)
{
    if (count <= 0)
        return 0;
    // A write past the end fills the gap with zeros: 4 bytes held, position 10 and 2 bytes written
    // give 12 bytes, of which 4 to 9 are zero.
    const auto end = static_cast<size_t>(position_ + count);
    if (data_.size() < end)
        data_.resize(end);
    std::memcpy(data_.data() + position_, buffer, static_cast<size_t>(count));
    position_ += count;
    return count;
}

int64_t TMemoryStream::Seek(int64_t offset, TSeekOrigin origin)
{
    position_ = SeekedPosition(position_, offset, origin, GetSize());
    return position_;
}

TBrillFileStream::TBrillFileStream(TStream* inner, int64_t start, int64_t end)
    : start_(start), end_(end), inner_(inner)
{
}

// The raw pointer is taken before the shared one is moved from, which holds because inner_ is
// declared ahead of keep_; keep that member order.
TBrillFileStream::TBrillFileStream(std::shared_ptr<TStream> inner, int64_t start, int64_t end)
    : start_(start), end_(end), inner_(inner.get()), keep_(std::move(inner))
{
}

int64_t TBrillFileStream::GetSize()
{
    if (start_ == 0 && end_ == 0)
        return inner_->GetSize();
    // A reversed window such as [10, 4) counts as empty instead of having a negative size.
    return std::max<int64_t>(0, end_ - start_);
}

int64_t TBrillFileStream::ReadAt(int64_t position, void* buffer, int64_t count)
{
    const int64_t size = GetSize();
    if (count <= 0 || position < 0 || position >= size)
        return 0;
    // For the window [100, 150), 20 bytes at position 40 are clipped to 10 and read from inner
    // position 140. Nested windows add their starts the same way.
    count = std::min(count, size - position);
    return inner_->ReadAt(start_ + position, buffer, count);
}

int64_t TBrillFileStream::Read(void* buffer, int64_t count)
{
    int64_t n = ReadAt(position_, buffer, count);
    if (n > 0)
        position_ += n;
    return n;
}

int64_t TBrillFileStream::Seek(int64_t offset, TSeekOrigin origin)
{
    position_ = SeekedPosition(position_, offset, origin, GetSize());
    return position_;
}

ByteArray StreamToByteArray(TStream& stream)
{
    stream.SetPosition(0);
    ByteArray out(static_cast<size_t>(stream.GetSize()));
    if (!out.empty()) {
        int64_t n = stream.Read(out.data(), static_cast<int64_t>(out.size()));
        // Shrinks the array to the bytes really read, so a short read leaves no zero padding at
        // the end.
        out.resize(static_cast<size_t>(std::max<int64_t>(0, n)));
    }
    return out;
}

} // namespace orvn
