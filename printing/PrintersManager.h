// Refreshes the system's printer list on request and says when it is done.
#pragma once

#include <functional>
#include <mutex>

namespace orvn {

class TPrintersManager {
public:
    TPrintersManager();
    // Called after every refresh (on the thread that asked for it).
    std::function<void()> OnRefreshed;
    bool Refreshed() const;
    // CUPS keeps its own list current: a refresh only tells the listeners.
    void RefreshPrinters();

private:
    mutable std::mutex lock_;
    bool refreshed_ = false;
};

} // namespace orvn
