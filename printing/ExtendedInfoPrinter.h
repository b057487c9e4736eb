// A snapshot of one printer: one optional value per Win32_Printer property,
// its icon and the names of its printer languages. The printers watcher
// fills it for its change events, the extended printer list from WMI rows;
// ToJSON writes the values that are present.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/BrillTypes.h"
#include "core/Nullable.h"
#include "core/WmiQuery.h"

namespace orvn {

using TNullableWords = std::vector<TNullable<uint16_t>>;
using TNullableStrings = std::vector<TNullable<std::string>>;

struct TExtendedInfoPrinter {
    TNullable<uint32_t> Attributes;
    TNullable<uint16_t> Availability;
    TNullableStrings AvailableJobSheets;
    TNullable<uint32_t> AveragePagesPerMinute;
    TNullableWords Capabilities;
    TNullableStrings CapabilityDescriptions;
    TNullable<std::string> Caption;
    TNullableStrings CharSetsSupported;
    TNullable<std::string> Comment;
    TNullable<uint32_t> ConfigManagerErrorCode;
    TNullable<bool> ConfigManagerUserConfig;
    TNullable<std::string> CreationClassName;
    TNullableWords CurrentCapabilities;
    TNullable<std::string> CurrentCharSet;
    TNullable<uint16_t> CurrentLanguage;
    TNullable<std::string> CurrentMimeType;
    TNullable<std::string> CurrentNaturalLanguage;
    TNullable<std::string> CurrentPaperType;
    TNullable<bool> IsDefault; // WMI "Default"
    TNullableWords DefaultCapabilities;
    TNullable<uint32_t> DefaultCopies;
    TNullable<uint16_t> DefaultLanguage;
    TNullable<std::string> DefaultMimeType;
    TNullable<uint32_t> DefaultNumberUp;
    TNullable<std::string> DefaultPaperType;
    TNullable<uint32_t> DefaultPriority;
    TNullable<std::string> Description;
    TNullable<uint16_t> DetectedErrorState;
    TNullable<std::string> DeviceID;
    TNullable<bool> Direct;
    TNullable<bool> DoCompleteFirst;
    TNullable<std::string> DriverName;
    TNullable<bool> EnableBIDI;
    TNullable<bool> EnableDevQueryPrint;
    TNullable<bool> ErrorCleared;
    TNullable<std::string> ErrorDescription;
    TNullableStrings ErrorInformation;
    TNullable<uint16_t> ExtendedDetectedErrorState;
    TNullable<uint16_t> ExtendedPrinterStatus;
    TNullable<bool> Hidden;
    TNullable<uint32_t> HorizontalResolution;
    TNullable<TDateTime> InstallDate;
    TNullable<std::string> Icon; // Base64 PNG; not a WMI property
    TNullable<uint32_t> JobCountSinceLastReset;
    TNullable<bool> KeepPrintedJobs;
    TNullableWords LanguagesSupported;
    TNullableStrings LanguagesSupportedNames; // from LanguagesSupported
    TNullable<uint32_t> LastErrorCode;
    TNullable<bool> Local;
    TNullable<std::string> Location;
    TNullable<uint16_t> MarkingTechnology;
    TNullable<uint32_t> MaxCopies;
    TNullable<uint32_t> MaxNumberUp;
    TNullable<uint32_t> MaxSizeSupported;
    TNullableStrings MimeTypesSupported;
    TNullable<std::string> Name;
    TNullableStrings NaturalLanguagesSupported;
    TNullable<bool> Network;
    TNullableWords PaperSizesSupported;
    TNullableStrings PaperTypesAvailable;
    TNullable<std::string> Parameters; // "Printers_List_Refreshed" after a refresh
    TNullable<std::string> PNPDeviceID;
    TNullable<std::string> PortName;
    TNullableWords PowerManagementCapabilities;
    TNullable<bool> PowerManagementSupported;
    TNullableStrings PrinterPaperNames;
    TNullable<uint32_t> PrinterState;
    TNullable<uint16_t> PrinterStatus;
    TNullable<std::string> PrintJobDataType;
    TNullable<std::string> PrintProcessor;
    TNullable<uint32_t> Priority;
    TNullable<bool> Published;
    TNullable<bool> Queued;
    TNullable<bool> RawOnly;
    TNullable<std::string> SeparatorFile;
    TNullable<std::string> ServerName;
    TNullable<bool> Shared;
    TNullable<std::string> ShareName;
    TNullable<bool> SpoolEnabled;
    TNullable<TDateTime> StartTime;
    TNullable<std::string> Status;
    TNullable<uint16_t> StatusInfo;
    TNullable<std::string> SystemCreationClassName;
    TNullable<std::string> SystemName;
    TNullable<TDateTime> TimeOfLastReset;
    TNullable<TDateTime> UntilTime;
    TNullable<uint32_t> VerticalResolution;
    TNullable<bool> WorkOffline;

    // Only the present values (a nullable with a value, an array with at
    // least one element; absent elements are skipped), in the WMI property
    // order with "IsDefault" for "Default", "Icon" after "InstallDate" and
    // "LanguagesSupportedNames" after "LanguagesSupported". Dates are day
    // serials: days since 30 December 1899, the time as the fraction.
    TJSONObject ToJSON() const;
};

// The 86 Win32_Printer properties, in the order of the extended details.
const std::vector<std::string>& WmiPrinterProperties();
bool IsWmiPrinterProperty(const std::string& name);

// The snapshot of one WMI row: every property read by its name (one not in
// the row is absent) and converted by its type, LanguagesSupportedNames made
// from LanguagesSupported; Icon is left absent. Raises the converters' errors.
TExtendedInfoPrinter ExtendedInfoFromWmiRow(const TWmiRow& row);

// The printer-language name of a LanguagesSupported code; "" above 50.
std::string PrinterLanguageName(uint16_t code);

// Converters of WMI value texts. A WMI null is "<null>" or the empty text.
bool IsWmiNull(const std::string& text);
TNullable<uint16_t> WmiToNullableWord(const std::string& text);
TNullable<uint32_t> WmiToNullableLongWord(const std::string& text);
TNullable<std::string> WmiToNullableString(const std::string& text);
// "True"/"False" in any letter case; other text raises "\"%s\" is not a valid boolean.".
TNullable<bool> WmiToNullableBoolean(const std::string& text);
// "yyyymmddhhnnss..." (the fraction and zone are not read). An interval
// whose date is "********" keeps only its time of day.
TNullable<TDateTime> WmiToNullableDateTime(const std::string& text);
// The array text "[a,b,...]": one element per comma-separated part, absent
// for a null part. A WMI null leaves out unchanged.
void WmiToWordArray(const std::string& text, TNullableWords& out);
void WmiToStringArray(const std::string& text, TNullableStrings& out);

// Days since 30 December 1899 with the time of day as the fraction.
double DateTimeToSerial(const TDateTime& dt);

} // namespace orvn
