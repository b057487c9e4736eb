// Streams, and a read-only window over part of another stream, so that the
// payload of a binary frame reaches the parsers without a copy.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/BrillTypes.h"

namespace orvn {

enum TSeekOrigin { soBeginning = 0, soCurrent = 1, soEnd = 2 };

class TStream {
public:
    virtual ~TStream() = default;

    // Reads up to count bytes at the current position; answers the count read.
    virtual int64_t Read(void* buffer, int64_t count) = 0;
    // Reads at an absolute position without moving the stream's position.
    virtual int64_t ReadAt(int64_t position, void* buffer, int64_t count) = 0;
    virtual int64_t Write(const void* buffer, int64_t count);
    virtual int64_t Seek(int64_t offset, TSeekOrigin origin) = 0;
    virtual int64_t GetSize() = 0;

    int64_t GetPosition() { return Seek(0, soCurrent); }
    void SetPosition(int64_t position) { Seek(position, soBeginning); }
    // Reads exactly count bytes or raises.
    void ReadBuffer(void* buffer, int64_t count);
};

// A file opened by descriptor (on Windows a C runtime descriptor, whose
// system handle does the positioned reads and writes); owns the descriptor.
// Paths are UTF-8.
class THandleStream : public TStream {
public:
    explicit THandleStream(int fd, std::string path = {});
    ~THandleStream() override;
    static std::unique_ptr<THandleStream> OpenRead(const std::string& path);
    // Creates path for reading and writing only if nothing is there (never
    // through a link), readable by this user only; nullptr when the name is
    // taken, raises orvn::Exception ("EFCreateError") on any other failure.
    static std::unique_ptr<THandleStream> CreateNew(const std::string& path);

    int64_t Read(void* buffer, int64_t count) override;
    int64_t ReadAt(int64_t position, void* buffer, int64_t count) override;
    int64_t Write(const void* buffer, int64_t count) override;
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;
    int64_t GetSize() override;
    // Cuts (or extends) the file to size and moves the position there.
    void Truncate(int64_t size = 0);
    // A plain file, not a folder, device or pipe.
    bool IsRegularFile() const;

    int Handle() const { return fd_; }
    const std::string& Path() const { return path_; }

private:
    int fd_;
    std::string path_;
    int64_t position_ = 0;
};

class TMemoryStream : public TStream {
public:
    TMemoryStream() = default;
    explicit TMemoryStream(ByteArray bytes) : data_(std::move(bytes)) {}
    explicit TMemoryStream(const std::string& bytes) : data_(bytes.begin(), bytes.end()) {}

    int64_t Read(void* buffer, int64_t count) override;
    int64_t ReadAt(int64_t position, void* buffer, int64_t count) override;
    int64_t Write(const void* buffer, int64_t count) override;
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;
    int64_t GetSize() override { return static_cast<int64_t>(data_.size()); }

    const ByteArray& Bytes() const { return data_; }
    void Clear()
    {
        data_.clear();
        position_ = 0;
    }

private:
    ByteArray data_;
    int64_t position_ = 0;
};

// The window [start, end) of an inner stream that it does not own. Each
// window keeps its own position and reads with ReadAt, so windows over one
// stream (nested or side by side) never disturb each other, and a read never
// goes past the window's end.
class TBrillFileStream : public TStream {
public:
    TBrillFileStream(TStream* inner, int64_t start, int64_t end);
    // Keeps the inner stream alive for as long as the window lives.
    TBrillFileStream(std::shared_ptr<TStream> inner, int64_t start, int64_t end);

    int64_t Read(void* buffer, int64_t count) override;
    int64_t ReadAt(int64_t position, void* buffer, int64_t count) override;
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;
    // end - start, except when both are 0: the inner stream's size.
    int64_t GetSize() override;

    int64_t Start() const { return start_; }
    int64_t End() const { return end_; }

private:
    int64_t start_;
    int64_t end_;
    TStream* inner_;
    std::shared_ptr<TStream> keep_;
    int64_t position_ = 0;
};

// Reads the whole stream from position 0.
ByteArray StreamToByteArray(TStream& stream);

} // namespace orvn
