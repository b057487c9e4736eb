// Answers "printers_list", "printers_complete_list", "refresh_printers" and the
// printer-change subscriptions (delivered by the Windows printers watcher).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "server/Subscriber.h"

namespace orvn {

struct TExtendedInfoPrinter;

class TInfoPrintersHandler : public TSubscriber {
public:
    TInfoPrintersHandler(std::shared_ptr<SubscriberManager> manager, TJobType jobType, const std::string& id,
                         std::unique_ptr<TJSONObject> data);

    void Process() override;

    // The printer names, the default printer first (localsOnly is not used by CUPS).
    TJSONObject GetPrinters(bool localsOnly);
    // One entry per printer (or only printerName when given); an icon when
    // iconSize is above 0 and one is found.
    TJSONObject GetInstalledPrintersInfoBasic(const std::string& printerName, int32_t iconSize);
    // Windows: the Win32_Printer details of each printer (extendedAttributes,
    // comma-separated, names the properties; all of them when empty). CUPS:
    // the basic list without icons.
    TJSONObject GetInstalledPrintersInfoExtended(const std::string& printerName, int32_t iconSize,
                                                 const std::string& extendedAttributes);

    // Sends {"event": changes, "update": snapshot} to the page; runs on the
    // watcher's thread (last is not used).
    void OnPrinterUpdate(uint32_t changes, const TExtendedInfoPrinter& info, bool last);

private:
    // The "result" of an accepted printer-change subscription; raises when
    // the subscription is refused.
    std::string SubscribeToPrinterChanges();
    void HandleClientMessage(TClientSender sender, TClientMessageEventType kind);
};

// Registers the handler class with the dispatcher; the program calls it at start-up.
void RegisterInfoPrintersHandler();

} // namespace orvn
