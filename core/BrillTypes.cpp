/*
 * Holds the shared helpers for JSON text, failure names and request types. Page input is checked
 * against its limits while it is being parsed, so oversized text is abandoned midway, before the
 * whole tree is built. The other helpers turn a value, an exception or a type string into the form
 * that replies and dispatching use, with a fallback where nothing matches.
 */
#include "core/BrillTypes.h"

#include <array>
#include <typeinfo>
#include <utility>

namespace orvn {

std::string JSONToText(const TJSONObject& value)
{
    // Indent -1 puts everything on one line, and the replace handler turns invalid UTF-8 into
    // U+FFFD where the default handler would throw.
    return value.dump(-1, ' ', false, TJSONObject::error_handler_t::replace);
}

TJSONObject ParsePageJSON(const std::string& text, const TJSONLimits& limits)
{
    // Members of each open object or array (arrays count nothing), innermost last.
    std::vector<size_t> open;
    size_t total = 0;
    auto check = [&](int, TJSONObject::parse_event_t event, TJSONObject&) {
        switch (event) {
        case TJSONObject::parse_event_t::object_start:
        case TJSONObject::parse_event_t::array_start:
            // Tested before the push, so with MaxDepth 512 the 512th nested level is accepted and
            // the 513th throws.
            if (open.size() >= limits.MaxDepth)
                throw EJSONLimit(EJSONLimit::lrDepth, "JSON nested too deeply");
            // Arrays get an entry too, so each end event pops the entry of its own start.
            open.push_back(0);
            break;
        case TJSONObject::parse_event_t::object_end:
        case TJSONObject::parse_event_t::array_end:
            if (!open.empty())
                open.pop_back();
            break;
        case TJSONObject::parse_event_t::key:
            // Counts each key twice, in the running total and in the innermost object. For
            // {"a":{"b":1},"c":2} the total reaches 3, the inner object 1 and the outer 2.
            // Repeated names count each time, as the events come from the text.
            if (++total > limits.MaxMembers || (!open.empty() && ++open.back() > limits.MaxMembersPerObject))
                throw EJSONLimit(EJSONLimit::lrMembers, "JSON has too many members");
            break;
        case TJSONObject::parse_event_t::value:
            break;
        }
        // True keeps the element in the result; false would silently drop it.
        return true;
    };
    return TJSONObject::parse(text, check);
}

std::string ExceptionKindName(const std::exception& e)
{
    // Own failures come first because they carry their kind with them: an EJSONLimit answers
    // "EJSONLimit" through its base class.
    if (auto* own = dynamic_cast<const Exception*>(&e))
        return own->KindName();
    if (dynamic_cast<const nlohmann::json::exception*>(&e))
        return "EJSONParserException";
    if (dynamic_cast<const std::bad_alloc*>(&e))
        return "EOutOfMemory";
    return "Exception";
}

TJobType JobTypeFromString(const std::string& type)
{
    // The array size must equal the number of rows. A missing row would leave a null name for the
    // comparison below to read. The two print job types and jtGetAppInstances have no row, so no
    // string yields them here.
    static const std::array<std::pair<const char*, TJobType>, 32> table{{
        {"scan_job", jtScanJob},
        {"about", jtAbout},
        {"update", jtUpdate},
        {"printers_list", jtPrintersList},
        {"printers_complete_list", jtPrintersCompleteList},
        {"ping", jtPing},
        {"fonts_list", jtFontsList},
        {"serial", jtSerial},
        {"serial_ports_list", jtSerialPortsList},
        {"scanner_list", jtScannerList},
        {"on_printer_creation", jtOnPrinterCreation},
        {"on_printer_modification", jtOnPrinterModification},
        {"refresh_printers", jtRefreshPrinters},
        {"on_printer_deletion", jtOnPrinterDeletion},
        {"session_certificate", jtSessionCertificate},
        {"mac_address", jtMacAddress},
        {"get_user", jtGetUser},
        {"get_default_paper_name", jtGetDefaultPaperName},
        {"get_default_tray_name", jtGetDefaultTrayName},
        {"get_paper_info", jtGetPaperInfo},
        {"get_papers", jtGetPapers},
        {"get_trays", jtGetTrays},
        {"tcp", jtTcp},
        {"bt_devices_list", jtBtDevicesList},
        {"bt", jtBt},
        {"get_media_types", jtGetMediaTypes},
        {"get_device_id", jtGetDeviceId},
        {"printer_delete_jobs", jtPrinterDeleteJobs},
        {"ipp_message", jtIppMessage},
        {"sites_manager", jtSitesManager},
        {"video_input_list", jtVideoInputList},
        {"scanners_complete_list", jtScannersCompleteList},
    }};
    for (const auto& [name, jt] : table)
        if (type == name)
            return jt;
    return jtInvalid;
}

} // namespace orvn
