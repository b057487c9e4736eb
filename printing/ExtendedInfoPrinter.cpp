#include "printing/ExtendedInfoPrinter.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_set>

#include "core/AsciiCase.h"

namespace orvn {

namespace {

// Calls f(key, field) for every field in the order of the JSON object.
template <typename Info, typename F>
void ForEachField(Info& p, F&& f)
{
    // A field of the struct that has no row here is neither read from WMI, nor written to JSON,
    // nor listed as a property. Info is deduced as const for ToJSON and as mutable for reading, so
    // one list serves both.
    f("Attributes", p.Attributes);
    f("Availability", p.Availability);
    f("AvailableJobSheets", p.AvailableJobSheets);
    f("AveragePagesPerMinute", p.AveragePagesPerMinute);
    f("Capabilities", p.Capabilities);
    f("CapabilityDescriptions", p.CapabilityDescriptions);
    f("Caption", p.Caption);
    f("CharSetsSupported", p.CharSetsSupported);
    f("Comment", p.Comment);
    f("ConfigManagerErrorCode", p.ConfigManagerErrorCode);
    f("ConfigManagerUserConfig", p.ConfigManagerUserConfig);
    f("CreationClassName", p.CreationClassName);
    f("CurrentCapabilities", p.CurrentCapabilities);
    f("CurrentCharSet", p.CurrentCharSet);
    f("CurrentLanguage", p.CurrentLanguage);
    f("CurrentMimeType", p.CurrentMimeType);
    f("CurrentNaturalLanguage", p.CurrentNaturalLanguage);
    f("CurrentPaperType", p.CurrentPaperType);
    f("IsDefault", p.IsDefault);
    f("DefaultCapabilities", p.DefaultCapabilities);
    f("DefaultCopies", p.DefaultCopies);
    f("DefaultLanguage", p.DefaultLanguage);
    f("DefaultMimeType", p.DefaultMimeType);
    f("DefaultNumberUp", p.DefaultNumberUp);
    f("DefaultPaperType", p.DefaultPaperType);
    f("DefaultPriority", p.DefaultPriority);
    f("Description", p.Description);
    f("DetectedErrorState", p.DetectedErrorState);
    f("DeviceID", p.DeviceID);
    f("Direct", p.Direct);
    f("DoCompleteFirst", p.DoCompleteFirst);
    f("DriverName", p.DriverName);
    f("EnableBIDI", p.EnableBIDI);
    f("EnableDevQueryPrint", p.EnableDevQueryPrint);
    f("ErrorCleared", p.ErrorCleared);
    f("ErrorDescription", p.ErrorDescription);
    f("ErrorInformation", p.ErrorInformation);
    f("ExtendedDetectedErrorState", p.ExtendedDetectedErrorState);
    f("ExtendedPrinterStatus", p.ExtendedPrinterStatus);
    f("Hidden", p.Hidden);
    f("HorizontalResolution", p.HorizontalResolution);
    f("InstallDate", p.InstallDate);
    f("Icon", p.Icon);
    f("JobCountSinceLastReset", p.JobCountSinceLastReset);
    f("KeepPrintedJobs", p.KeepPrintedJobs);
    f("LanguagesSupported", p.LanguagesSupported);
    f("LanguagesSupportedNames", p.LanguagesSupportedNames);
    f("LastErrorCode", p.LastErrorCode);
    f("Local", p.Local);
    f("Location", p.Location);
    f("MarkingTechnology", p.MarkingTechnology);
    f("MaxCopies", p.MaxCopies);
    f("MaxNumberUp", p.MaxNumberUp);
    f("MaxSizeSupported", p.MaxSizeSupported);
    f("MimeTypesSupported", p.MimeTypesSupported);
    f("Name", p.Name);
    f("NaturalLanguagesSupported", p.NaturalLanguagesSupported);
    f("Network", p.Network);
    f("PaperSizesSupported", p.PaperSizesSupported);
    f("PaperTypesAvailable", p.PaperTypesAvailable);
    f("Parameters", p.Parameters);
    f("PNPDeviceID", p.PNPDeviceID);
    f("PortName", p.PortName);
    f("PowerManagementCapabilities", p.PowerManagementCapabilities);
    f("PowerManagementSupported", p.PowerManagementSupported);
    f("PrinterPaperNames", p.PrinterPaperNames);
    f("PrinterState", p.PrinterState);
    f("PrinterStatus", p.PrinterStatus);
    f("PrintJobDataType", p.PrintJobDataType);
    f("PrintProcessor", p.PrintProcessor);
    f("Priority", p.Priority);
    f("Published", p.Published);
    f("Queued", p.Queued);
    f("RawOnly", p.RawOnly);
    f("SeparatorFile", p.SeparatorFile);
    f("ServerName", p.ServerName);
    f("Shared", p.Shared);
    f("ShareName", p.ShareName);
    f("SpoolEnabled", p.SpoolEnabled);
    f("StartTime", p.StartTime);
    f("Status", p.Status);
    f("StatusInfo", p.StatusInfo);
    f("SystemCreationClassName", p.SystemCreationClassName);
    f("SystemName", p.SystemName);
    f("TimeOfLastReset", p.TimeOfLastReset);
    f("UntilTime", p.UntilTime);
    f("VerticalResolution", p.VerticalResolution);
    f("WorkOffline", p.WorkOffline);
}

// These two keys have no WMI property behind them: reading skips them and WmiPrinterProperties
// leaves them out, but ToJSON still writes them.
bool IsNotWmi(const std::string& key) { return key == "Icon" || key == "LanguagesSupportedNames"; }
// Maps a JSON key to its WMI property name; only "IsDefault" differs.
std::string WmiName(const std::string& key) { return key == "IsDefault" ? "Default" : key; }

// The overload follows the nullable's value type, so a field of a new type needs one here and a
// matching Convert. Dates become plain numbers.
TJSONObject ValueJSON(const std::string& v) { return TJSONObject(v); }
TJSONObject ValueJSON(bool v) { return TJSONObject(v); }
TJSONObject ValueJSON(uint16_t v) { return TJSONObject(v); }
TJSONObject ValueJSON(uint32_t v) { return TJSONObject(v); }
TJSONObject ValueJSON(const TDateTime& v) { return TJSONObject(DateTimeToSerial(v)); }

// Visitor for ForEachField. It keeps a reference, so the target object must outlive the walk.
struct TJSONWriter {
    TJSONObject& json;
    template <typename T>
    void operator()(const char* key, const TNullable<T>& field) const
    {
        if (field.HasValue)
            json[key] = ValueJSON(field.Value);
    }
    // The more specialised overload, chosen for list fields. A list whose elements are all absent
    // is not empty, so it is written as [] rather than left out.
    template <typename T>
    void operator()(const char* key, const std::vector<TNullable<T>>& field) const
    {
        if (field.empty())
            return;
        TJSONObject array = TJSONObject::array();
        for (const TNullable<T>& element : field) {
            if (element.HasValue)
                array.push_back(ValueJSON(element.Value));
        }
        json[key] = std::move(array);
    }
};

// The field's type alone selects the parser. The scalar forms always assign out, while the two
// list forms leave it as it was when the text is null.
void Convert(const std::string& text, TNullable<uint16_t>& out) { out = WmiToNullableWord(text); }
void Convert(const std::string& text, TNullable<uint32_t>& out) { out = WmiToNullableLongWord(text); }
void Convert(const std::string& text, TNullable<bool>& out) { out = WmiToNullableBoolean(text); }
void Convert(const std::string& text, TNullable<std::string>& out) { out = WmiToNullableString(text); }
void Convert(const std::string& text, TNullable<TDateTime>& out) { out = WmiToNullableDateTime(text); }
void Convert(const std::string& text, TNullableWords& out) { WmiToWordArray(text, out); }
void Convert(const std::string& text, TNullableStrings& out) { WmiToStringArray(text, out); }

// A decimal integer of the field's range; the text whole, nothing around it.
template <typename T>
T ReadInteger(const std::string& text)
{
    // Parsed in 64 bits so that a value too large for the field is seen and refused instead of
    // wrapping: 70000 raises for a 16-bit field.
    int64_t value = 0;
    const char* end = text.data() + text.size();
    const char* begin = text.data();
    // std::from_chars does not accept a leading plus sign, so one is skipped here: "+5" gives 5,
    // while "+" alone fails the begin == end test below.
    if (begin != end && *begin == '+')
        ++begin;
    auto [ptr, ec] = std::from_chars(begin, end, value);
    if (ec != std::errc() || ptr != end || begin == end || value < 0 ||
        value > static_cast<int64_t>(std::numeric_limits<T>::max()))
        throw Exception("\"" + text + "\" is an invalid integer");
    return static_cast<T>(value);
}

// 2000 is a leap year through the 400 rule; 1900 is not.
bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
// m must be 1 to 12, since it indexes the table unchecked; the date parser tests the month first.
int DaysInMonth(int y, int m)
{
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && IsLeap(y) ? 29 : days[m - 1];
}

// Days from 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d)
{
    // Years are counted from March, so January and February belong to the year before and a leap
    // day falls at the end. 1970-01-01 becomes year 1969, which gives era 4 and yoe 369.
    y -= m <= 2;
    // Subtracting 399 makes the division round down for negative years, which keeps yoe within 0
    // to 399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Day of the March-based year, with 1 March as 0. For 1 January the month term is 10, giving
    // (1530 + 2) / 5 = 306.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era of 400 years has 146097 days. For 1970-01-01 the sum is 4 * 146097 + 135080 = 719468,
    // so the result is 0.
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

template <typename T, typename Scalar>
void ToArray(const std::string& text, std::vector<TNullable<T>>& out, Scalar scalar)
{
    // This test also keeps empty text away from body.front() below, which needs at least one
    // character.
    if (IsWmiNull(text))
        return;
    std::string body = text;
    // With an opening bracket the first and last characters are dropped; text without one is split
    // as it stands. A lone "[" gives an empty body.
    if (body.front() == '[')
        body = body.size() >= 2 ? body.substr(1, body.size() - 2) : std::string();
    // Cleared only after the null test, so "[]" empties the list whereas a null keeps its old
    // contents.
    out.clear();
    if (body.empty())
        return;
    size_t start = 0;
    for (;;) {
        const size_t comma = body.find(',', start);
        // An empty part is passed on as empty text, which the scalar converters read as null:
        // "[1,,3]" gives 1, absent, 3, and positions are kept.
        out.push_back(scalar(body.substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
}

} // namespace

TJSONObject TExtendedInfoPrinter::ToJSON() const
{
    // Starts as an object, so a snapshot without any values gives {} and not a JSON null.
    TJSONObject json = TJSONObject::object();
    ForEachField(*this, TJSONWriter{json});
    return json;
}

const std::vector<std::string>& WmiPrinterProperties()
{
    static const std::vector<std::string> names = [] {
        std::vector<std::string> out;
        // Only the keys of this empty snapshot are used. The list is built on the first call and
        // the same one is returned afterwards.
        TExtendedInfoPrinter probe;
        ForEachField(probe, [&out](const char* key, const auto&) {
            if (!IsNotWmi(key))
                out.push_back(WmiName(key));
        });
        return out;
    }();
    return names;
}

bool IsWmiPrinterProperty(const std::string& name)
{
    // Holds WMI names, compared with case: "Default" is found, "IsDefault" is not.
    static const std::unordered_set<std::string> names(WmiPrinterProperties().begin(), WmiPrinterProperties().end());
    return names.count(name) > 0;
}

TExtendedInfoPrinter ExtendedInfoFromWmiRow(const TWmiRow& row)
{
    // A converter that raises abandons this local, so the caller never gets a half-filled
    // snapshot.
    TExtendedInfoPrinter info;
    ForEachField(info, [&row](const char* key, auto& field) {
        if (!IsNotWmi(key))
            Convert(WmiValue(row, WmiName(key)), field);
    });
    // A null code has no name: it gives the empty name rather than failing
    // the whole printer list.
    for (const TNullable<uint16_t>& code : info.LanguagesSupported)
        info.LanguagesSupportedNames.emplace_back(code.HasValue ? PrinterLanguageName(code.Value) : std::string());
    return info;
}

std::string PrinterLanguageName(uint16_t code)
{
    // The position is the code, so entries must not be moved or removed: 3 gives "PCL" and 48
    // gives "XPS". A name appended at the end extends the accepted range through std::size.
    static const char* const names[] = {
        "",          "Other",    "Unknown",   "PCL",        "HPGL",      "PJL",       "PS",          "PSPrinter",
        "IPDS",      "PPDS",     "EscapeP",   "Epson",      "DDIF",      "Interpress", "ISO6429",    "LineData",
        "MODCA/DODCA", "REGIS",  "SCS",       "SPDL",       "TEK4014",   "PDS",       "IGP",         "CodeV",
        "DSCDSE",    "WPS",      "LN03",      "CCITT",      "QUIC",      "CPAP",      "DecPPL",      "SimpleText",
        "NPAP",      "DOC",      "imPress",   "Pinwriter",  "NPDL",      "NEC201PL",  "Automatic",   "Pages",
        "LIPS",      "TIFF",     "Diagnostic", "CaPSL",     "EXCL",      "LCDS",      "XES",         "MIME",
        "XPS",       "HPGL2",    "PCLXL"};
    return code < std::size(names) ? names[code] : std::string();
}

bool IsWmiNull(const std::string& text) { return text.empty() || text == kWmiNull; }

TNullable<uint16_t> WmiToNullableWord(const std::string& text)
{
    return IsWmiNull(text) ? TNullable<uint16_t>() : TNullable<uint16_t>(ReadInteger<uint16_t>(text));
}

TNullable<uint32_t> WmiToNullableLongWord(const std::string& text)
{
    return IsWmiNull(text) ? TNullable<uint32_t>() : TNullable<uint32_t>(ReadInteger<uint32_t>(text));
}

TNullable<std::string> WmiToNullableString(const std::string& text)
{
    return IsWmiNull(text) ? TNullable<std::string>() : TNullable<std::string>(text);
}

TNullable<bool> WmiToNullableBoolean(const std::string& text)
{
    if (IsWmiNull(text))
        return {};
    const std::string lower = AsciiLower(text);
    if (lower == "true")
        return TNullable<bool>(true);
    if (lower == "false")
        return TNullable<bool>(false);
    throw Exception("\"" + text + "\" is not a valid boolean.");
}

TNullable<TDateTime> WmiToNullableDateTime(const std::string& text)
{
    if (IsWmiNull(text))
        return {};
    const auto invalid = [&text] { return Exception("\"" + text + "\" is not a valid date and time"); };
    // The reads below index up to position 13 without a check of their own, so shorter text is
    // refused first.
    if (text.size() < 14)
        throw invalid();
    // Reads len digits starting at at. Anything but a digit raises, including an asterisk in the
    // time part.
    const auto field = [&](size_t at, size_t len) {
        int value = 0;
        for (size_t i = at; i < at + len; ++i) {
            if (text[i] < '0' || text[i] > '9')
                throw invalid();
            value = value * 10 + (text[i] - '0');
        }
        return value;
    };
    // The base date has day number 0, so an interval's serial is only its fraction:
    // "********060000" gives 0.25.
    TDateTime dt{1899, 12, 30, 0, 0, 0, 0};
    if (text.compare(0, 8, "********") != 0) {
        dt.Year = field(0, 4);
        dt.Month = field(4, 2);
        dt.Day = field(6, 2);
        // The order of the tests matters: the month is known to be valid before DaysInMonth uses
        // it as an index.
        if (dt.Year < 1 || dt.Month < 1 || dt.Month > 12 || dt.Day < 1 || dt.Day > DaysInMonth(dt.Year, dt.Month))
            throw invalid();
    }
    dt.Hour = field(8, 2);
    dt.Minute = field(10, 2);
    dt.Second = field(12, 2);
    // A leap second, written as 60, is refused.
    if (dt.Hour > 23 || dt.Minute > 59 || dt.Second > 59)
        throw invalid();
    return TNullable<TDateTime>(dt);
}

// The scalar converter is applied to each part, so one malformed number raises for the whole list,
// with the parts before it already in out.
void WmiToWordArray(const std::string& text, TNullableWords& out) { ToArray(text, out, WmiToNullableWord); }
void WmiToStringArray(const std::string& text, TNullableStrings& out) { ToArray(text, out, WmiToNullableString); }

double DateTimeToSerial(const TDateTime& dt)
{
    // Both dates are counted from 1970 and subtracted, which puts 30 December 1899 at 0. 1 January
    // 1900 at noon is day 2 plus 43200000 / 86400000, so 2.5.
    const int64_t days = DaysFromCivil(dt.Year, dt.Month, dt.Day) - DaysFromCivil(1899, 12, 30);
    const double fraction =
        (dt.Hour * 3600000.0 + dt.Minute * 60000.0 + dt.Second * 1000.0 + dt.Millisecond) / 86400000.0;
    // Before the epoch the fraction still counts forward from midnight, as the
    // serial's sign convention has it: -1.25 is 29 December 1899, 06:00.
    return days >= 0 ? static_cast<double>(days) + fraction : static_cast<double>(days) - fraction;
}

} // namespace orvn
