/*
 * Runs a callable on a pthread whose stack size is set through a thread attribute. The callable
 * reaches the new thread as a heap copy, which Trampoline takes over and frees. A set started_
 * means this object still owes the thread a join or a detach, so a move hands the flag over and
 * Join and Detach clear it.
 */
#include "core/StackThread.h"

#include <cstring>
#include <memory>
#include <system_error>

namespace orvn {

namespace {
void* Trampoline(void* arg)
{
    std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
    (*body)();
    return nullptr;
}
} // namespace

StackThread::StackThread(std::function<void()> body, size_t stackSize)
{
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, stackSize);
    auto* arg = new std::function<void()>(std::move(body));
    int rc = pthread_create(&thread_, &attr, Trampoline, arg);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        // No thread was started to take the copy over, so it is freed here.
        delete arg;
        throw std::system_error(rc, std::generic_category(), "pthread_create");
    }
    started_ = true;
}

StackThread::StackThread(StackThread&& other) noexcept : thread_(other.thread_), started_(other.started_)
{
    other.started_ = false;
}

StackThread& StackThread::operator=(StackThread&& other) noexcept
{
    if (this != &other) {
        // Overwriting the handle would lose the old thread, so this waits for it first.
        if (started_)
            Join();
        thread_ = other.thread_;
        started_ = other.started_;
        other.started_ = false;
    }
    return *this;
}

StackThread::~StackThread()
{
    if (started_)
        Join();
}

bool StackThread::IsCurrent() const { return started_ && pthread_equal(thread_, pthread_self()); }

void StackThread::Join()
{
    if (!started_)
        return;
    if (pthread_equal(thread_, pthread_self())) {
        // A thread cannot join itself; let it go.
        pthread_detach(thread_);
    } else {
        pthread_join(thread_, nullptr);
    }
    started_ = false;
}

void StackThread::Detach()
{
    if (!started_)
        return;
    pthread_detach(thread_);
    started_ = false;
}

} // namespace orvn
