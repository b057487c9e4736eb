// The printer-information entries of the CUPS build.
#include "printing/InfoPrintersHandler.h"

#include "printing/BrillPrinters.h"
#include "printing/BrillUtilsPrinting.h"
#include "printing/OSPrinters.h"

namespace orvn {

namespace {

// Adds one key of an entry; a key that cannot be computed is left out.
template <typename F>
void AddKey(TJSONObject& entry, const char* key, F&& compute)
{
    try {
        // The right side of an assignment is evaluated first (C++17), so when compute raises,
        // entry[key] has not yet created an empty member.
        entry[key] = compute();
    } catch (const std::exception&) {
        // This key is left out; the entry goes on.
    }
}

} // namespace

// One printer object is reused and reselected for each name. A failed selection, a failed list or
// a failed AddKey costs only that part of the answer; an exception anywhere else in the loop ends
// the whole call through the outer catch.
TJSONObject TInfoPrintersHandler::GetInstalledPrintersInfoBasic(const std::string& printerName, int32_t iconSize)
{
    TJSONObject result = TJSONObject::array();
    try {
        std::unique_ptr<TPrinter> printer = CreatePlatformPrinter();
        printer->SetPrinterIndex(-1);
        // Selecting "the default" falls back on the first queue when CUPS has
        // no default destination; only a real default is reported as one.
        const std::string defaultName = printer->DefaultPrinterName();
        // A given name is used without looking it up in the list, so one that cannot be selected
        // yields an error entry, not an empty array.
        const TStrings names = printerName.empty() ? printer->Printers() : TStrings{printerName};
        for (const std::string& name : names) {
            try {
                printer->SetPrinter(name);
            } catch (const std::exception& e) {
                // This entry has just "name" and "error", so readers must not expect the other
                // keys. The loop then goes on with the next queue.
                TJSONObject failed = TJSONObject::object();
                failed["name"] = name;
                failed["error"] = e.what();
                result.push_back(std::move(failed));
                continue;
            }
            TJSONObject entry = TJSONObject::object();
            entry["name"] = printer->PrinterName();
            // Lists are given as far as they could be read.
            TJSONObject trays = TJSONObject::array();
            TJSONObject papers = TJSONObject::array();
            // Trays and papers have separate try blocks, so failing to read one does not lose the
            // other. Unlike the AddKey values, both keys stay in the entry, as empty arrays if
            // nothing was read.
            try {
                for (const std::string& tray : printer->Bins()) {
                    trays.push_back(tray);
                }
            } catch (const std::exception&) {
            }
            try {
                for (const std::string& paper : printer->PaperSize().SupportedPapers()) {
                    papers.push_back(paper);
                }
            } catch (const std::exception&) {
            }
            AddKey(entry, "default", [&] { return printer->PrinterName() == defaultName; });
            AddKey(entry, "XDPI", [&] { return printer->GetXDPI(); });
            AddKey(entry, "YDPI", [&] { return printer->GetYDPI(); });
            AddKey(entry, "isLocal", [&] { return printer->GetPrinterType() == ptLocal; });
            // The exact opposite of "isLocal": every type other than ptLocal counts as network.
            AddKey(entry, "isNetwork", [&] { return printer->GetPrinterType() != ptLocal; });
            // Derived from the queue state: anything but stopped counts as connected, which says
            // nothing about the device itself.
            AddKey(entry, "connected", [&] { return printer->DoGetPrinterState() != psStopped; });
            // A constant here; no query is made for it.
            AddKey(entry, "BIDIEnabled", [&] { return false; });
            entry["trays"] = std::move(trays);
            entry["papers"] = std::move(papers);
            AddKey(entry, "isShared", [&] { return printer->GetShared(); });
            AddKey(entry, "port", [&] { return printer->GetPort(); });
            AddKey(entry, "duplex", [&] { return printer->GetCanDuplex(); });
            AddKey(entry, "customPaperSupport", [&] { return PrinterSupportsCustomPaper(*printer) > 0; });
            TJSONObject media = TJSONObject::array();
            try {
                for (const std::string& type : printer->MediaTypes()) {
                    media.push_back(type);
                }
            } catch (const std::exception&) {
            }
            entry["mediaTypes"] = std::move(media);
            AddKey(entry, "manufacturer", [&] { return printer->GetManufacturer(); });
            // The icon is fetched only if a path was found, and the key is added only for a
            // non-empty result, so a missing icon shows as an absent key.
            if (iconSize > 0) {
                std::string path = PrinterIconPath(*printer);
                std::string icon = path.empty() ? std::string() : GetPrinterIcon(path, iconSize);
                if (!icon.empty()) {
                    entry["icon"] = icon;
                }
            }
            result.push_back(std::move(entry));
        }
    } catch (const std::exception& e) {
        // Replaces the original exception with one that carries its text, which Process passes on
        // to the client.
        throw Exception(std::string("Could not get the printers info. Error: ") + e.what());
    }
    return result;
}

TJSONObject TInfoPrintersHandler::GetInstalledPrintersInfoExtended(const std::string& printerName, int32_t,
                                                                   const std::string&)
{
    // The size 0 makes the iconSize check false, so no icon is looked up, and the requested
    // attribute names filter nothing.
    return GetInstalledPrintersInfoBasic(printerName, 0);
}

// CUPS sends no printer changes: the subscription stays open and says so.
std::string TInfoPrintersHandler::SubscribeToPrinterChanges()
{
    // Returning a text instead of raising makes Process send it as a normal result with finish
    // false. Creation gets the short text, modification and deletion the longer one. No event
    // source is attached here, so the subscription just waits for the client's "close".
    return JobType == jtOnPrinterCreation ? "Not implemented" : "Not implemented for UNIX systems";
}

} // namespace orvn
