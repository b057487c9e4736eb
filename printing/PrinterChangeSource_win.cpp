// The local print server's printer-change notifications.
#include "printing/PrinterChangeSource_win.h"

#include <algorithm>
#include <cstddef>
#include <cwchar>

#include "core/WinText.h"
#include "printing/PrintJobsWatcher.h"

namespace orvn {

namespace {

// The friendly name (27) is missing from some SDK headers.
constexpr WORD kFieldFriendlyName = 0x1B;

// Every printer field but the security descriptor (12).
const WORD kPrinterFields[] = {
    PRINTER_NOTIFY_FIELD_SERVER_NAME,    PRINTER_NOTIFY_FIELD_PRINTER_NAME,  PRINTER_NOTIFY_FIELD_SHARE_NAME,
    PRINTER_NOTIFY_FIELD_PORT_NAME,      PRINTER_NOTIFY_FIELD_DRIVER_NAME,   PRINTER_NOTIFY_FIELD_COMMENT,
    PRINTER_NOTIFY_FIELD_LOCATION,       PRINTER_NOTIFY_FIELD_DEVMODE,       PRINTER_NOTIFY_FIELD_SEPFILE,
    PRINTER_NOTIFY_FIELD_PRINT_PROCESSOR, PRINTER_NOTIFY_FIELD_PARAMETERS,   PRINTER_NOTIFY_FIELD_DATATYPE,
    PRINTER_NOTIFY_FIELD_ATTRIBUTES,     PRINTER_NOTIFY_FIELD_PRIORITY,      PRINTER_NOTIFY_FIELD_DEFAULT_PRIORITY,
    PRINTER_NOTIFY_FIELD_START_TIME,     PRINTER_NOTIFY_FIELD_UNTIL_TIME,    PRINTER_NOTIFY_FIELD_STATUS,
    PRINTER_NOTIFY_FIELD_STATUS_STRING,  PRINTER_NOTIFY_FIELD_CJOBS,         PRINTER_NOTIFY_FIELD_AVERAGE_PPM,
    PRINTER_NOTIFY_FIELD_TOTAL_PAGES,    PRINTER_NOTIFY_FIELD_PAGES_PRINTED, PRINTER_NOTIFY_FIELD_TOTAL_BYTES,
    PRINTER_NOTIFY_FIELD_BYTES_PRINTED,  PRINTER_NOTIFY_FIELD_OBJECT_GUID,   kFieldFriendlyName,
};

// The request, kept with its field list (the spooler reads it by pointer).
struct TNotifyRequest {
    // A writable copy of the constant list, because pFields takes a non-const pointer. Type and
    // Options point into this object, so it must not be copied or moved while in use.
    WORD Fields[std::size(kPrinterFields)];
    PRINTER_NOTIFY_OPTIONS_TYPE Type{};
    PRINTER_NOTIFY_OPTIONS Options{};

    explicit TNotifyRequest(DWORD flags)
    {
        std::copy(std::begin(kPrinterFields), std::end(kPrinterFields), Fields);
        Type.Type = PRINTER_NOTIFY_TYPE;
        // All 27 entries: the field numbers 0 to 27 without 12.
        Type.Count = static_cast<DWORD>(std::size(Fields));
        Type.pFields = Fields;
        Options.Version = 2;
        Options.Flags = flags;
        Options.Count = 1;
        Options.pTypes = &Type;
    }
};

// Reads no further than the buffer, whether or not the text ends with a null. A cbBuf of 12 bytes
// allows at most 6 characters, and a null before that ends the text sooner. A null pointer gives
// an empty string.
std::string NotifyText(const PRINTER_NOTIFY_INFO_DATA& data)
{
    const auto* text = static_cast<const wchar_t*>(data.NotifyData.Data.pBuf);
    if (!text) {
        return {};
    }
    return WideToUtf8(std::wstring_view(text, wcsnlen(text, data.NotifyData.Data.cbBuf / sizeof(wchar_t))));
}

// The calls go in order: OpenServer, WatchServer, then Wait and Fetch in turn. There is no lock,
// because Stop touches only the event, which does not change after construction; the other calls
// belong to one thread, and that thread must be done before the destructor runs.
class TSpoolerChangeSource : public TPrinterChangeSource {
public:
    TSpoolerChangeSource() : stop_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    ~TSpoolerChangeSource() override
    {
        // "No notification" is INVALID_HANDLE_VALUE here, not null. The notification is closed
        // before the server handle it was made from.
        if (change_ != INVALID_HANDLE_VALUE) {
            FindClosePrinterChangeNotification(change_);
        }
        if (server_) {
            ClosePrinter(server_);
        }
        if (stop_) {
            CloseHandle(stop_);
        }
    }

    bool OpenServer(TError& error) override
    {
        // A null name opens the local print server itself and not one printer, so one handle
        // covers the changes of all its printers.
        if (OpenPrinterW(nullptr, &server_, nullptr)) {
            return true;
        }
        server_ = nullptr;
        return Failed(error);
    }

    bool WatchServer(TError& error) override
    {
        TNotifyRequest request(0);
        change_ = FindFirstPrinterChangeNotification(server_, PRINTER_CHANGE_PRINTER, 0, &request.Options);
        // Failed returns false, so this one expression fills error and gives the result.
        return change_ != INVALID_HANDLE_VALUE || Failed(error);
    }

    TWait Wait(TError& error) override
    {
        // Without the event a wait could not be ended, so the caller is told to stop at once.
        if (!stop_) {
            return TWait::Stopped;
        }
        // When both are signalled, the lower index is reported, so a pending notification comes
        // before a stop. The caller has to check for its own end after Notified.
        HANDLE handles[2] = {change_, stop_};
        const DWORD result = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
        if (result == WAIT_OBJECT_0) {
            return TWait::Notified;
        }
        if (result == WAIT_OBJECT_0 + 1) {
            return TWait::Stopped;
        }
        Failed(error);
        return TWait::Failed;
    }

    bool Fetch(bool refresh, TPrinterNotification& notification) override
    {
        TNotifyRequest request(refresh ? PRINTER_NOTIFY_OPTIONS_REFRESH : 0);
        DWORD changes = 0;
        PRINTER_NOTIFY_INFO* info = nullptr;
        // This call also resets the notification handle, so it has to follow each Notified wait.
        // The request is passed only for a refresh; null asks for just the changes.
        const BOOL ok = FindNextPrinterChangeNotification(change_, &changes, refresh ? &request.Options : nullptr,
                                                          reinterpret_cast<void**>(&info));
        if (!info) {
            return false;
        }
        if (ok) {
            // Decoding copies the strings and numbers out before the spooler's block is freed
            // below.
            notification = DecodePrinterNotifyInfo(*info, changes);
        }
        FreePrinterNotifyInfo(info);
        return ok != FALSE;
    }

    bool IsRemoteSessionPrinter(const std::string& name) override { return orvn::IsRemoteSessionPrinter(name); }

    void Stop() override
    {
        if (stop_) {
            SetEvent(stop_);
        }
    }

private:
    // Has to run right after the failed call, before another system call can replace the last
    // error. It returns false so that callers can return its result directly.
    static bool Failed(TError& error)
    {
        error.Code = GetLastError();
        error.Text = Win32ErrorText(error.Code);
        return false;
    }

    HANDLE stop_ = nullptr;
    HANDLE server_ = nullptr;
    HANDLE change_ = INVALID_HANDLE_VALUE;
};

} // namespace

// Keeps the items in the spooler's order, which matters to a reader that relates a later item to
// an earlier name. A field that is not decoded still gives an item, with its number alone.
TPrinterNotification DecodePrinterNotifyInfo(const PRINTER_NOTIFY_INFO& info, uint32_t changes)
{
    TPrinterNotification notification;
    notification.Changes = changes;
    notification.Discarded = (info.Flags & PRINTER_NOTIFY_INFO_DISCARDED) != 0;
    for (DWORD i = 0; i < info.Count; ++i) {
        const PRINTER_NOTIFY_INFO_DATA& data = info.aData[i];
        if (data.Type != PRINTER_NOTIFY_TYPE) {
            continue;
        }
        TPrinterNotifyItem item;
        item.Field = data.Field;
        switch (data.Field) {
        case PRINTER_NOTIFY_FIELD_PRINTER_NAME:
        case PRINTER_NOTIFY_FIELD_DRIVER_NAME:
        case PRINTER_NOTIFY_FIELD_PARAMETERS:
            item.Text = NotifyText(data);
            break;
        case PRINTER_NOTIFY_FIELD_DEVMODE: {
            const auto* devMode = static_cast<const DEVMODEW*>(data.NotifyData.Data.pBuf);
            // Only the part up to the Y resolution is needed: it starts at byte 96 and takes 2, so
            // 98 bytes are enough. The print quality lies before it. A shorter buffer leaves
            // HasDevMode false.
            constexpr size_t kNeeded = offsetof(DEVMODEW, dmYResolution) + sizeof(short);
            if (devMode && data.NotifyData.Data.cbBuf >= kNeeded) {
                item.HasDevMode = true;
                item.PrintQuality = devMode->dmPrintQuality;
                item.YResolution = devMode->dmYResolution;
            }
            break;
        }
        case PRINTER_NOTIFY_FIELD_ATTRIBUTES:
        case PRINTER_NOTIFY_FIELD_START_TIME:
        case PRINTER_NOTIFY_FIELD_UNTIL_TIME:
        case PRINTER_NOTIFY_FIELD_CJOBS:
            item.Number = data.NotifyData.adwData[0];
            break;
        default:
            break;
        }
        notification.Items.push_back(std::move(item));
    }
    return notification;
}

std::unique_ptr<TPrinterChangeSource> CreatePrinterChangeSource() { return std::make_unique<TSpoolerChangeSource>(); }

} // namespace orvn
