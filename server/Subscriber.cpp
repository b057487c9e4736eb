#include "server/Subscriber.h"

#include "core/BrillResources.h"
#include "core/MainThread.h"

namespace orvn {

TSubscriber::TSubscriber(std::shared_ptr<SubscriberManager> manager, TJobType jobType, std::string id,
                         std::unique_ptr<TStream> window)
    : Parts(manager ? manager->Parts : TSharedParts{}), Manager(std::move(manager)), Id(std::move(id)),
      RequestStream(std::move(window)), JobType(jobType)
{
}

TSubscriber::TSubscriber(std::shared_ptr<SubscriberManager> manager, TJobType jobType, std::string id,
                         std::unique_ptr<TJSONObject> data)
    : Parts(manager ? manager->Parts : TSharedParts{}), Manager(std::move(manager)), Id(std::move(id)),
      RequestData(std::move(data)), JobType(jobType)
{
}

TSubscriber::~TSubscriber() = default;

void TSubscriber::Finish()
{
    std::lock_guard<std::recursive_mutex> guard(stateLock_);
    if (finished_.exchange(true))
        return;
    // Takes the manager's Lock while stateLock_ is held. Code holding that Lock must therefore not
    // call a handler's reply methods, or two threads could wait for each other.
    if (Manager)
        Manager->Unsubscribe(Id);
}

TModalResult TSubscriber::MessageDesktop(const std::string& message, TMsgDlgType type, TMsgDlgButtons buttons)
{
    TModalResult result = mrNone;
    // The lambda writes to result by reference, which works because Invoke returns only after it
    // has run. stateLock_ is not held, so an open box does not block replies from other threads.
    GetMainThread().Invoke(
        [&] { result = GetDesktop().MessageBox(ORVNPRODUCTNAME, message, type, buttons); });
    return result;
}

void TSubscriber::MessageClient(const TJSONObject* json, bool finish)
{
    if (json) {
        std::lock_guard<std::recursive_mutex> guard(stateLock_);
        if (!finished_ && Manager)
            Manager->SendMessage(Id, json);
    }
    if (finish)
        Finish();
}

void TSubscriber::MessageClientText(const std::string& dataJson, bool finish)
{
    {
        std::lock_guard<std::recursive_mutex> guard(stateLock_);
        if (!finished_ && Manager)
            Manager->SendMessageText(Id, dataJson);
    }
    if (finish)
        Finish();
}

void TSubscriber::MessageClient(const ByteArray& bytes, bool finish)
{
    if (!bytes.empty()) {
        std::lock_guard<std::recursive_mutex> guard(stateLock_);
        if (!finished_ && Manager)
            Manager->SendMessage(Id, bytes);
    }
    if (finish)
        Finish();
}

void TSubscriber::Error(const std::string& message, TMsgTarget target, bool finish)
{
    if (target == tgClient || target == tgJob) {
        std::lock_guard<std::recursive_mutex> guard(stateLock_);
        if (!finished_ && Manager)
            Manager->Error(Id, message, finish);
    }
    // Runs for tgNone too: the error is then silent, but the request still ends.
    if (finish)
        Finish();
}

void TSubscriber::MessageFromClient(TClientSender sender, TClientMessageEventType kind)
{
    // Without a receiver the sender dies with this call: nothing is answered.
    if (finished_ || !OnClientMessage)
        return;
    OnClientMessage(std::move(sender), kind);
}

std::string TSubscriber::DecryptFilePassword(const std::string& encrypted)
{
    return Manager ? Manager->DecryptFilePassword(encrypted) : std::string();
}

} // namespace orvn
