#include "printing/PrintersWatcher.h"

#include "core/EventLog.h"
#include "printing/DefaultPrinterWatcher.h"
#include "printing/PrintersManager.h"

namespace orvn {

TPrintersWatcher::TPrintersWatcher(TEventLog* logger)
    : logger_(logger),
      defaultPrinterWatcher_(std::make_unique<TDefaultPrinterWatcher>()),
      manager_(std::make_unique<TPrintersManager>())
{
    defaultPrinterWatcher_->OnChange = [this](const std::string& name) { OnDefaultPrinterUpdate(name); };
    manager_->OnRefreshed = [this] { OnPrintersRefreshed(); };
}

TPrintersWatcher::~TPrintersWatcher()
{
    std::lock_guard<std::mutex> guard(lock_);
    subscriptions_.clear();
}

// Nothing on Linux tells about printer changes, so there is no thread to run.
void TPrintersWatcher::Start() {}

bool TPrintersWatcher::Subscribe(uint32_t mask, TPrinterChangeEvent handler)
{
    std::lock_guard<std::mutex> guard(lock_);
    subscriptions_[mask].push_back(THandler{std::move(handler), {}, false});
    return true;
}

bool TPrintersWatcher::Subscribe(uint32_t mask, TPrinterChangeEvent handler, std::weak_ptr<void> owner)
{
    std::lock_guard<std::mutex> guard(lock_);
    subscriptions_[mask].push_back(THandler{std::move(handler), std::move(owner), true});
    return true;
}

void TPrintersWatcher::Unsubscribe(uint32_t mask)
{
    std::unique_lock<std::mutex> guard(lock_);
    subscriptions_.erase(mask);
    if (deliveries_ > 0 && deliveringThread_ == std::this_thread::get_id()) {
        return; // from inside a delivery
    }
    delivered_.wait(guard, [this] { return deliveries_ == 0; });
}

void TPrintersWatcher::RefreshPrinters()
{
    if (!manager_) {
        throw Exception("Failed to refresh printers.");
    }
    manager_->RefreshPrinters();
}

void TPrintersWatcher::OnDefaultPrinterUpdate(const std::string&) {}

void TPrintersWatcher::OnPrintersRefreshed() {}

void TPrintersWatcher::Deliver(uint32_t changes, const TExtendedInfoPrinter& info)
{
    std::vector<THandler> handlers;
    {
        std::lock_guard<std::mutex> guard(lock_);
        for (const auto& [mask, list] : subscriptions_) {
            if (mask & changes) {
                handlers.insert(handlers.end(), list.begin(), list.end());
            }
        }
        ++deliveries_;
        deliveringThread_ = std::this_thread::get_id();
    }
    for (const THandler& handler : handlers) {
        std::shared_ptr<void> keep;
        if (handler.HasOwner && !(keep = handler.Owner.lock())) {
            continue;
        }
        try {
            handler.Event(changes, info, false);
        } catch (const std::exception& e) {
            if (logger_) {
                logger_->Error(std::string("Printers watcher: a printer update failed: ") + e.what());
            }
        }
    }
    {
        std::lock_guard<std::mutex> guard(lock_);
        --deliveries_;
    }
    delivered_.notify_all();
}

} // namespace orvn
