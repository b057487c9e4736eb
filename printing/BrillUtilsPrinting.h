// Printer queries of the shared utilities: default paper and tray, paper
// geometry, papers, trays and media types of a printer, cancelling a
// printer's jobs, custom-paper support and printer icons. Each query takes a
// request's "data" object and works on a printer object of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/Base64.h"
#include "core/BrillTypes.h"
#include "core/Rounding.h"

namespace orvn {

class TPrinter;

// "printer_name" (a string; "default", exact, is the system default printer).
std::string GetDefaultPaperName(const TJSONObject& data);
// Always empty on Linux: CUPS printers have no default tray.
std::string GetDefaultTrayName(const TJSONObject& data);
// {"dpi","width","height","printableArea":{"left","top","right","bottom"}} in
// printer dots; {} unless "printer_name" and "paper_name" are both given.
TJSONObject GetPaperInfo(const TJSONObject& data);
// {"papers": [...]}, {"trays": [...]}, {"mediaTypes": [...]}; {} without "printer_name".
TJSONObject GetPapers(const TJSONObject& data);
TJSONObject GetTrays(const TJSONObject& data);
TJSONObject GetMediaTypes(const TJSONObject& data);
// Cancels every job of the printer; nothing without "printer_name".
void PrinterDeleteJobs(const TJSONObject& data);

// 1 when the printer accepts custom paper sizes, else 0.
int32_t PrinterSupportsCustomPaper(TPrinter& printer);
// The printer's icon (a file path or the URI the spooler serves it at); "" when unknown.
std::string PrinterIconPath(TPrinter& printer);
// Pixels of an icon size index: 0 -> 32, 1 -> 16, 2 -> 32, 3 -> 48, 4 and above -> 256.
int32_t PrinterIconPixels(int32_t sizeIndex);
// Base64 of a square PNG of the icon at path for the size index; "" on failure.
std::string GetPrinterIcon(const std::string& path, int32_t sizeIndex);

// Turns image bytes into a PNG of pixels x pixels (empty on failure). The GUI
// layer installs one at start-up; without it only PNG icons of exactly the
// requested size are used.
using TPrinterIconRenderer = std::function<ByteArray(const ByteArray& image, int32_t pixels)>;
void SetPrinterIconRenderer(TPrinterIconRenderer renderer);

namespace detail {
// Platform body: cancels the jobs of the selected printer that a page may
// cancel: every job through CUPS, the user's own jobs on Windows.
void CancelPrinterJobs(TPrinter& printer);
} // namespace detail

} // namespace orvn
