// Page bitmaps in memory the agent and its decoder worker share: two slots
// in one sealed memory file the agent makes and passes to the worker. The
// worker draws a page straight into the slot the agent names; the agent's
// bitmap is that slot until it is freed. No copy, and after the first pages
// no new memory to fault in. Where this does not exist (Windows) the pixels
// go over the channel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

namespace orvn {

class TSharedPages {
public:
    // The largest page a slot holds: a PDF page at its pixel cap, 32 bits.
    static constexpr size_t kSlotBytes = size_t{256} << 20;
    static constexpr int kSlots = 2;

    // The agent's: a new file, sealed at its size; nullptr where there is none.
    static std::shared_ptr<TSharedPages> Create();
    // The worker's: the file of descriptor fd (taken over); nullptr when it
    // is not one of these.
    static std::shared_ptr<TSharedPages> Map(int fd);
    ~TSharedPages();
    TSharedPages(const TSharedPages&) = delete;
    TSharedPages& operator=(const TSharedPages&) = delete;

    int Descriptor() const { return fd_; }
    uint8_t* Slot(int index) const { return base_ + static_cast<size_t>(index) * kSlotBytes; }

    // A free slot taken, or -1; Free gives it back.
    int Take();
    void Free(int index);

private:
    TSharedPages(int fd, uint8_t* base) : fd_(fd), base_(base) {}
    int fd_;
    uint8_t* base_;
    std::mutex mutex_;
    bool taken_[kSlots] = {};
};

} // namespace orvn
