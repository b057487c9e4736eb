#include "printing/PrintersManager.h"

namespace orvn {

TPrintersManager::TPrintersManager() : refreshed_(true) {}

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
        callback = OnRefreshed;
    }
    if (callback) {
        callback();
    }
}

} // namespace orvn
