// The printer-information bodies of the spooler build: the 21-key entries,
// the Win32_Printer details through WMI and the printer-change subscriptions
// of the printers watcher.
#include "printing/InfoPrintersHandler.h"

#include <algorithm>
#include <functional>

#include "core/WmiQuery.h"
#include "printing/BrillUtilsPrinting.h"
#include "printing/BrillUtilsPrinting_win.h"
#include "printing/ExtendedInfoPrinter.h"
#include "printing/PrintersWatcher.h"
#include "printing/WinPrinter.h"

namespace orvn {

namespace {

TJSONObject ArrayOf(const TStrings& names)
{
    TJSONObject array = TJSONObject::array();
    for (const std::string& name : names)
        array.push_back(name);
    return array;
}

// A list read as far as it goes: names read before an error stay.
void ReadList(TStrings& into, const std::function<TStrings()>& read)
{
    try {
        into = read();
    } catch (const std::exception&) {
        // The list keeps what was read.
    }
}

std::string JoinNames(const TStrings& names)
{
    std::string text;
    for (const std::string& name : names) {
        if (!text.empty())
            text += ",";
        text += name;
    }
    return text;
}

// Every key of an entry after "name", empty: the entry of a printer that
// cannot be selected has the same keys in the same order.
void AddEmptyKeys(TJSONObject& entry, bool withIcon)
{
    entry["default"] = false;
    entry["XDPI"] = 0;
    entry["YDPI"] = 0;
    entry["isLocal"] = false;
    entry["isNetwork"] = false;
    entry["isShared"] = false;
    entry["connected"] = false;
    entry["BIDIEnabled"] = false;
    entry["trays"] = TJSONObject::array();
    entry["papers"] = TJSONObject::array();
    entry["customPapers"] = TJSONObject::array();
    entry["port"] = "";
    entry["duplex"] = false;
    entry["isFax"] = false;
    entry["isRaw"] = false;
    entry["customPaperSupport"] = false;
    entry["status"] = "";
    entry["mediaTypes"] = TJSONObject::array();
    entry["manufacturer"] = "";
    if (withIcon)
        entry["icon"] = "";
}

// Fills the icon cache for a list that asked for icons; 0 (no icons) when
// the Shell cannot give them.
int32_t LoadIcons(int32_t iconSize)
{
    if (iconSize <= 0)
        return 0;
    try {
        LoadPrinterIcons(iconSize);
        // The Shell's printers folder may still be filling on the first call.
        if (PrinterIconsEmpty())
            LoadPrinterIcons(iconSize);
        return iconSize;
    } catch (const std::exception&) {
        return 0;
    }
}

// Empties the icon cache when a list ends, however it ends.
struct TIconCacheScope {
    ~TIconCacheScope() { FreePrinterIcons(); }
};

TJSONObject Entry(TWinPrinter& printer, const std::string& name, int32_t iconSize)
{
    TJSONObject entry = TJSONObject::object();
    try {
        printer.SetPrinter(name);
    } catch (const std::exception& e) {
        entry["name"] = name;
        entry["error"] = e.what();
        AddEmptyKeys(entry, iconSize > 0);
        return entry;
    }
    TStrings trays, papers, customPapers;
    ReadList(trays, [&] { return printer.Bins(); });
    ReadList(papers, [&] { return printer.PaperSize().SupportedPapers(); });
    // User-defined and driver-defined forms.
    ReadList(customPapers, [&] {
        TStrings custom;
        const std::vector<uint16_t>& numbers = printer.PaperNumbers();
        for (size_t i = 0; i < std::min(papers.size(), numbers.size()); ++i) {
            if (numbers[i] >= 256)
                custom.push_back(papers[i]);
        }
        return custom;
    });

    entry["name"] = printer.PrinterName();
    // DoEnumPrinters puts the system default first; with none, the first printer.
    entry["default"] = printer.GetPrinterIndex() == 0;
    entry["XDPI"] = printer.GetXDPI();
    entry["YDPI"] = printer.GetYDPI();
    entry["isLocal"] = printer.GetPrinterType() == ptLocal;
    entry["isNetwork"] = printer.GetPrinterType() != ptLocal;
    entry["isShared"] = printer.GetShared();
    entry["connected"] = printer.GetIsConnected();
    entry["BIDIEnabled"] = printer.GetIsBidi();
    entry["trays"] = ArrayOf(trays);
    entry["papers"] = ArrayOf(papers);
    entry["customPapers"] = ArrayOf(customPapers);
    entry["port"] = printer.GetPort();
    entry["duplex"] = PrinterSupportsDuplex(printer);
    entry["isFax"] = printer.GetIsFax();
    entry["isRaw"] = printer.GetIsRaw();
    entry["customPaperSupport"] = PrinterSupportsCustomPaper(printer) > 0;
    entry["status"] = JoinNames(PrinterStatusToStrings(printer.GetPrinterStatus()));
    TStrings media;
    ReadList(media, [&] { return printer.MediaTypes(); });
    entry["mediaTypes"] = ArrayOf(media);
    try {
        entry["manufacturer"] = printer.GetManufacturer();
    } catch (const std::exception&) {
        // Left out when the driver cannot be read.
    }
    if (iconSize > 0)
        entry["icon"] = GetPrinterIcon(entry["name"].get<std::string>());
    return entry;
}

// The properties a page named, each one of Win32_Printer's: nothing else may
// reach the select list. Repeats are asked once.
std::vector<std::string> RequestedProperties(const std::string& extendedAttributes)
{
    if (extendedAttributes.empty())
        return WmiPrinterProperties();
    std::vector<std::string> properties;
    size_t start = 0;
    for (;;) {
        const size_t comma = extendedAttributes.find(',', start);
        const std::string part =
            extendedAttributes.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (!IsWmiPrinterProperty(part))
            throw Exception("\"" + part + "\" is not a printer property");
        if (std::find(properties.begin(), properties.end(), part) == properties.end())
            properties.push_back(part);
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return properties;
}

TWmiRows PrinterRows(const std::string& printerName, const std::vector<std::string>& properties)
{
    return WmiQuery("Win32_Printer", properties, "Caption = \"" + EscapeWQL(printerName) + "\"", printerName, true);
}

} // namespace

TJSONObject WinPrintersInfoBasic(const std::string& printerName, int32_t iconSize)
{
    TIconCacheScope icons;
    iconSize = LoadIcons(iconSize);
    TJSONObject result = TJSONObject::array();
    try {
        TWinPrinter printer;
        const TStrings names = printerName.empty() ? printer.Printers() : TStrings{printerName};
        if (names.empty())
            throw EPrinter("No printers defined!");
        for (const std::string& name : names)
            result.push_back(Entry(printer, name, iconSize));
    } catch (const std::exception& e) {
        throw Exception(std::string("Could not get the printers info. Error: ") + e.what());
    }
    return result;
}

TJSONObject TInfoPrintersHandler::GetInstalledPrintersInfoBasic(const std::string& printerName, int32_t iconSize)
{
    return WinPrintersInfoBasic(printerName, iconSize);
}

TJSONObject TInfoPrintersHandler::GetInstalledPrintersInfoExtended(const std::string& printerName, int32_t iconSize,
                                                                   const std::string& extendedAttributes)
{
    const std::vector<std::string> properties = RequestedProperties(extendedAttributes);
    TIconCacheScope icons;
    iconSize = LoadIcons(iconSize);
    TWmiRows rows;
    if (!printerName.empty()) {
        rows = PrinterRows(printerName, properties);
    } else {
        TWinPrinter printer;
        for (const std::string& name : printer.Printers()) {
            TWmiRows found = PrinterRows(name, properties);
            if (!found.empty())
                rows.push_back(std::move(found.front()));
        }
    }
    TJSONObject result = TJSONObject::array();
    for (const TWmiRow& row : rows) {
        TExtendedInfoPrinter info = ExtendedInfoFromWmiRow(row);
        if (iconSize > 0 && info.Caption.HasValue)
            info.Icon.SetValue(GetPrinterIcon(info.Caption.Value));
        result.push_back(info.ToJSON());
    }
    return result;
}

std::string TInfoPrintersHandler::SubscribeToPrinterChanges()
{
    uint32_t mask = kPrinterChangeDelete;
    if (JobType == jtOnPrinterCreation)
        mask = kPrinterChangeAdd;
    else if (JobType == jtOnPrinterModification)
        mask = ~(kPrinterChangeAdd | kPrinterChangeDelete);
    // The watcher holds this handler weakly: a change that races with the
    // handler's end reaches no freed handler; the destructor removes this
    // handler's entry only, other handlers of the same mask keep theirs.
    std::weak_ptr<void> owner = weak_from_this();
    auto self = this;
    const auto watcher = Parts.Get<TPrintersWatcher>();
    if (!watcher ||
        !watcher->Subscribe(
            mask,
            [self](uint32_t changes, const TExtendedInfoPrinter& info, bool last) {
                self->OnPrinterUpdate(changes, info, last);
            },
            owner))
        throw Exception("The watcher is not running");
    subscribedMask_ = mask;
    subscriber_ = owner;
    return "OK";
}

} // namespace orvn
