// Refreshes the system's printer list on request and says when it is done.
#pragma once

#include <functional>
#include <mutex>

namespace orvn {

class TPrintersManager {
public:
    TPrintersManager();
    // Called after every refresh, on the thread that asked for it.
    void SetOnRefreshed(std::function<void()> event);
    bool Refreshed() const;
    // The spoolers keep their own lists current: a refresh only tells the
    // listener, outside the lock.
    void RefreshPrinters();

private:
    mutable std::mutex lock_;
    bool refreshed_ = false;
    std::function<void()> onRefreshed_;
};

} // namespace orvn
