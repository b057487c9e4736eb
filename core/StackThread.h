// A thread with a chosen stack size (std::thread cannot size its stack).
#pragma once

#include <cstddef>
#include <functional>
#include <pthread.h>

namespace orvn {

constexpr size_t kThreadStack = 4u * 1024u * 1024u;

class StackThread {
public:
    StackThread() = default;
    StackThread(std::function<void()> body, size_t stackSize = kThreadStack);
    StackThread(StackThread&& other) noexcept;
    StackThread& operator=(StackThread&& other) noexcept;
    StackThread(const StackThread&) = delete;
    StackThread& operator=(const StackThread&) = delete;
    ~StackThread(); // joins when still joinable

    bool Joinable() const { return started_; }
    bool IsCurrent() const;
    void Join();
    void Detach();

private:
    pthread_t thread_{};
    bool started_ = false;
};

} // namespace orvn
