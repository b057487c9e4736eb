// The Windows back end: the printer list, selection, device settings,
// capabilities and the spooler's information. The documents (raw and drawn)
// are in WinPrinterOutput_win.cpp.
#include "printing/WinPrinterImpl_win.h"

#include <algorithm>
#include <cwchar>

#include "core/Rounding.h"
#include "core/WinText.h"

namespace orvn {

using winprinter::AsDevMode;

namespace {

// "<message><number>, (<text>)" of the last error, as the capability errors read.
EPrinter CapabilityError(const std::string& message)
{
    // The error code is read before anything else here, as building the strings could overwrite
    // it.
    const DWORD error = ::GetLastError();
    return EPrinter(message + std::to_string(error) + ", (" + Win32ErrorText(error) + ")");
}

// A fixed-width wide field of a driver answer or DEVMODE, up to its first NUL.
std::string FixedText(const wchar_t* text, size_t width)
{
    // Such a field has no terminating NUL when the text fills it completely, so the search for the
    // end stops at width.
    return WideToUtf8(std::wstring_view(text, ::wcsnlen(text, width)));
}

bool Portrait(TPrinterOrientation orientation)
{
    return orientation == poPortrait || orientation == poReversePortrait;
}

// Translates the DEVMODE's duplex value, whose meaning here depends on the orientation:
// DMDUP_VERTICAL is the long edge in portrait and the short edge in landscape. SetDuplex applies
// the same table in reverse, so the two must be changed together. Values outside the three known
// ones give otherwise.
TDuplexOption DuplexOfDevMode(int16_t value, bool portrait, TDuplexOption otherwise)
{
    switch (value) {
    case DMDUP_SIMPLEX:
        return doSimplex;
    case DMDUP_VERTICAL:
        return portrait ? doDuplexLongEdge : doDuplexShortEdge;
    case DMDUP_HORIZONTAL:
        return portrait ? doDuplexShortEdge : doDuplexLongEdge;
    default:
        return otherwise;
    }
}

// Names of a capability list of fixed-width entries (DC_PAPERNAMES and the like).
TStrings CapabilityNames(const std::wstring& device, const std::wstring& port, WORD capability, size_t width,
                         int count)
{
    // The driver fills one fixed-width slot for each name, so entry 2 of a list 64 wide starts at
    // character 128. The buffer is sized from the count asked for earlier, plus one character.
    std::vector<wchar_t> names(static_cast<size_t>(count) * width + 1, L'\0');
    const int got = ::DeviceCapabilitiesW(device.c_str(), port.c_str(), capability, names.data(), nullptr);
    TStrings list;
    // The second answer may differ from the first count. The smaller one limits the loop, and a
    // failure of -1 yields an empty list.
    for (int i = 0; i < std::min(got, count); ++i)
        list.push_back(FixedText(names.data() + static_cast<size_t>(i) * width, width));
    return list;
}

// Reads a capability that is an array of numbers, with T matching the driver's element size: 16
// bits for papers and bins, 32 bits for media types. The element width must be right, as the
// driver writes straight into the vector.
template <typename T>
std::vector<T> CapabilityIds(const std::wstring& device, const std::wstring& port, WORD capability, int count)
{
    std::vector<T> ids(static_cast<size_t>(std::max(count, 0)) + 1, 0);
    const int got = ::DeviceCapabilitiesW(device.c_str(), port.c_str(), capability,
                                          reinterpret_cast<LPWSTR>(ids.data()), nullptr);
    // Cuts the spare element and whatever the driver did not fill. With count 5, an answer of 3
    // leaves three ids and a failure of -1 leaves none.
    ids.resize(static_cast<size_t>(std::clamp(got, 0, count)));
    return ids;
}

// The listed name whose spooler id is id; "" when none has it.
template <typename Id>
std::string NameOfId(const TStrings& names, const std::vector<Id>& ids, Id id)
{
    // Names and ids are parallel lists that may differ in length, so only the common part is
    // searched. When an id occurs twice, the first name is returned.
    for (size_t i = 0; i < std::min(ids.size(), names.size()); ++i) {
        if (ids[i] == id)
            return names[i];
    }
    return {};
}

// The position of name among the names that have an id; -1 when it has none.
template <typename Id>
int IndexWithId(const TStrings& names, const std::vector<Id>& ids, const std::string& name)
{
    // A listed name beyond the end of ids counts as not found, so callers can index ids with the
    // result once they have ruled out -1.
    const int index = IndexOfText(names, name);
    return index >= 0 && static_cast<size_t>(index) < ids.size() ? index : -1;
}

} // namespace

TWinPrinter::TWinPrinter() = default;

TWinPrinter::~TWinPrinter()
{
    // Called in this destructor while the object is still a TWinPrinter, so virtual calls made
    // from it reach the overrides of this class. From the base destructor they would not.
    BeginDestroy();
}

// ---------------------------------------------------------------- the printer list

std::string TWinPrinter::QueryDefaultPrinterName()
{
    // The first call only asks for the length, which includes the terminating NUL. A length still
    // at 0 means there is no default printer to report.
    DWORD length = 0;
    ::GetDefaultPrinterW(nullptr, &length);
    if (length == 0)
        return {};
    std::wstring name(length, L'\0');
    if (!::GetDefaultPrinterW(name.data(), &length))
        return {};
    // Removes the NUL that the reported length counted, which would otherwise stay inside the
    // string and make comparisons with printer names fail.
    name.resize(::wcsnlen(name.c_str(), name.size()));
    return WideToUtf8(name);
}

std::string TWinPrinter::DefaultPrinterName()
{
    return QueryDefaultPrinterName();
}

// Fills list and devices_ side by side. Both must keep the same order, because Current uses the
// printer index as a position in devices_. Entries are added to what devices_ already holds, so
// DoResetPrintersList has to empty it before a new enumeration.
void TWinPrinter::DoEnumPrinters(TStrings& list)
{
    const std::string defaultName = QueryDefaultPrinterName();
    const DWORD flags = LocalsOnly ? PRINTER_ENUM_LOCAL : PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS;
    DWORD needed = 0;
    DWORD count = 0;
    ::EnumPrintersW(flags, nullptr, 2, nullptr, 0, &needed, &count);
    if (needed == 0)
        return;
    std::vector<uint8_t> buffer(needed, 0);
    // If the list outgrows the buffer between the two calls, this one fails and no printers are
    // added.
    if (!::EnumPrintersW(flags, nullptr, 2, buffer.data(), needed, &needed, &count))
        return;
    const auto* info = reinterpret_cast<const PRINTER_INFO_2W*>(buffer.data());
    for (DWORD i = 0; i < count; ++i) {
        TPrinterDevice device;
        device.PrinterName = info[i].pPrinterName ? WideToUtf8(info[i].pPrinterName) : std::string();
        device.DriverName = info[i].pDriverName ? WideToUtf8(info[i].pDriverName) : std::string();
        device.PortName = info[i].pPortName ? WideToUtf8(info[i].pPortName) : std::string();
        // A printer may come without a DEVMODE. Its default names then stay empty and its default
        // ids 0.
        if (const DEVMODEW* dm = info[i].pDevMode) {
            device.DeviceName = FixedText(dm->dmDeviceName, CCHDEVICENAME - 1);
            device.DefaultPaperName = FixedText(dm->dmFormName, CCHFORMNAME - 1);
            device.DefaultPaperId = dm->dmPaperSize;
            device.DefaultBinId = dm->dmDefaultSource;
            device.DefaultDuplex = dm->dmDuplex;
        }
        // The default printer goes to the front of both lists, the others follow in the spooler's
        // order. For printers A, B and C with C as the default, both become C, A, B.
        if (device.PrinterName == defaultName && !defaultName.empty()) {
            list.insert(list.begin(), device.PrinterName);
            devices_.insert(devices_.begin(), std::move(device));
        } else {
            list.push_back(device.PrinterName);
            devices_.push_back(std::move(device));
        }
    }
}

void TWinPrinter::DoResetPrintersList()
{
    // The capability ids go together with the printers they were read from. Clearing
    // paperIdsPrinter_ makes PaperNumbers read the papers again for the next selected printer.
    devices_.clear();
    paperIds_.clear();
    paperIdsPrinter_.clear();
    binIds_.clear();
    mediaTypeIds_.clear();
    TPrinter::DoResetPrintersList();
}

TWinPrinter::TPrinterDevice* TWinPrinter::Current()
{
    if (devices_.empty())
        return nullptr;
    // The index may be out of step with devices_, for example before a printer is selected, so it
    // is checked on both sides. The pointer returned points into devices_ and is valid only until
    // that vector changes.
    const int32_t index = GetPrinterIndex();
    if (index < 0 || index >= static_cast<int32_t>(devices_.size()))
        return nullptr;
    return &devices_[static_cast<size_t>(index)];
}

void* TWinPrinter::CurrentDevMode()
{
    TPrinterDevice* device = Current();
    return device ? AsDevMode(device->DevMode) : nullptr;
}

// Makes the named printer current: releases what belongs to the former one, opens the new handle
// and reads its DEVMODE. Returns its position in devices_, or -1 when the name is not listed or
// its settings cannot be read. A printer that cannot be opened raises instead.
int32_t TWinPrinter::DoSetPrinter(const std::string& name)
{
    auto it = std::find_if(devices_.begin(), devices_.end(),
                           [&](const TPrinterDevice& d) { return d.PrinterName == name; });
    // An unknown name is refused before anything is released, so the former printer keeps its
    // handle and context.
    if (it == devices_.end())
        return -1;
    const auto index = static_cast<size_t>(it - devices_.begin());
    DropDeviceContext();
    ClosePrinterHandle();
    // During destruction no new handle is opened. The position alone is returned.
    if (Destroying())
        return static_cast<int32_t>(index);
    std::wstring wide = Utf8ToWide(name);
    HANDLE handle = nullptr;
    if (!::OpenPrinterW(wide.data(), &handle, nullptr)) {
        printerHandle_ = nullptr;
        throw EPrinter("OpenPrinter exception : " + LastErrorText());
    }
    printerHandle_ = handle;
    // When the settings cannot be read the result is -1, but the handle just opened stays held.
    return LoadDevMode(index) ? static_cast<int32_t>(index) : -1;
}

bool TWinPrinter::LoadDevMode(size_t index)
{
    if (!printerHandle_ || index >= devices_.size())
        return false;
    TPrinterDevice& device = devices_[index];
    std::wstring name = Utf8ToWide(device.PrinterName);
    // With mode 0 DocumentPropertiesW returns the size needed, which includes the driver's private
    // data behind the public DEVMODEW. The buffer therefore has to be sized from this answer and
    // not from sizeof(DEVMODEW).
    const LONG size = ::DocumentPropertiesW(nullptr, printerHandle_, name.data(), nullptr, nullptr, 0);
    if (size <= 0 || static_cast<size_t>(size) < sizeof(DEVMODEW)) {
        // An emptied buffer makes AsDevMode return nullptr, which is how the getters and setters
        // recognize a printer without settings.
        device.DevMode.clear();
        return false;
    }
    device.DevMode.assign(static_cast<size_t>(size), 0);
    if (::DocumentPropertiesW(nullptr, printerHandle_, name.data(), reinterpret_cast<DEVMODEW*>(device.DevMode.data()),
                              nullptr, DM_OUT_BUFFER) != IDOK) {
        device.DevMode.clear();
        return false;
    }
    return true;
}

void TWinPrinter::RequireHandle()
{
    if (!printerHandle_) {
        // Selecting the current printer again is what opens the handle. This also reads its
        // DEVMODE anew, so a DEVMODE pointer fetched before this call may no longer be valid.
        if (TPrinterDevice* device = Current())
            SetPrinter(device->PrinterName);
    }
    if (!printerHandle_)
        throw EPrinter("Printer handle not defined");
}

void TWinPrinter::ClosePrinterHandle()
{
    if (printerHandle_)
        ::ClosePrinter(printerHandle_);
    printerHandle_ = nullptr;
    // The open page belonged to the handle, so its flag must not carry over to the next one.
    rawPageOpen_ = false;
}

// ---------------------------------------------------------------- resolution

int32_t TWinPrinter::GetXDPI()
{
    // Raw mode and an empty printer list answer 72 without creating a context, so that a queue
    // whose driver cannot draw can still be asked.
    if (devices_.empty() || GetRawMode())
        return 72;
    // May create the context and raises when the driver gives none. The context reflects the
    // DEVMODE it was created from, so a changed resolution shows only after it has been dropped.
    EnsureDeviceContext();
    return ::GetDeviceCaps(static_cast<HDC>(deviceContext_), LOGPIXELSX);
}

int32_t TWinPrinter::GetYDPI()
{
    if (devices_.empty() || GetRawMode())
        return 72;
    EnsureDeviceContext();
    return ::GetDeviceCaps(static_cast<HDC>(deviceContext_), LOGPIXELSY);
}

void TWinPrinter::DoDestroy()
{
    // The base aborts a running document first, which needs the handle.
    TPrinter::DoDestroy();
    // Released directly, because DropDeviceContext would keep the context in raw mode. The printer
    // handle is closed last.
    ReleaseDeviceContext();
    devices_.clear();
    ClosePrinterHandle();
}

// ---------------------------------------------------------------- capability lists

const std::vector<uint16_t>& TWinPrinter::PaperNumbers()
{
    TPrinterDevice* device = Current();
    // The numbers are cached for one printer at a time under its name. Selecting another printer
    // makes the names differ and reads them again. The reference returned is to the member itself,
    // so its content changes with the next enumeration.
    if (device && paperIdsPrinter_ != device->PrinterName) {
        TStrings papers;
        DoEnumPapers(papers);
    }
    return paperIds_;
}

void TWinPrinter::DoEnumPapers(TStrings& list)
{
    TPrinter::DoEnumPapers(list);
    paperIds_.clear();
    paperIdsPrinter_.clear();
    if (devices_.empty())
        return;
    RequireHandle();
    const TPrinterDevice& device = *Current();
    paperIdsPrinter_ = device.PrinterName;
    const std::wstring name = Utf8ToWide(device.PrinterName);
    const std::wstring port = Utf8ToWide(device.PortName);
    const int count = ::DeviceCapabilitiesW(name.c_str(), port.c_str(), DC_PAPERNAMES, nullptr, nullptr);
    if (count < 1)
        throw CapabilityError("DoEnumPapers<DC_PAPERNAMES> error : ");
    // Entries already put into the list by the base are skipped: paperIds_ gets one element for
    // each name added from here on.
    const size_t first = list.size();
    for (std::string& paper : CapabilityNames(name, port, DC_PAPERNAMES, 64, count))
        list.push_back(std::move(paper));
    const int ids = ::DeviceCapabilitiesW(name.c_str(), port.c_str(), DC_PAPERS, nullptr, nullptr);
    if (ids <= 0)
        throw CapabilityError("DoEnumPapers<DC_PAPERS> error : ");
    const std::vector<uint16_t> numbers = CapabilityIds<uint16_t>(name, port, DC_PAPERS, ids);
    // Names without a number keep 0, so positions stay aligned. With 5 names and 3 numbers the
    // last two elements are 0.
    paperIds_.assign(list.size() - first, 0);
    for (size_t i = 0; i < std::min(numbers.size(), paperIds_.size()); ++i)
        paperIds_[i] = numbers[i];
}

void TWinPrinter::DoEnumBins(TStrings& list)
{
    list.clear();
    binIds_.clear();
    if (devices_.empty())
        return;
    RequireHandle();
    const TPrinterDevice& device = *Current();
    const std::wstring name = Utf8ToWide(device.PrinterName);
    const std::wstring port = Utf8ToWide(device.PortName);
    const int count = ::DeviceCapabilitiesW(name.c_str(), port.c_str(), DC_BINNAMES, nullptr, nullptr);
    // A negative count is a failed query and raises, while 0 is a printer that names no trays and
    // leaves both lists empty.
    if (count < 0)
        throw CapabilityError("DoEnumBins<DC_BINNAMES> error : ");
    if (count == 0)
        return;
    list = CapabilityNames(name, port, DC_BINNAMES, 24, count);
    const int ids = ::DeviceCapabilitiesW(name.c_str(), port.c_str(), DC_BINS, nullptr, nullptr);
    if (ids <= 0)
        throw CapabilityError("DoEnumBinss<DC_BINS> error : ");
    binIds_ = CapabilityIds<uint16_t>(name, port, DC_BINS, ids);
    // Ids beyond the last name are dropped. Names beyond the last id stay listed, and IndexWithId
    // answers -1 for them.
    binIds_.resize(std::min(binIds_.size(), list.size()));
}

void TWinPrinter::DoEnumMediaTypes(TStrings& list)
{
    list.clear();
    mediaTypeIds_.clear();
    if (devices_.empty())
        return;
    RequireHandle();
    const TPrinterDevice& device = *Current();
    const std::wstring name = Utf8ToWide(device.PrinterName);
    const std::wstring port = Utf8ToWide(device.PortName);
    const int count = ::DeviceCapabilitiesW(name.c_str(), port.c_str(), DC_MEDIATYPENAMES, nullptr, nullptr);
    // Unlike papers and trays, media types are treated as optional: a driver that does not answer
    // gives an empty list and no error.
    if (count <= 0)
        return;
    list = CapabilityNames(name, port, DC_MEDIATYPENAMES, 64, count);
    const int ids = ::DeviceCapabilitiesW(name.c_str(), port.c_str(), DC_MEDIATYPES, nullptr, nullptr);
    // The names stay listed without ids here. DoSetMediaTypeName then finds no position for them
    // and passes the name on to the base.
    if (ids <= 0)
        return;
    mediaTypeIds_ = CapabilityIds<uint32_t>(name, port, DC_MEDIATYPES, ids);
    mediaTypeIds_.resize(std::min(mediaTypeIds_.size(), list.size()));
}

void TWinPrinter::DoEnumFonts(TStrings& list)
{
    list.clear();
    if (devices_.empty() || GetRawMode())
        return;
    EnsureDeviceContext();
    LOGFONTW wanted{};
    // An empty face name together with DEFAULT_CHARSET makes the enumeration cover all families in
    // all character sets.
    wanted.lfCharSet = DEFAULT_CHARSET;
    ::EnumFontFamiliesExW(
        static_cast<HDC>(deviceContext_), &wanted,
        [](const LOGFONTW* font, const TEXTMETRICW*, DWORD, LPARAM param) -> int {
            // The lambda captures nothing, as it has to convert to a plain callback pointer. The
            // list therefore travels in the LPARAM.
            auto& names = *reinterpret_cast<TStrings*>(param);
            const std::string name = FixedText(font->lfFaceName, LF_FACESIZE);
            // The same family is reported once for each character set it supports, so repeated
            // names are skipped.
            if (std::find(names.begin(), names.end(), name) == names.end())
                names.push_back(name);
            // Any value other than 0 continues the enumeration.
            return 1;
        },
        reinterpret_cast<LPARAM>(&list), 0);
}

// ---------------------------------------------------------------- papers

std::string TWinPrinter::DoGetPaperName()
{
    auto* dm = static_cast<DEVMODEW*>(CurrentDevMode());
    if (!dm)
        return {};
    const TStrings& papers = PaperSize().SupportedPapers();
    // The paper number is matched first. dmPaperSize is signed while the driver's list is
    // unsigned, so the cast is needed for high numbers: 40000 is stored as -25536 and only matches
    // again after it.
    const std::string byId = NameOfId(papers, PaperNumbers(), static_cast<uint16_t>(dm->dmPaperSize));
    if (!byId.empty())
        return byId;
    // When no listed paper has the number, the form name is tried, and after it the first listed
    // paper.
    const std::string form = FixedText(dm->dmFormName, CCHFORMNAME);
    if (IndexOfText(papers, form) >= 0)
        return form;
    return papers.empty() ? std::string() : papers.front();
}

std::string TWinPrinter::DoGetDefaultPaperName()
{
    TPrinterDevice* device = Current();
    if (!device)
        return {};
    // Copies of the record's values, so the calls below may change the record without affecting
    // them.
    const std::string defaultName = device->DefaultPaperName;
    const int16_t defaultId = device->DefaultPaperId;
    const TStrings& papers = PaperSize().SupportedPapers();
    const std::string byId = NameOfId(papers, PaperNumbers(), static_cast<uint16_t>(defaultId));
    if (!byId.empty())
        return byId;
    if (IndexOfText(papers, defaultName) >= 0)
        return defaultName;
    return papers.empty() ? std::string() : papers.front();
}

void TWinPrinter::DoSetPaperName(const std::string& name)
{
    TPrinter::DoSetPaperName(name);
    auto* dm = static_cast<DEVMODEW*>(CurrentDevMode());
    if (!dm)
        return;
    const std::vector<uint16_t>& ids = PaperNumbers();
    // A name without a driver number leaves the DEVMODE unchanged, though the base has already
    // been told of it.
    const int index = IndexWithId(PaperSize().SupportedPapers(), ids, name);
    if (index < 0)
        return;
    // Without a running document the context is dropped and rebuilt from the new settings on next
    // use. A running document must keep its context, and ResetRunningDocument applies the change
    // to it.
    if (!Printing())
        DropDeviceContext();
    dm->dmFields |= DM_PAPERSIZE;
    dm->dmPaperLength = 0;
    dm->dmPaperWidth = 0;
    // The number is stored bit for bit in a signed field. DoGetPaperName casts it back before
    // comparing.
    dm->dmPaperSize = static_cast<short>(ids[static_cast<size_t>(index)]);
    ResetRunningDocument();
}

bool TWinPrinter::SetCustomPaper(int16_t paperId, int16_t width, int16_t length)
{
    auto* dm = static_cast<DEVMODEW*>(CurrentDevMode());
    if (!dm)
        return false;
    if (!Printing())
        DropDeviceContext();
    // Length and width override the paper number; a driver that reads a
    // flagged number first (Wine's) would take that paper's size instead.
    dm->dmFields = (dm->dmFields & ~DM_PAPERSIZE) | DM_PAPERLENGTH | DM_PAPERWIDTH;
    dm->dmPaperLength = length;
    dm->dmPaperWidth = width;
    // The number is stored although its flag is off, so that DoGetPaperName can still find the
    // name of the custom paper by it.
    dm->dmPaperSize = paperId;
    ResetRunningDocument();
    return true;
}

namespace {

// The driver's paper number for sizes of the user's own; 0 when it lists none.
uint16_t CustomPaperNumber(const std::vector<uint16_t>& numbers)
{
    // The first of the two numbers in the driver's order is taken.
    for (uint16_t n : numbers) {
        if (n == DMPAPER_USER || n == 32767)
            return n;
    }
    return 0;
}

} // namespace

bool TWinPrinter::GetCustomPaperLimits(double& minWidth, double& minHeight, double& maxWidth, double& maxHeight)
{
    TPrinterDevice* device = Current();
    if (!device || CustomPaperNumber(PaperNumbers()) == 0)
        return false;
    const std::wstring name = Utf8ToWide(device->PrinterName);
    const std::wstring port = Utf8ToWide(device->PortName);
    // Tenths of a millimetre, the width in the low word and the length in the high one.
    const DWORD least = static_cast<DWORD>(::DeviceCapabilitiesW(name.c_str(), port.c_str(), DC_MINEXTENT, nullptr, nullptr));
    const DWORD most = static_cast<DWORD>(::DeviceCapabilitiesW(name.c_str(), port.c_str(), DC_MAXEXTENT, nullptr, nullptr));
    // 254 tenths of a millimetre are one inch of 72 points, so a width of 1000 tenths gives about
    // 283.46 points.
    const auto points = [](unsigned tenths) { return tenths * 72.0 / 254.0; };
    // A failed query answers -1, which as a DWORD has both words full and would pass for a huge
    // size. A maximum with a zero side is not usable either.
    const bool known = least != static_cast<DWORD>(-1) && most != static_cast<DWORD>(-1) && LOWORD(most) > 0 &&
                       HIWORD(most) > 0;
    // Without usable limits the range is what the DEVMODE's signed 16-bit fields can hold, 1 to
    // 32767 tenths, or about 0.28 to 9288.28 points.
    minWidth = known ? points(LOWORD(least)) : points(1);
    minHeight = known ? points(HIWORD(least)) : points(1);
    maxWidth = known ? points(LOWORD(most)) : points(SHRT_MAX);
    maxHeight = known ? points(HIWORD(most)) : points(SHRT_MAX);
    return true;
}

void TWinPrinter::SetCustomPaper(const std::string& name, double width, double height)
{
    double minWidth = 0, minHeight = 0, maxWidth = 0, maxHeight = 0;
    if (!GetCustomPaperLimits(minWidth, minHeight, maxWidth, maxHeight))
        throw EPrinter("The printer takes no custom paper");
    // Within half a tenth of a millimetre of the limits.
    const double slack = 72.0 / 508.0;
    // The negated comparisons also reject a NaN, which would pass all the limit checks after them.
    if (!(width > 0) || !(height > 0) || width < minWidth - slack || height < minHeight - slack ||
        width > maxWidth + slack || height > maxHeight + slack)
        throw EPrinter("The custom paper " + name + " is outside the printer's limits");
    // Back to the driver's unit: 612 points are 8.5 inches and give 2159 tenths. The clamp is
    // needed because of the slack, which could otherwise let a size at the upper limit round to
    // 32768 and overflow the 16-bit field.
    const int32_t tenthsWide = std::clamp(RoundHalfEven(width / 72.0 * 254.0), 1, SHRT_MAX);
    const int32_t tenthsLong = std::clamp(RoundHalfEven(height / 72.0 * 254.0), 1, SHRT_MAX);
    const auto number = static_cast<int16_t>(CustomPaperNumber(PaperNumbers()));
    if (!SetCustomPaper(number, static_cast<int16_t>(tenthsWide), static_cast<int16_t>(tenthsLong)))
        throw EPrinter("The printer takes no custom paper");
}

int32_t TWinPrinter::DoGetPaperRect(const std::string& name, TPaperRect& rect)
{
    if (GetRawMode() || devices_.empty())
        return -1;
    // The current paper is measured on the device context, which knows the printable area. Other
    // papers have only the size from the driver's list.
    if (name == DoGetPaperName()) {
        EnsureDeviceContext();
        const auto dc = static_cast<HDC>(deviceContext_);
        const int offsetX = ::GetDeviceCaps(dc, PHYSICALOFFSETX);
        const int offsetY = ::GetDeviceCaps(dc, PHYSICALOFFSETY);
        rect.PhysicalRect = TRect{0, 0, ::GetDeviceCaps(dc, PHYSICALWIDTH), ::GetDeviceCaps(dc, PHYSICALHEIGHT)};
        // The printable area starts at the physical offset. With an offset of 100 and a HORZRES of
        // 4760 dots it spans 100 to 4860 horizontally.
        rect.WorkRect = TRect{offsetX, offsetY, offsetX + ::GetDeviceCaps(dc, HORZRES),
                              offsetY + ::GetDeviceCaps(dc, VERTRES)};
        return 1;
    }
    const TStrings& papers = PaperSize().SupportedPapers();
    const int index = IndexOfText(papers, name);
    if (index < 0)
        return -1;
    const TPrinterDevice& device = *Current();
    const std::wstring printer = Utf8ToWide(device.PrinterName);
    const std::wstring port = Utf8ToWide(device.PortName);
    const int count = ::DeviceCapabilitiesW(printer.c_str(), port.c_str(), DC_PAPERSIZE, nullptr, nullptr);
    // The sizes are taken to be in the order of the supported papers, so an index beyond the
    // reported count has no size. The check is repeated after the second call, which may return
    // fewer.
    if (count <= index)
        return -1;
    std::vector<POINT> sizes(static_cast<size_t>(count) + 1);
    const int got = ::DeviceCapabilitiesW(printer.c_str(), port.c_str(), DC_PAPERSIZE,
                                          reinterpret_cast<LPWSTR>(sizes.data()), nullptr);
    if (got <= index)
        return -1;
    // Tenths of a millimetre to dots; no margins are known for another paper.
    const POINT size = sizes[static_cast<size_t>(index)];
    // An A4 sheet of 2100 x 2970 tenths at 600 dpi becomes 4961 x 7016 dots. GetXDPI and GetYDPI
    // may create the context here.
    rect.PhysicalRect = TRect{0, 0, RoundHalfEven(size.x * static_cast<double>(GetXDPI()) / 254.0),
                              RoundHalfEven(size.y * static_cast<double>(GetYDPI()) / 254.0)};
    rect.WorkRect = rect.PhysicalRect;
    return 1;
}

// ---------------------------------------------------------------- settings

int32_t TWinPrinter::DoGetCopies()
{
    auto* dm = static_cast<DEVMODEW*>(CurrentDevMode());
    if (!dm)
        return TPrinter::DoGetCopies();
    // A DEVMODE that carries no copy count holds 0, which is reported as one copy.
    return dm->dmCopies != 0 ? dm->dmCopies : 1;
}

void TWinPrinter::DoSetCopies(int32_t copies)
{
    TPrinter::DoSetCopies(copies);
    auto* dm = static_cast<DEVMODEW*>(CurrentDevMode());
    if (copies <= 0 || !dm)
        return;
    DropDeviceContext();
    dm->dmFields |= DM_COPIES;
    // The field is a signed 16-bit number, so 40000 copies are stored as 32767 instead of turning
    // negative.
    dm->dmCopies = static_cast<short>(std::min<int32_t>(copies, SHRT_MAX));
}

TPrinterOrientation TWinPrinter::DoGetOrientation()
{
    auto* dm = static_cast<DEVMODEW*>(CurrentDevMode());
    if (dm && dm->dmOrientation == DMORIENT_PORTRAIT)
        return poPortrait;
    if (dm && dm->dmOrientation == DMORIENT_LANDSCAPE)
        return poLandscape;
    // Reached without a DEVMODE or with an orientation value other than the two above. The base
    // then answers with what it has stored.
    return TPrinter::DoGetOrientation();
}

void TWinPrinter::DoSetOrientation(TPrinterOrientation orientation)
{
    TPrinter::DoSetOrientation(orientation);
    auto* dm = static_cast<DEVMODEW*>(CurrentDevMode());
    if (!dm)
        return;
    if (!Printing())
        DropDeviceContext();
    dm->dmFields |= DM_ORIENTATION;
    // The DEVMODE has no reversed orientations, so poReversePortrait is stored as portrait and the
    // remaining values as landscape. Reading it back gives the plain orientation.
    dm->dmOrientation = Portrait(orientation) ? DMORIENT_PORTRAIT : DMORIENT_LANDSCAPE;
    ResetRunningDocument();
}

TDuplexOption TWinPrinter::GetDuplex()
{
    auto* dm = static_cast<DEVMODEW*>(CurrentDevMode());
    if (!dm)
        return TPrinter::GetDuplex();
    // The result follows the current orientation: an unchanged DMDUP_VERTICAL reads as long edge
    // in portrait and as short edge after a switch to landscape.
    return DuplexOfDevMode(dm->dmDuplex, Portrait(DoGetOrientation()), TPrinter::GetDuplex());
}

void TWinPrinter::SetDuplex(TDuplexOption value)
{
    TPrinter::SetDuplex(value);
    // The default is replaced by the duplex setting the printer had when it was enumerated,
    // because the DEVMODE has no value of its own for it.
    if (value == doDefault)
        value = DoGetDefaultDuplex();
    auto* dm = static_cast<DEVMODEW*>(CurrentDevMode());
    if (!dm)
        return;
    if (!Printing())
        DropDeviceContext();
    // Long edge in landscape is written as DMDUP_HORIZONTAL, which GetDuplex turns back into long
    // edge. A value that is none of the three leaves dmDuplex as it was.
    const bool portrait = Portrait(DoGetOrientation());
    dm->dmFields |= DM_DUPLEX;
    if (value == doSimplex)
        dm->dmDuplex = DMDUP_SIMPLEX;
    else if (value == doDuplexLongEdge)
        dm->dmDuplex = portrait ? DMDUP_VERTICAL : DMDUP_HORIZONTAL;
    else if (value == doDuplexShortEdge)
        dm->dmDuplex = portrait ? DMDUP_HORIZONTAL : DMDUP_VERTICAL;
    ResetRunningDocument();
}

TDuplexOption TWinPrinter::DoGetDefaultDuplex()
{
    TPrinterDevice* device = Current();
    if (!device)
        return TPrinter::DoGetDefaultDuplex();
    // Uses the value from the enumeration, not the DEVMODE in use, so earlier SetDuplex calls do
    // not change the answer.
    return DuplexOfDevMode(device->DefaultDuplex, Portrait(DoGetOrientation()), TPrinter::DoGetDefaultDuplex());
}

std::string TWinPrinter::DoGetDefaultBinName()
{
    TPrinterDevice* device = Current();
    if (!device)
        return {};
    const auto defaultBin = static_cast<uint16_t>(device->DefaultBinId);
    // binIds_ is passed by reference, so ids filled in while GetBins runs are seen by the search.
    // A tray id that is not listed gives an empty name.
    return NameOfId(GetBins(), binIds_, defaultBin);
}

std::string TWinPrinter::DoGetBinName()
{
    auto* dm = static_cast<DEVMODEW*>(CurrentDevMode());
    if (!dm)
        return {};
    const auto source = static_cast<uint16_t>(dm->dmDefaultSource);
    return NameOfId(GetBins(), binIds_, source);
}

void TWinPrinter::DoSetBinName(const std::string& name)
{
    if (!CurrentDevMode())
        throw EPrinter("DoSetBinName error : unable to get current DevMode");
    // A name without a tray id goes to the base and leaves the DEVMODE untouched.
    const int index = IndexWithId(GetBins(), binIds_, name);
    if (index < 0) {
        TPrinter::DoSetBinName(name);
        return;
    }
    DropDeviceContext();
    // Fetched only after the tray lookup: listing trays can reselect the printer through
    // RequireHandle, and LoadDevMode then replaces the buffer an earlier pointer would point into.
    auto* dm = static_cast<DEVMODEW*>(CurrentDevMode());
    dm->dmFields |= DM_DEFAULTSOURCE;
    dm->dmDefaultSource = static_cast<short>(binIds_[static_cast<size_t>(index)]);
}

std::string TWinPrinter::DoGetMediaTypeName()
{
    auto* dm = static_cast<DEVMODEW*>(CurrentDevMode());
    if (!dm)
        return {};
    const uint32_t type = dm->dmMediaType;
    // The media type is an unsigned 32-bit field like the driver's ids, so no cast is needed here,
    // unlike for papers and trays.
    return NameOfId(GetMediaTypes(), mediaTypeIds_, type);
}

void TWinPrinter::DoSetMediaTypeName(const std::string& name)
{
    if (!CurrentDevMode())
        throw EPrinter("DoSetMediaTypeName error : unable to get current DevMode");
    const int index = IndexWithId(GetMediaTypes(), mediaTypeIds_, name);
    if (index < 0) {
        TPrinter::DoSetMediaTypeName(name);
        return;
    }
    DropDeviceContext();
    // Fetched after the lookup for the same reason as in DoSetBinName: reselecting the printer
    // replaces the DEVMODE buffer.
    auto* dm = static_cast<DEVMODEW*>(CurrentDevMode());
    dm->dmFields |= DM_MEDIATYPE;
    dm->dmMediaType = mediaTypeIds_[static_cast<size_t>(index)];
}

// ---------------------------------------------------------------- spooler information

std::vector<uint8_t> TWinPrinter::PrinterInfo2(const char* message)
{
    // The first call only asks for the size. The answer is larger than the structure, since the
    // strings it points to are placed in the same buffer.
    DWORD needed = 0;
    ::GetPrinterW(printerHandle_, 2, nullptr, 0, &needed);
    std::vector<uint8_t> buffer(std::max<DWORD>(needed, sizeof(PRINTER_INFO_2W)), 0);
    if (needed == 0 || !::GetPrinterW(printerHandle_, 2, buffer.data(), static_cast<DWORD>(buffer.size()), &needed))
        throw EPrinter(message + LastErrorText());
    return buffer;
}

namespace {

const PRINTER_INFO_2W& Info2(const std::vector<uint8_t>& buffer)
{
    // The reference and the string pointers inside the structure point into buffer and are valid
    // only as long as it lives.
    return *reinterpret_cast<const PRINTER_INFO_2W*>(buffer.data());
}

} // namespace

bool TWinPrinter::GetShared()
{
    // The temporary buffer lives until the end of this expression, which is long enough to read a
    // single field.
    return (Info2(PrinterInfo2("GetShared failed : ")).Attributes & PRINTER_ATTRIBUTE_SHARED) != 0;
}

bool TWinPrinter::GetIsFax()
{
    return (Info2(PrinterInfo2("GetIsFax failed : ")).Attributes & PRINTER_ATTRIBUTE_FAX) != 0;
}

std::string TWinPrinter::GetPort()
{
    // The buffer is held in a variable because the port name lies inside it and is read after this
    // statement.
    const std::vector<uint8_t> buffer = PrinterInfo2("GetPort failed : ");
    return Info2(buffer).pPortName ? WideToUtf8(Info2(buffer).pPortName) : std::string();
}

bool TWinPrinter::GetIsConnected()
{
    const PRINTER_INFO_2W& info = Info2(PrinterInfo2("GetIsConnected failed : "));
    return !(info.Attributes & PRINTER_ATTRIBUTE_WORK_OFFLINE) &&
           !(info.Status & (PRINTER_STATUS_OFFLINE | PRINTER_STATUS_NOT_AVAILABLE));
}

bool TWinPrinter::GetIsBidi()
{
    return (Info2(PrinterInfo2("GetIsBidi failed : ")).Attributes & PRINTER_ATTRIBUTE_ENABLE_BIDI) != 0;
}

bool TWinPrinter::GetIsRaw()
{
    return (Info2(PrinterInfo2("GetIsRaw failed : ")).Attributes & PRINTER_ATTRIBUTE_RAW_ONLY) != 0;
}

TPrinterType TWinPrinter::GetPrinterType()
{
    DWORD needed = 0;
    ::GetPrinterW(printerHandle_, 4, nullptr, 0, &needed);
    std::vector<uint8_t> buffer(std::max<DWORD>(needed, sizeof(PRINTER_INFO_4W)), 0);
    // An unreadable printer raises here, so ptLocal is not returned as a fallback for a failed
    // query.
    if (needed == 0 || !::GetPrinterW(printerHandle_, 4, buffer.data(), static_cast<DWORD>(buffer.size()), &needed))
        throw EPrinter("GetPrinterType failed : " + LastErrorText());
    const auto& info = *reinterpret_cast<const PRINTER_INFO_4W*>(buffer.data());
    return (info.Attributes & PRINTER_ATTRIBUTE_NETWORK) ? ptNetwork : ptLocal;
}

TPrinterState TWinPrinter::DoGetPrinterState()
{
    const PRINTER_INFO_2W& info = Info2(PrinterInfo2("GetPrinterState failed : "));
    switch (info.Status) {
    case 0:
        return info.cJobs != 0 ? psPrinting : psReady;
    case PRINTER_STATUS_PAUSED:
    case PRINTER_STATUS_ERROR:
    case PRINTER_STATUS_PAPER_JAM:
    case PRINTER_STATUS_PAPER_OUT:
    case PRINTER_STATUS_PAPER_PROBLEM:
    case PRINTER_STATUS_NO_TONER:
    case PRINTER_STATUS_PAGE_PUNT:
    case PRINTER_STATUS_USER_INTERVENTION:
    case PRINTER_STATUS_OUT_OF_MEMORY:
    case PRINTER_STATUS_DOOR_OPEN:
        return psStopped;
    case PRINTER_STATUS_PENDING_DELETION:
    case PRINTER_STATUS_IO_ACTIVE:
    case PRINTER_STATUS_PRINTING:
    case PRINTER_STATUS_WAITING:
    case PRINTER_STATUS_PROCESSING:
    case PRINTER_STATUS_INITIALIZING:
    case PRINTER_STATUS_WARMING_UP:
        return psPrinting;
    default:
        return psUndefined;
    }
}

uint32_t TWinPrinter::GetPrinterStatus()
{
    try {
        // Failure is turned into 0, the same value as a printer with no status bit set. Callers
        // who must tell the two apart need one of the raising getters.
        return Info2(PrinterInfo2("")).Status;
    } catch (const std::exception&) {
        return 0;
    }
}

bool TWinPrinter::GetCanPrint()
{
    // Only psStopped rules printing out. An undefined state counts as able to print, and an error
    // while reading the state is passed on to the caller.
    return DoGetPrinterState() != psStopped;
}

bool TWinPrinter::GetCanRenderCopies()
{
    TPrinterDevice* device = Current();
    if (!device)
        return TPrinter::GetCanRenderCopies();
    const std::wstring name = Utf8ToWide(device->PrinterName);
    const std::wstring port = Utf8ToWide(device->PortName);
    // Asks with the printer's current DEVMODE, or the driver's defaults when there is none. A
    // maximum of 1 and the failure value -1 both mean that the printer does not make the copies
    // itself.
    return ::DeviceCapabilitiesW(name.c_str(), port.c_str(), DC_COPIES, nullptr, AsDevMode(device->DevMode)) > 1;
}

bool TWinPrinter::GetCanDuplex()
{
    TPrinterDevice* device = Current();
    if (!device)
        return false;
    // The printer name, not the DEVMODE's device name: that one is cut at 31 characters.
    const std::wstring name = Utf8ToWide(device->PrinterName);
    const std::wstring port = Utf8ToWide(device->PortName);
    // Only an answer of 1 counts, so a failed query with -1 reads as no duplex.
    return ::DeviceCapabilitiesW(name.c_str(), port.c_str(), DC_DUPLEX, nullptr, nullptr) == 1;
}

std::string TWinPrinter::GetManufacturer()
{
    RequireHandle();
    DWORD needed = 0;
    ::GetPrinterDriverW(printerHandle_, nullptr, 6, nullptr, 0, &needed);
    // A driver that gives no information results in an empty name. Only a printer that cannot be
    // opened raises, in RequireHandle.
    if (needed == 0)
        return {};
    std::vector<uint8_t> buffer(std::max<DWORD>(needed, sizeof(DRIVER_INFO_6W)), 0);
    if (!::GetPrinterDriverW(printerHandle_, nullptr, 6, buffer.data(), static_cast<DWORD>(buffer.size()), &needed))
        return {};
    const auto& info = *reinterpret_cast<const DRIVER_INFO_6W*>(buffer.data());
    return info.pszMfgName ? WideToUtf8(info.pszMfgName) : std::string();
}

// ---------------------------------------------------------------- status names

TStrings PrinterStatusToStrings(uint32_t status)
{
    // The order of this table is the order of the result, whatever the bit values: status 0x3
    // gives "ERROR" and then "PAUSED".
    static const std::pair<uint32_t, const char*> kNames[] = {
        {0x200, "BUSY"},
        {0x400000, "DOOR_OPEN"},
        {0x2, "ERROR"},
        {0x8000, "INITIALIZING"},
        {0x100, "IO_ACTIVE"},
        {0x20, "MANUAL_FEED"},
        {0x40000, "NO_TONER"},
        {0x1000, "NOT_AVAILABLE"},
        {0x80, "OFFLINE"},
        {0x200000, "OUT_OF_MEMORY"},
        {0x800, "OUTPUT_BIN_FULL"},
        {0x80000, "PAGE_PUNT"},
        {0x8, "PAPER_JAM"},
        {0x10, "PAPER_OUT"},
        {0x40, "PAPER_PROBLEM"},
        {0x1, "PAUSED"},
        {0x4, "PENDING_DELETION"},
        {0x1000000, "POWER_SAVE"},
        {0x400, "PRINTING"},
        {0x4000, "PROCESSING"},
        {0x800000, "SERVER_UNKNOWN"},
        {0x20000, "TONER_LOW"},
        {0x100000, "USER_INTERVENTION"},
        {0x2000, "WAITING"},
        {0x10000, "WARMING_UP"},
    };
    TStrings names;
    for (const auto& [bit, name] : kNames) {
        // Each set bit adds its name. Bits missing from the table are ignored, and a status of 0
        // gives an empty list.
        if (status & bit)
            names.emplace_back(name);
    }
    return names;
}

} // namespace orvn
