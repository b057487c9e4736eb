/*
 * Turns printer changes into calls to subscribers. A worker thread waits on the change source,
 * folds each notification into one record, refreshes the printer list where needed and delivers
 * the record to the entries whose mask shares a bit with the change flags. Default-printer changes
 * and list refreshes use the same delivery. Subscriptions are shared between threads under a lock,
 * but handlers run outside it; each entry lists the threads now inside its handler, so that
 * unsubscribing can wait for them. On destruction the source is stopped and the thread joined
 * before anything it uses is freed.
 */
#include "printing/PrintersWatcher.h"

#include <algorithm>

#include "core/EventLog.h"
#include "core/MainThread.h"
#include "printing/DefaultPrinterWatcher.h"
#include "printing/PrinterChangeSource.h"
#include "printing/PrintersManager.h"

namespace orvn {

namespace {

std::string OsErrorText(const TPrinterChangeSource::TError& error)
{
    return "In PrintersWatcher OS Error: " + std::to_string(static_cast<int32_t>(error.Code)) +
           ". Description: " + error.Text;
}

// The spooler gives start and until times as minutes after midnight (UTC):
// a time of day on the date-time's zero day.
TDateTime MinutesToTime(uint32_t minutes)
{
    // Values of a day or more wrap around: 1440 becomes 0:00 and 1530 becomes 1:30.
    minutes %= 24 * 60;
    return TDateTime{1899, 12, 30, static_cast<int>(minutes / 60), static_cast<int>(minutes % 60), 0, 0};
}

// A DEVMODE's signed 16-bit resolution in the unsigned 32-bit field (-1
// becomes 4294967295).
uint32_t Widened(int16_t value) { return static_cast<uint32_t>(static_cast<int32_t>(value)); }

// Compares the ownership and not the pointers, so it also works for an owner that is already gone,
// where lock() would give null for both.
bool SameOwner(const std::weak_ptr<void>& a, const std::weak_ptr<void>& b)
{
    return !a.owner_before(b) && !b.owner_before(a);
}

} // namespace

TPrintersWatcher::TPrintersWatcher(TEventLog* logger)
    : TPrintersWatcher(logger, CreatePrinterChangeSource(), std::make_unique<TDefaultPrinterWatcher>())
{
}

TPrintersWatcher::TPrintersWatcher(TEventLog* logger, std::unique_ptr<TPrinterChangeSource> source,
                                   std::unique_ptr<TDefaultPrinterWatcher> defaultPrinterWatcher)
    : logger_(logger),
      source_(std::move(source)),
      defaultPrinterWatcher_(std::move(defaultPrinterWatcher)),
      manager_(std::make_unique<TPrintersManager>())
{
    if (defaultPrinterWatcher_) {
        // The callback holds this object's address, so the default-printer watcher has to be gone
        // before the members it reaches.
        defaultPrinterWatcher_->OnChange = [this](const std::string& name) { OnDefaultPrinterUpdate(name); };
    }
    manager_->SetOnRefreshed([this] { OnPrintersRefreshed(); });
}

TPrintersWatcher::~TPrintersWatcher()
{
    // The flag is set before the source is stopped, so a thread woken by the stop already sees it.
    terminated_ = true;
    if (source_) {
        source_->Stop();
    }
    if (thread_.Joinable()) {
        // A delivery under way ends first; the thread may be handing work to
        // the main thread meanwhile.
        WaitServing([this] { return finished_.load(); });
        thread_.Join();
    }
    // This watcher goes first because its callback uses both the manager and the source. The
    // subscriptions are cleared last, when the sources of deliveries are gone.
    defaultPrinterWatcher_.reset();
    manager_.reset();
    source_.reset();
    std::lock_guard<std::mutex> guard(lock_);
    subscriptions_.clear();
}

void TPrintersWatcher::Start()
{
    // A second call does nothing. Without a source no thread is started, and so the
    // default-printer watch is not started either.
    if (!source_ || thread_.Joinable()) {
        return;
    }
    thread_ = StackThread([this] {
        Execute();
        // Set as the thread's last step: the destructor waits for it before joining.
        finished_ = true;
    });
}

void TPrintersWatcher::Execute()
{
    try {
        if (defaultPrinterWatcher_) {
            // Started before the print server is opened, so it runs even when the server cannot be
            // watched.
            defaultPrinterWatcher_->Start();
        }
        OpenPrintServer();
    } catch (const std::exception& e) {
        if (logger_) {
            logger_->Error(e.what());
        }
    }
}

void TPrintersWatcher::OpenPrintServer()
{
    TPrinterChangeSource::TError error;
    const bool server = source_->OpenServer(error);
    if (!server && logger_) {
        logger_->Error(OsErrorText(error));
    }
    if (!server || !source_->WatchServer(error)) {
        if (logger_) {
            logger_->Error(OsErrorText(error));
        }
        return; // the default-printer watch goes on alone
    }
    WatchLoop();
}

void TPrintersWatcher::WatchLoop()
{
    while (!terminated_) {
        TPrinterChangeSource::TError error;
        const TPrinterChangeSource::TWait wait = source_->Wait(error);
        if (wait == TPrinterChangeSource::TWait::Failed) {
            // A failed wait is not tried again; the exception leaves the loop and ends the watch
            // of the server.
            throw Exception("In PrintersWatcher OS Code: " + std::to_string(static_cast<int32_t>(error.Code)) +
                            ".\r\nDescription:" + error.Text);
        }
        // The flag is checked after the wait too, since a notification can be reported ahead of a
        // stop.
        if (terminated_ || wait == TPrinterChangeSource::TWait::Stopped) {
            break;
        }
        TPrinterNotification notification;
        // Nothing came with this signal, so it goes back to waiting.
        if (!source_->Fetch(false, notification)) {
            continue;
        }
        if (notification.Discarded) {
            // The spooler lost changes: ask for the whole state instead.
            TPrinterNotification refreshed;
            if (!source_->Fetch(true, refreshed)) {
                continue;
            }
            // The full state replaces the partial data as a whole, change flags included; the two
            // are not merged.
            notification = std::move(refreshed);
        }
        HandleNotification(notification);
    }
}

bool TPrintersWatcher::RemoteSession(const std::string& name) { return source_->IsRemoteSessionPrinter(name); }

// Collects the items into one record, refreshes the list if something relevant changed, then
// delivers the record. A field that comes twice keeps its last value.
void TPrintersWatcher::HandleNotification(const TPrinterNotification& notification)
{
    TExtendedInfoPrinter info;
    bool refresh = false;
    for (const TPrinterNotifyItem& item : notification.Items) {
        switch (item.Field) {
        case pnfPrinterName:
            info.Name.SetValue(item.Text);
            try {
                // Only a printer known to be local asks for a refresh. If the check raises, this
                // item asks for none, but its name stays in the record.
                if (!RemoteSession(item.Text)) {
                    refresh = true;
                }
            } catch (const std::exception& e) {
                if (logger_) {
                    logger_->Info("Printers Watcher: skipping refresh for `" + item.Text +
                                  "` (IsRedirectedPrinter failed: " + e.what() + ")");
                }
            }
            break;
        case pnfDriverName:
            info.DriverName.SetValue(item.Text);
            break;
        case pnfDevMode:
            if (!item.HasDevMode) {
                break;
            }
            info.HorizontalResolution.SetValue(Widened(item.PrintQuality));
            info.VerticalResolution.SetValue(Widened(item.YResolution));
            try {
                // Depends on the order of the items: the name is known only if it came earlier in
                // the same notification. Without a name the change is treated as one of a local
                // printer.
                if (!info.Name.HasValue || !RemoteSession(info.Name.Value)) {
                    refresh = true;
                }
            } catch (const std::exception& e) {
                if (logger_) {
                    logger_->Info(std::string("Printers Watcher: skipping DEVMODE refresh (IsRedirectedPrinter failed: ") +
                                  e.what() + ")");
                }
            }
            break;
        case pnfParameters:
            info.Parameters.SetValue(item.Text);
            break;
        case pnfAttributes:
            info.Attributes.SetValue(item.Number);
            break;
        case pnfStartTime:
            info.StartTime.SetValue(MinutesToTime(item.Number));
            break;
        case pnfUntilTime:
            info.UntilTime.SetValue(MinutesToTime(item.Number));
            break;
        case pnfCJobs:
            info.JobCountSinceLastReset.SetValue(item.Number);
            break;
        default:
            break;
        }
    }
    // An added or deleted printer changes the list itself, so it refreshes even when the name
    // check above did not ask for it.
    const bool comesOrGoes = (notification.Changes & (kPrinterChangeAdd | kPrinterChangeDelete)) != 0;
    if (comesOrGoes) {
        refresh = true;
    }
    // At most one refresh per notification; its delivery comes first.
    if (refresh && manager_) {
        // The manager calls back on this same thread, so subscribers get the "list refreshed"
        // message before the change itself.
        manager_->RefreshPrinters();
    }
    // Adding or deleting a redirected printer is not passed on, though the refresh above has
    // already been made. Without a name, or when the check raises, the change is delivered. Other
    // changes of redirected printers skip this check and are delivered too.
    if (comesOrGoes && info.Name.HasValue) {
        try {
            if (RemoteSession(info.Name.Value)) {
                if (logger_) {
                    logger_->Info("Printers Watcher: ignoring ADD/DELETE event for redirected printer: `" +
                                  info.Name.Value + "`");
                }
                return;
            }
        } catch (const std::exception& e) {
            if (logger_) {
                logger_->Error("Printers Watcher: error checking redirected printer `" + info.Name.Value +
                               "`: " + e.what() + ". Treating as non-redirected.");
            }
        }
    }
    NotifySubscribers(notification.Changes, info, false);
}

// Entries are grouped by their exact mask: masks 1 and 3 have separate lists, although a change
// with flag 1 reaches both. Within a list the order of subscribing is kept.
void TPrintersWatcher::AddEntry(TEntryPtr entry)
{
    std::lock_guard<std::mutex> guard(lock_);
    auto list = std::find_if(subscriptions_.begin(), subscriptions_.end(),
                             [&](const auto& item) { return item.first == entry->Mask; });
    if (list == subscriptions_.end()) {
        subscriptions_.emplace_back(entry->Mask, std::vector<TEntryPtr>{});
        list = std::prev(subscriptions_.end());
    }
    // Handlers whose owner went away without leaving are dropped here, so a
    // long-running agent does not collect them.
    std::erase_if(list->second,
                  [](const TEntryPtr& e) { return e->HasOwner && e->Owner.expired() && e->Calls.empty(); });
    // An entry still in a call is kept by the clean-up above, so that a later unsubscribe can find
    // it and wait for that call.
    list->second.push_back(std::move(entry));
}

// Without an owner the handler stays until its whole mask is unsubscribed, so whatever it refers
// to has to live that long.
bool TPrintersWatcher::Subscribe(uint32_t mask, TPrinterChangeEvent handler)
{
    auto entry = std::make_shared<TEntry>();
    entry->Mask = mask;
    entry->Event = std::move(handler);
    AddEntry(std::move(entry));
    return true;
}

bool TPrintersWatcher::Subscribe(uint32_t mask, TPrinterChangeEvent handler, std::weak_ptr<void> owner)
{
    auto entry = std::make_shared<TEntry>();
    entry->Mask = mask;
    entry->Event = std::move(handler);
    entry->Owner = std::move(owner);
    // Kept apart from the pointer, because an empty owner and an expired one look the same. It
    // also keeps handlers without an owner out of the removal by owner.
    entry->HasOwner = true;
    AddEntry(std::move(entry));
    return true;
}

// Takes the matching entries out of their lists, then waits for the calls into them to end. After
// it returns, no other thread is inside a removed handler. The caller must not hold a lock that
// such a handler needs, or the wait would not end.
template <typename Pred>
void TPrintersWatcher::RemoveWhere(Pred pred)
{
    std::unique_lock<std::mutex> guard(lock_);
    std::vector<TEntryPtr> removed;
    for (auto& item : subscriptions_) {
        auto& list = item.second;
        for (auto it = list.begin(); it != list.end();) {
            // A delivery may have copied this entry already without having called it yet; the flag
            // set here makes it skip the entry. The local list keeps the entry alive for the wait
            // below.
            if (pred(item.first, **it)) {
                (*it)->Removed = true;
                removed.push_back(std::move(*it));
                it = list.erase(it);
            } else {
                ++it;
            }
        }
    }
    // A delivery under way to a removed handler ends before the caller goes
    // on, unless it is the caller's own (a handler leaving from its delivery).
    const std::thread::id self = std::this_thread::get_id();
    // The wait releases the lock, which a delivery needs in order to record its end. The caller's
    // own thread id is passed over, since a handler that unsubscribes itself would otherwise wait
    // for its own return.
    delivered_.wait(guard, [&] {
        return std::all_of(removed.begin(), removed.end(), [&](const TEntryPtr& e) {
            return std::all_of(e->Calls.begin(), e->Calls.end(), [&](std::thread::id id) { return id == self; });
        });
    });
}

void TPrintersWatcher::Unsubscribe(uint32_t mask)
{
    // Matches the same mask and not shared bits: removing mask 1 leaves the handlers of mask 3.
    RemoveWhere([mask](uint32_t m, const TEntry&) { return m == mask; });
    std::lock_guard<std::mutex> guard(lock_);
    std::erase_if(subscriptions_, [mask](const auto& item) { return item.first == mask; });
}

void TPrintersWatcher::Unsubscribe(uint32_t mask, const std::weak_ptr<void>& owner)
{
    RemoveWhere([&](uint32_t m, const TEntry& e) { return m == mask && e.HasOwner && SameOwner(e.Owner, owner); });
}

void TPrintersWatcher::RefreshPrinters()
{
    if (!manager_) {
        throw Exception("Failed to refresh printers.");
    }
    manager_->RefreshPrinters();
}

void TPrintersWatcher::OnDefaultPrinterUpdate(const std::string& printerName)
{
    if (!source_) {
        return;
    }
    // The refresh comes first, so subscribers hear of the refreshed list before they are told
    // which printer is the default.
    if (manager_) {
        manager_->RefreshPrinters();
    }
    TExtendedInfoPrinter info;
    info.IsDefault.SetValue(true);
    info.Name.SetValue(printerName);
    NotifySubscribers(kPrinterChangeSet, info, false);
}

void TPrintersWatcher::OnPrintersRefreshed()
{
    if (!source_) {
        return;
    }
    TExtendedInfoPrinter info;
    // This marker in the parameters tells a subscriber that the list was refreshed and not that
    // one printer changed.
    info.Parameters.SetValue(kPrintersListRefreshed);
    NotifySubscribers(kPrinterChangeSet, info, false);
}

void TPrintersWatcher::NotifySubscribers(uint32_t changes, const TExtendedInfoPrinter& info, bool last)
{
    // Works on a copy of the matching entries, so a handler may subscribe or unsubscribe during
    // the delivery without upsetting the loop. A handler added meanwhile gets its first call with
    // the next change.
    std::vector<TEntryPtr> handlers;
    {
        std::lock_guard<std::mutex> guard(lock_);
        for (const auto& [mask, list] : subscriptions_) {
            // One shared bit is enough: mask 6 matches changes 2, while mask 4 does not.
            if (mask & changes) {
                for (const TEntryPtr& entry : list) {
                    if (entry->Event) {
                        handlers.push_back(entry);
                    }
                }
            }
        }
    }
    const std::thread::id self = std::this_thread::get_id();
    for (const TEntryPtr& entry : handlers) {
        // Declared first so that a subscriber freed with the last reference
        // goes away after the lock below is released.
        std::shared_ptr<void> keep;
        {
            std::lock_guard<std::mutex> guard(lock_);
            // Checked again for each entry, since an earlier handler or another thread may have
            // removed it after the copy was made. The owner, if there is one, is held for the
            // length of the call.
            if (entry->Removed || (entry->HasOwner && !(keep = entry->Owner.lock()))) {
                continue;
            }
            // Recorded under the same lock as the check above, so a removal either is seen by this
            // delivery or sees this call and waits for it.
            entry->Calls.push_back(self);
        }
        try {
            // An exception from one handler is logged and the next one still gets the change.
            entry->Event(changes, info, last);
        } catch (const std::exception& e) {
            if (logger_) {
                logger_->Error(std::string("Printers watcher: a printer update failed: ") + e.what());
            }
        }
        {
            std::lock_guard<std::mutex> guard(lock_);
            // Removes one record and not all of this thread's: a handler that asks for a refresh
            // is delivered to again inside its own call, and its id is then listed twice.
            entry->Calls.erase(std::find(entry->Calls.begin(), entry->Calls.end(), self));
        }
        // Wakes the removals waiting for this call; each checks its own entries again.
        delivered_.notify_all();
    }
}

} // namespace orvn
