// Where the printers watcher learns of printer changes: the local print
// server's change notifications on Windows (PrinterChangeSource_win.cpp);
// nothing on Linux, where CUPS keeps no such notifications for the agent.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace orvn {

// Printer-notification fields (the spooler's PRINTER_NOTIFY_FIELD_*) that the
// snapshot takes; the others are read past.
enum TPrinterNotifyField : uint16_t {
    pnfPrinterName = 1,
    pnfDriverName = 4,
    pnfDevMode = 7,
    pnfParameters = 10,
    pnfAttributes = 13,
    pnfStartTime = 16,
    pnfUntilTime = 17,
    pnfCJobs = 20,
};

// One item of a notification, decoded from the spooler's data.
struct TPrinterNotifyItem {
    uint16_t Field = 0;
    uint32_t Number = 0;     // the numeric fields
    std::string Text;        // the string fields, in UTF-8
    bool HasDevMode = false; // a DEVMODE item with data
    int16_t PrintQuality = 0;
    int16_t YResolution = 0;
};

struct TPrinterNotification {
    uint32_t Changes = 0; // the PRINTER_CHANGE_* flags of the notification
    bool Discarded = false;
    std::vector<TPrinterNotifyItem> Items;
};

class TPrinterChangeSource {
public:
    struct TError {
        uint32_t Code = 0;
        std::string Text;
    };
    enum class TWait { Notified, Stopped, Failed };

    virtual ~TPrinterChangeSource() = default;
    // Opens the local print server; false with the system's failure.
    virtual bool OpenServer(TError& error) = 0;
    // Asks for the server's printer-change notifications (after OpenServer).
    virtual bool WatchServer(TError& error) = 0;
    // Sleeps until a notification comes or Stop is called.
    virtual TWait Wait(TError& error) = 0;
    // Fetches the notification that ended the wait; refresh asks for the
    // whole state again after discarded data. False when the fetch failed or
    // brought no data.
    virtual bool Fetch(bool refresh, TPrinterNotification& notification) = 0;
    // True for a printer redirected from a remote session; raises when the
    // spooler cannot tell.
    virtual bool IsRemoteSessionPrinter(const std::string& name) = 0;
    // Ends a Wait in progress and every later one (any thread).
    virtual void Stop() = 0;
};

// The platform's source; null where the platform reports no printer changes.
std::unique_ptr<TPrinterChangeSource> CreatePrinterChangeSource();

} // namespace orvn
