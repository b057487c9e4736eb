#include "scanning/ScanQueries.h"

#include "scanning/Camera.h"
#include "scanning/ScannersWatcher.h"
#include "server/MiscHandler.h"

namespace orvn {

void RegisterScanQueries()
{
    RegisterQuery(jtScannerList, [](const TSharedParts& parts, const TJSONObject&) {
        const auto watcher = parts.Get<TScannersWatcher>();
        return NamesArray(watcher ? watcher->GetScanners() : std::vector<std::string>{});
    });
    RegisterQuery(jtScannersCompleteList, [](const TSharedParts& parts, const TJSONObject& data) {
        const auto watcher = parts.Get<TScannersWatcher>();
        if (!watcher)
            throw Exception("The scanners are not available.");
        const auto name = data.find("scanner_name");
        return std::optional<TJSONObject>(
            watcher->GetScannersInfo(name != data.end() && name->is_string() ? name->get<std::string>() : std::string()));
    });
    // Cameras are a Windows feature of the agent: elsewhere the list is empty.
    RegisterQuery(jtVideoInputList,
                  [](const TSharedParts&, const TJSONObject&) { return NamesArray(ListVideoInputDevices()); });
}

} // namespace orvn
