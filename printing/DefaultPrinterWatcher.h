// Tells about changes of the system's default printer. On Linux nothing
// reports such changes to the agent, so it never calls OnChange.
#pragma once

#include <functional>
#include <string>

namespace orvn {

class TDefaultPrinterWatcher {
public:
    TDefaultPrinterWatcher() = default;
    std::function<void(const std::string& printerName)> OnChange;
    void Start() {}
};

} // namespace orvn
