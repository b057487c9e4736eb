// Tells subscribed handlers about printer additions, changes and deletions,
// default-printer changes and refreshes of the printer list, by change masks.
// On Linux nothing is delivered; the subscriptions and "refresh" still work.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "printing/ExtendedInfoPrinter.h"

namespace orvn {

class TEventLog;
class TDefaultPrinterWatcher;
class TPrintersManager;

// Spooler printer-change flags.
constexpr uint32_t kPrinterChangeAdd = 1;
constexpr uint32_t kPrinterChangeSet = 2;
constexpr uint32_t kPrinterChangeDelete = 4;
constexpr uint32_t kPrinterChangeFailedConnection = 8;

// (changes, snapshot, last). The snapshot belongs to the watcher and is valid
// only during the call; last is always false.
using TPrinterChangeEvent = std::function<void(uint32_t changes, const TExtendedInfoPrinter& info, bool last)>;

class TPrintersWatcher {
public:
    explicit TPrintersWatcher(TEventLog* logger);
    ~TPrintersWatcher();
    TPrintersWatcher(const TPrintersWatcher&) = delete;
    TPrintersWatcher& operator=(const TPrintersWatcher&) = delete;

    void Start();

    // Adds handler to the list of mask; always true. With an owner, a delivery
    // keeps the owner alive for the call and skips it once the owner is gone.
    bool Subscribe(uint32_t mask, TPrinterChangeEvent handler);
    bool Subscribe(uint32_t mask, TPrinterChangeEvent handler, std::weak_ptr<void> owner);
    // Removes every handler of mask; waits for a delivery in progress on
    // another thread.
    void Unsubscribe(uint32_t mask);

    // Raises "Failed to refresh printers." without a manager.
    void RefreshPrinters();

    void OnDefaultPrinterUpdate(const std::string& printerName);
    void OnPrintersRefreshed();

protected:
    // Calls every handler whose mask shares a bit with changes, outside the lock.
    void Deliver(uint32_t changes, const TExtendedInfoPrinter& info);

private:
    struct THandler {
        TPrinterChangeEvent Event;
        std::weak_ptr<void> Owner;
        bool HasOwner = false;
    };

    TEventLog* logger_;
    std::mutex lock_;
    std::condition_variable delivered_;
    std::map<uint32_t, std::vector<THandler>> subscriptions_;
    int deliveries_ = 0;
    std::thread::id deliveringThread_;
    std::unique_ptr<TDefaultPrinterWatcher> defaultPrinterWatcher_;
    std::unique_ptr<TPrintersManager> manager_;
};

} // namespace orvn
