// Windows-only utilities of the printing code: the user's default printer,
// duplex, the Shell's printer icons, the printer driver's name and version.
#pragma once
#ifdef _WIN32

#include <cstdint>
#include <string>

#include "core/BrillTypes.h"

namespace orvn {

class TPrinter;

// Makes name the user's default printer through the profile's "Windows"
// "Device" entry ("name,driver,port" from the "Devices" entry of name).
// False, changing nothing, when "Devices" does not list name, or when the
// entry cannot be written.
bool SetDefaultPrinter(const std::string& name);

// The driver's answer on duplex for the selected printer; false with no
// printer selected or when the question fails.
bool PrinterSupportsDuplex(TPrinter& printer);

// Fills the process-wide printer-icon cache from the Shell's printers folder
// at the size index (1 small, 2 large, 3 extra large, 4 jumbo, else large).
void LoadPrinterIcons(int32_t sizeIndex);
void FreePrinterIcons();
bool PrinterIconsEmpty();
// The cached icon (Base64 PNG) of a printer name; "" when none matches.
std::string GetPrinterIcon(const std::string& printerName);

// Standard Base64 without line breaks.
std::string EncodeBase64(const ByteArray& bytes);

// The Win32_Printer "DriverName" of the printer; "" unless exactly one row.
std::string GetPrinterDriverName(const std::string& printerName);
// The driver's version (3 when WMI does not list it); 4 is a version-4 driver.
int32_t GetPrinterDriverVersion(const std::string& driverName);

} // namespace orvn

#endif
