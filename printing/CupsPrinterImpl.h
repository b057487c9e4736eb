// The private state of the CUPS back end, shared by its two sources:
// CupsPrinter.cpp (printer list, selection, PPD queries) and
// CupsPrinterOutput.cpp (job options, documents, spooling). Only those
// include it.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <cups/cups.h>
#include <cups/ppd.h>

#include "printing/CupsPrinter.h"

// The PPD interface is marked deprecated in libcups 2.4 but is the only one that
// exposes a queue's trays, media types and printable areas as its PPD has them.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace orvn {

class TPdfCanvas;

struct TCupsPaper {
    std::string Name;    // display text
    std::string Keyword; // PPD choice keyword
    TPaperRect Rect;     // points, portrait
};

struct TCupsPrinterShare::TImpl {
    cups_dest_t* Dests = nullptr;
    int NumDests = 0;
    bool DestsRead = false;
    // By queue; nullptr when the queue has no PPD (asked once all the same).
    std::map<std::string, ppd_file_t*> Ppds;

    ~TImpl();
};

struct TCupsPrinter::TImpl {
    http_t* Http = nullptr;
    // The job's shared list and PPDs; absent: this object's own.
    std::shared_ptr<TCupsPrinterShare> Share;
    cups_dest_t* Dests = nullptr; // this object's own, or the share's
    int NumDests = 0;
    cups_dest_t* Current = nullptr; // points into Dests
    std::string DefaultPrinter;

    // The PPD of the selected queue, fetched once per selection (or taken
    // from the share, which keeps it).
    ppd_file_t* Ppd = nullptr;
    bool PpdTried = false;
    std::string PpdQueue;

    std::vector<TCupsPaper> Papers;
    bool PapersBuilt = false;
    TStrings TrayKeywords;
    TStrings MediaKeywords;

    // This object's own settings.
    int32_t Copies = 1;
    TPrinterOrientation Orientation = poPortrait;
    std::string PaperName;
    std::string BinName;
    std::string MediaTypeName;
    TDuplexOption Duplex = doDefault;
    double CustomWidth = 0;
    double CustomHeight = 0;

    // The open document. Raw data streams into a CUPS job as it is written
    // (RawJob, on Http); a page document's PDF goes to a spool file at the end.
    bool DocumentOpen = false;
    int RawJob = 0;
    std::string RawQueue;
    std::string SpoolPath;
    int SpoolFd = -1;
    TPdfCanvas* Pdf = nullptr;

    ~TImpl();

    // Forgets the document and removes its spool file; a raw job still being
    // written is cancelled and purged, so that no part of it prints.
    void CloseDocument();
    void CancelRawJob();

    void ClosePpd();
    void FreeDests();
    const char* DestOption(const char* name) const;
    ppd_file_t* SelectedPpd(TCupsPrinter& owner);
    // The papers of the selected queue's PPD, in PPD order, without the
    // "Custom" choice that libcups adds for printers with custom sizes.
    const std::vector<TCupsPaper>& PapersOf(TCupsPrinter& owner);
    // The choices of the first option of keys that the PPD defines.
    void EnumChoices(TCupsPrinter& owner, const char* const* keys, size_t count, TStrings& texts, TStrings& keywords);
};

} // namespace orvn
