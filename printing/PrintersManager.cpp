/*
 * Keeps one listener behind a mutex and calls a copy of it after unlocking, so the listener may
 * itself call Refreshed or replace itself without a deadlock.
 */
#include "printing/PrintersManager.h"

namespace orvn {

TPrintersManager::TPrintersManager() : refreshed_(true) {}

void TPrintersManager::SetOnRefreshed(std::function<void()> event)
{
    std::lock_guard<std::mutex> guard(lock_);
    onRefreshed_ = std::move(event);
}

bool TPrintersManager::Refreshed() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return refreshed_;
}

void TPrintersManager::RefreshPrinters()
{
    std::function<void()> callback;
    {
        std::lock_guard<std::mutex> guard(lock_);
        refreshed_ = true;
        callback = onRefreshed_;
    }
    if (callback) {
        callback();
    }
}

} // namespace orvn
