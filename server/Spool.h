// The private file the binary messages of one connection are written to,
// one message at a time. Internal to the server.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "core/BrillFileStream.h"

namespace orvn {

// One message in the spool as its handlers read it: its own bytes only, and
// nothing once it is closed (after its hand-off), so that a view kept past
// its message never reads the next one's bytes.
class TSpoolView final : public TStream {
public:
    TSpoolView(std::shared_ptr<THandleStream> file, int64_t length) : window_(std::move(file), 0, length) {}

    int64_t Read(void* buffer, int64_t count) override;
    int64_t ReadAt(int64_t position, void* buffer, int64_t count) override;
    int64_t Seek(int64_t offset, TSeekOrigin origin) override { return window_.Seek(offset, origin); }
    int64_t GetSize() override { return closed_ ? 0 : window_.GetSize(); }

    void Close() { closed_ = true; }

private:
    TBrillFileStream window_;
    std::atomic<bool> closed_{false};
};

// Messages are written over the last one in place: emptying the file for
// each would have the system free its pages and then find, zero and map
// fresh ones for every megabyte of the next message. The file stays as
// large as the largest message up to kKeptBytes (what lies past the current
// message is never shown), is cut back to that after a larger one, and is
// removed with the spool.
class TSpool {
public:
    static constexpr int64_t kKeptBytes = 512ll * 1024 * 1024;

    TSpool() = default;
    TSpool(const TSpool&) = delete;
    TSpool& operator=(const TSpool&) = delete;
    ~TSpool() { Release(); }

    // Starts a message; the file is made (exclusively, for its owner alone)
    // on the first. Raises when it cannot be.
    void Begin();
    void Write(const void* data, size_t size);
    // The message written since Begin; nullptr when it is empty.
    std::shared_ptr<TSpoolView> Finish();
    // After the message was handled: a file grown past kKeptBytes is cut back.
    void Trim();
    // Closes and removes the file.
    void Release();

private:
    std::shared_ptr<THandleStream> file_;
    std::string path_;
    int64_t length_ = 0;
};

} // namespace orvn
