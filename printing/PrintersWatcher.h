// Tells subscribed handlers about printer additions, changes and deletions,
// default-printer changes and refreshes of the printer list, by change masks.
// Where the platform reports printer changes (the Windows spooler) a thread
// turns each one into a snapshot; on Linux nothing is delivered, the
// subscriptions and "refresh" still work.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/Nullable.h"
#include "core/StackThread.h"
#include "printing/ExtendedInfoPrinter.h"

namespace orvn {

class TEventLog;
class TDefaultPrinterWatcher;
class TPrintersManager;
class TPrinterChangeSource;
struct TPrinterNotification;

// Spooler printer-change flags.
constexpr uint32_t kPrinterChangeAdd = 1;
constexpr uint32_t kPrinterChangeSet = 2;
constexpr uint32_t kPrinterChangeDelete = 4;
constexpr uint32_t kPrinterChangeFailedConnection = 8;

// The snapshot's Parameters after a refresh of the printer list.
inline constexpr const char* kPrintersListRefreshed = "Printers_List_Refreshed";

// (changes, snapshot, last). The snapshot belongs to the watcher and is valid
// only during the call; last is always false.
using TPrinterChangeEvent = std::function<void(uint32_t changes, const TExtendedInfoPrinter& info, bool last)>;

class TPrintersWatcher {
public:
    // The platform's source of printer changes (none on Linux).
    explicit TPrintersWatcher(TEventLog* logger);
    // Changes come from source; null means the platform reports none, and
    // then refreshes and default-printer changes deliver nothing either.
    TPrintersWatcher(TEventLog* logger, std::unique_ptr<TPrinterChangeSource> source,
                     std::unique_ptr<TDefaultPrinterWatcher> defaultPrinterWatcher);
    // Stops the thread and waits for it; the remaining handlers are not called.
    ~TPrintersWatcher();
    TPrintersWatcher(const TPrintersWatcher&) = delete;
    TPrintersWatcher& operator=(const TPrintersWatcher&) = delete;

    // Starts the thread that watches the default printer and the print server.
    void Start();

    // Adds handler to the list of mask; always true. With an owner, a delivery
    // keeps the owner alive for the call and skips it once the owner is gone.
    bool Subscribe(uint32_t mask, TPrinterChangeEvent handler);
    bool Subscribe(uint32_t mask, TPrinterChangeEvent handler, std::weak_ptr<void> owner);
    // Removes every handler of mask; waits for a delivery to them in progress
    // on another thread.
    void Unsubscribe(uint32_t mask);
    // Removes only the handlers of mask that owner subscribed (owner may
    // already be expired: a subscriber calls this from its destructor). After
    // it returns they are not called again; it waits for a delivery to them
    // in progress on another thread.
    void Unsubscribe(uint32_t mask, const std::weak_ptr<void>& owner);

    // Raises "Failed to refresh printers." without a manager; the refresh
    // delivery runs on the calling thread.
    void RefreshPrinters();

    // A new default printer (on the main thread): a refresh delivery, then
    // changes 2 with IsDefault and Name.
    void OnDefaultPrinterUpdate(const std::string& printerName);
    // changes 2 with Parameters "Printers_List_Refreshed".
    void OnPrintersRefreshed();

    // Calls every handler whose mask shares a bit with changes, outside the
    // lock, on the calling thread.
    void NotifySubscribers(uint32_t changes, const TExtendedInfoPrinter& info, bool last);

    // One notification fetched from the source, as the thread handles it:
    // the snapshot, the refresh it asks for, its delivery.
    void HandleNotification(const TPrinterNotification& notification);

private:
    struct TEntry {
        uint32_t Mask = 0;
        TPrinterChangeEvent Event;
        std::weak_ptr<void> Owner;
        bool HasOwner = false;
        bool Removed = false;
        // Threads delivering to this handler now (one element per call).
        std::vector<std::thread::id> Calls;
    };
    using TEntryPtr = std::shared_ptr<TEntry>;

    void AddEntry(TEntryPtr entry);
    template <typename Pred>
    void RemoveWhere(Pred pred);
    void Execute();
    void OpenPrintServer();
    void WatchLoop();
    bool RemoteSession(const std::string& name);

    TEventLog* logger_;
    std::mutex lock_;
    std::condition_variable delivered_;
    // In the order the masks were first subscribed, each mask's handlers in
    // the order they came.
    std::vector<std::pair<uint32_t, std::vector<TEntryPtr>>> subscriptions_;
    std::unique_ptr<TPrinterChangeSource> source_;
    std::unique_ptr<TDefaultPrinterWatcher> defaultPrinterWatcher_;
    std::unique_ptr<TPrintersManager> manager_;
    std::atomic<bool> terminated_{false};
    std::atomic<bool> finished_{false};
    StackThread thread_;
};

} // namespace orvn
