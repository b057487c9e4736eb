// Tells about changes of the system's default printer. On Windows a thread
// waits on the current user's "Device" value (HKCU\Software\Microsoft\Windows
// NT\CurrentVersion\Windows) and hands each new name to the main thread; on
// Linux nothing reports such changes to the agent, so OnChange is never called.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace orvn {

// The printer name in a "Device" value ("name,driver,port"): the text before
// the first comma unless that comma comes first (then the whole text), with
// blanks and control characters trimmed from both ends.
std::string DefaultPrinterFromDevice(const std::string& device);

class TDefaultPrinterWatcher {
public:
    // Raises when the stop event cannot be created.
    TDefaultPrinterWatcher();
    // Terminate; an OnChange call handed to the main thread that has not run
    // yet is dropped.
    ~TDefaultPrinterWatcher();
    TDefaultPrinterWatcher(const TDefaultPrinterWatcher&) = delete;
    TDefaultPrinterWatcher& operator=(const TDefaultPrinterWatcher&) = delete;

    // Runs on the main thread with the new default printer's name. Set before Start.
    std::function<void(const std::string& printerName)> OnChange;

    void Start();
    // Stops the watch and waits for the thread; on the main thread the wait
    // keeps serving the calls that the thread hands over.
    void Terminate();

    struct TImpl;

private:
    std::shared_ptr<TImpl> impl_;
};

} // namespace orvn
