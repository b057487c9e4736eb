// Answers "printers_list", "printers_complete_list", "refresh_printers" and the
// printer-change subscriptions (which this build does not deliver).
#pragma once

#include <memory>
#include <string>

#include "server/Subscriber.h"

namespace orvn {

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
    // The basic list without icons on this build (extendedAttributes is not used).
    TJSONObject GetInstalledPrintersInfoExtended(const std::string& printerName, int32_t iconSize,
                                                 const std::string& extendedAttributes);

private:
    void HandleClientMessage(TClientSender sender, TClientMessageEventType kind);
};

// Registers the handler class with the dispatcher; the program calls it at start-up.
void RegisterInfoPrintersHandler();

} // namespace orvn
