// The printer-information entries of the spooler build ("printers_complete_list").
#include "printing/WinPrinter.h"

#include <functional>

namespace orvn {

namespace {

// The array type is set up front, so an empty list gives [] and not null.
TJSONObject ArrayOf(const TStrings& names)
{
    TJSONObject array = TJSONObject::array();
    for (const std::string& name : names)
        array.push_back(name);
    return array;
}

// A list read as far as it goes: an error keeps what was read before it.
TStrings ReadList(const std::function<TStrings()>& read)
{
    try {
        return read();
    } catch (const std::exception&) {
        // An error yields an empty list, so the entry still carries the key, with an empty array
        // as its value.
        return {};
    }
}

// One key with the value computed, or the key's empty value when the spooler
// cannot answer it, so that every entry carries every key in one order.
template <typename T>
void AddKey(TJSONObject& entry, const char* key, T empty, const std::function<T()>& compute)
{
    try {
        entry[key] = compute();
    } catch (const std::exception&) {
        entry[key] = empty;
    }
}

// Commas stand between names only: ERROR and PAPER_OUT give "ERROR,PAPER_OUT", and no names give
// "".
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

// Keys 3 to 19 in their order, as a printer that cannot be selected gives them.
void AddEmptyKeys(TJSONObject& entry)
{
    // These keys repeat, in the same order, what Entry writes for a printer it could select. A key
    // added there needs its empty value here at the same place.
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
}

// Builds one printer's object by selecting it on the shared printer and asking the getters, so the
// selection stays on this printer afterwards. A printer that cannot be selected gives an entry
// with "error" and empty values instead of raising, and the caller goes on with the next name.
TJSONObject Entry(TWinPrinter& printer, const std::string& name, int32_t iconSize)
{
    TJSONObject entry = TJSONObject::object();
    try {
        printer.SetPrinter(name);
    } catch (const std::exception& e) {
        entry["name"] = name;
        entry["error"] = e.what();
        AddEmptyKeys(entry);
        if (iconSize > 0)
            entry["icon"] = "";
        return entry;
    }
    const TStrings trays = ReadList([&] { return printer.Bins(); });
    const TStrings papers = ReadList([&] { return printer.PaperSize().SupportedPapers(); });
    std::vector<uint16_t> numbers;
    // Without the numbers the papers are still listed; only customPapers stays empty and
    // customPaperSupport false.
    try {
        numbers = printer.PaperNumbers();
    } catch (const std::exception&) {
        numbers.clear();
    }
    // User-defined and driver-defined forms.
    TStrings customPapers;
    int32_t customPaper = 0;
    // Names and numbers pair by position, so the shorter list sets the end. With the numbers 9,
    // 256 and 300 the second and third names become custom papers, and customPaper becomes 256,
    // the first number the test below accepts.
    for (size_t i = 0; i < std::min(papers.size(), numbers.size()); ++i) {
        if (numbers[i] >= 256)
            customPapers.push_back(papers[i]);
        if (customPaper == 0 && (numbers[i] == 256 || numbers[i] == 32767))
            customPaper = numbers[i];
    }

    entry["name"] = printer.PrinterName();
    // DoEnumPrinters puts the system's default printer in front, so position 0 stands for it.
    entry["default"] = printer.GetPrinterIndex() == 0;
    // The resolution needs a device context, and a driver that cannot give one raises; the key
    // then reads 0.
    AddKey<int32_t>(entry, "XDPI", 0, [&] { return printer.GetXDPI(); });
    AddKey<int32_t>(entry, "YDPI", 0, [&] { return printer.GetYDPI(); });
    AddKey<bool>(entry, "isLocal", false, [&] { return printer.GetPrinterType() == ptLocal; });
    // Asked separately from isLocal, so when the type cannot be read both keys are false instead
    // of one being the opposite of the other.
    AddKey<bool>(entry, "isNetwork", false, [&] { return printer.GetPrinterType() != ptLocal; });
    AddKey<bool>(entry, "isShared", false, [&] { return printer.GetShared(); });
    AddKey<bool>(entry, "connected", false, [&] { return printer.GetIsConnected(); });
    AddKey<bool>(entry, "BIDIEnabled", false, [&] { return printer.GetIsBidi(); });
    entry["trays"] = ArrayOf(trays);
    entry["papers"] = ArrayOf(papers);
    entry["customPapers"] = ArrayOf(customPapers);
    AddKey<std::string>(entry, "port", "", [&] { return printer.GetPort(); });
    AddKey<bool>(entry, "duplex", false, [&] { return printer.GetCanDuplex(); });
    AddKey<bool>(entry, "isFax", false, [&] { return printer.GetIsFax(); });
    AddKey<bool>(entry, "isRaw", false, [&] { return printer.GetIsRaw(); });
    entry["customPaperSupport"] = customPaper > 0;
    // No AddKey is needed around the status: GetPrinterStatus catches its own errors and answers
    // 0, which joins to "".
    entry["status"] = JoinNames(PrinterStatusToStrings(printer.GetPrinterStatus()));
    entry["mediaTypes"] = ArrayOf(ReadList([&] { return printer.MediaTypes(); }));
    try {
        entry["manufacturer"] = printer.GetManufacturer();
    } catch (const std::exception&) {
        // Left out when the driver cannot be read.
    }
    // The Shell's printer icons are not read in this build yet.
    if (iconSize > 0)
        entry["icon"] = "";
    return entry;
}

} // namespace

// One printer object serves the whole list and is selected anew for each name. A given printerName
// is not looked up in the list first; selecting it in Entry decides whether it works.
TJSONObject WinPrintersInfoBasic(const std::string& printerName, int32_t iconSize)
{
    TJSONObject result = TJSONObject::array();
    try {
        TWinPrinter printer;
        const TStrings names = printerName.empty() ? printer.Printers() : TStrings{printerName};
        // Raised inside the try, so the caller gets this text behind the "Could not get the
        // printers info" prefix, like other failures here.
        if (names.empty())
            throw EPrinter("No printers defined!");
        for (const std::string& name : names)
            result.push_back(Entry(printer, name, iconSize));
    } catch (const std::exception& e) {
        throw Exception(std::string("Could not get the printers info. Error: ") + e.what());
    }
    return result;
}

} // namespace orvn
