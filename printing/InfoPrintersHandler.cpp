#include "printing/InfoPrintersHandler.h"

#include <limits>

#include "core/JSONKeys.h"
#include "printing/BrillPrinters.h"
#include "printing/OSPrinters.h"
#include "printing/PrintersWatcher.h"

namespace orvn {

namespace {

TJSONObject ArrayOf(const TStrings& names)
{
    TJSONObject array = TJSONObject::array();
    for (const std::string& name : names) {
        array.push_back(name);
    }
    return array;
}

} // namespace

TInfoPrintersHandler::TInfoPrintersHandler(std::shared_ptr<SubscriberManager> manager, TJobType jobType,
                                           const std::string& id, std::unique_ptr<TJSONObject> data)
    : TSubscriber(std::move(manager), jobType, id, std::move(data))
{
}

TInfoPrintersHandler::~TInfoPrintersHandler()
{
    const auto watcher = Parts.Get<TPrintersWatcher>();
    if (subscribedMask_ != 0 && watcher)
        watcher->Unsubscribe(subscribedMask_, subscriber_);
}

TJSONObject TInfoPrintersHandler::GetPrinters(bool localsOnly)
{
    std::unique_ptr<TPrinter> printer = CreatePlatformPrinter();
    // Has to be set before Printers() is called, so that the listing can take it into account.
    printer->LocalsOnly = localsOnly;
    return ArrayOf(printer->Printers());
}

void TInfoPrintersHandler::Process()
{
    TJSONObject reply = TJSONObject::object();
    bool finish = true;
    const TJSONObject* data = RequestData.get();
    try {
        switch (JobType) {
        case jtPrintersList:
            reply["result"] = GetPrinters(JSONBooleanKey(data, "locals_only", false));
            break;
        case jtPrintersCompleteList: {
            int32_t level = JSONInteger32Key(data, "detail_level", 0);
            if (level > 1) {
                level = 0;
            }
            std::string printerName = JSONTextKey(data, "printer_name");
            int32_t icon = JSONInteger32Key(data, "printer_icon", 0);
            if (level == 1) {
                reply["result"] = GetInstalledPrintersInfoExtended(printerName, icon, JSONTextKey(data, "extended_attributes"));
            } else {
                reply["result"] = GetInstalledPrintersInfoBasic(printerName, icon);
            }
            break;
        }
        case jtOnPrinterCreation:
        case jtOnPrinterModification:
        case jtOnPrinterDeletion:
            finish = false;
            OnClientMessage = [this](TClientSender sender, TClientMessageEventType kind) {
                HandleClientMessage(std::move(sender), kind);
            };
            reply["result"] = SubscribeToPrinterChanges();
            break;
        case jtRefreshPrinters:
            if (const auto watcher = Parts.Get<TPrintersWatcher>())
                watcher->RefreshPrinters();
            else
                throw Exception("Failed to refresh printers.");
            reply["result"] = "OK";
            break;
        default:
            return;
        }
    } catch (const std::exception& e) {
        Error(e.what(), tgClient, true);
        return;
    }
    MessageClient(&reply, finish);
}

void TInfoPrintersHandler::OnPrinterUpdate(uint32_t changes, const TExtendedInfoPrinter& info, bool)
{
    TJSONObject event = TJSONObject::object();
    event["event"] = changes;
    event["update"] = info.ToJSON();
    // False keeps the subscription open, so one request can receive many events.
    MessageClient(&event, false);
}

void TInfoPrintersHandler::HandleClientMessage(TClientSender sender, TClientMessageEventType kind)
{
    if (kind != cmJSON) {
        return;
    }
    // get_if gives null when sender holds another alternative, and the held pointer may itself be
    // null; both are checked before the JSON is read.
    auto* json = std::get_if<std::unique_ptr<TJSONObject>>(&sender);
    if (!json || !*json) {
        return;
    }
    bool close = false;
    try {
        close = JSONBooleanKey(json->get(), "close", false);
    } catch (const std::exception&) {
        // A malformed follow-up changes nothing.
    }
    // A message without "close", or with it false, leaves the subscription running.
    if (close) {
        Finish();
    }
}

void RegisterInfoPrintersHandler()
{
    RegisterTextHandlerClass<TInfoPrintersHandler>(THandlerClass::InfoPrinters);
}

} // namespace orvn
