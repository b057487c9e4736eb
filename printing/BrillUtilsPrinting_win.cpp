// The Windows bodies of the printer utilities: custom paper from the
// driver's paper numbers, cancelling the user's own jobs, the default printer
// through the profile, duplex, the Shell's printer icons and the driver's
// name and version from WMI.
#include "printing/BrillUtilsPrinting.h"

#include "core/BrillUtilsPlatform.h"
#include "core/BrillUtilsWinRules.h"
#include "core/PrinterIconCache.h"
#include "core/WinCom.h"
#include "core/WinText.h"
#include "core/WmiQuery.h"
#include "printing/BrillUtilsPrinting_win.h"
#include "printing/WinPrinter.h"

#include <objbase.h>
#include <commctrl.h>
#include <commoncontrols.h>
#include <shellapi.h>
#include <shlobj.h>
#include <shlwapi.h>
#include <wincodec.h>
#include <winspool.h>
// winspool.h's A/W names of functions that are also this agent's names.
#undef SetDefaultPrinter
#undef SetPrinter
#undef GetPrinter
#undef OpenPrinter
#undef EnumPrinters
#undef SetJob

namespace orvn {

namespace {

class TSpoolerHandle {
public:
    ~TSpoolerHandle()
    {
        if (h_)
            ::ClosePrinter(h_);
    }
    HANDLE* Out() { return &h_; }
    HANDLE Get() const { return h_; }

private:
    HANDLE h_ = nullptr;
};

std::string ErrorCode(DWORD code) { return std::to_string(static_cast<unsigned long>(code)); }

// The spooler's jobs of an open printer (level 1: id and owner).
std::vector<TSpoolerJob> ListJobs(HANDLE printer)
{
    DWORD needed = 0, count = 0;
    std::vector<uint8_t> buffer;
    for (int attempt = 0; attempt < 4; ++attempt) {
        if (::EnumJobsW(printer, 0, 0xFFFFFFFF, 1, buffer.empty() ? nullptr : buffer.data(),
                        static_cast<DWORD>(buffer.size()), &needed, &count)) {
            std::vector<TSpoolerJob> jobs;
            const auto* info = reinterpret_cast<const JOB_INFO_1W*>(buffer.data());
            for (DWORD i = 0; i < count; ++i)
                jobs.push_back({info[i].JobId, info[i].pUserName ? WideToUtf8(info[i].pUserName) : std::string()});
            return jobs;
        }
        const DWORD error = ::GetLastError();
        if (error != ERROR_INSUFFICIENT_BUFFER || needed <= buffer.size())
            throw Exception("Could not delete print jobs. Error code: " + ErrorCode(error));
        buffer.assign(needed, 0);
    }
    throw Exception("Could not delete print jobs. Error code: " + ErrorCode(ERROR_INSUFFICIENT_BUFFER));
}

std::string CurrentUserName()
{
    wchar_t name[257];
    DWORD size = 257;
    return ::GetUserNameW(name, &size) ? WideToUtf8(name) : std::string();
}

// The profile entry section/key, as much as fits in 254 characters.
std::wstring ProfileEntry(const wchar_t* section, const std::wstring& key)
{
    wchar_t value[255] = {};
    ::GetProfileStringW(section, key.c_str(), L"", value, 255);
    return value;
}

TPrinterIconCache& IconCache()
{
    static TPrinterIconCache cache;
    return cache;
}

int ImageListFor(int32_t sizeIndex)
{
    switch (sizeIndex) {
    case 1: return SHIL_SMALL;
    case 3: return SHIL_EXTRALARGE;
    case 4: return SHIL_JUMBO;
    default: return SHIL_LARGE;
    }
}

// 32-bit BGRA pixels, top row first, as PNG through WIC.
ByteArray EncodePng(const std::vector<uint8_t>& pixels, UINT width, UINT height)
{
    TComPtr<IWICImagingFactory> factory;
    if (FAILED(::CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                                  factory.OutVoid())))
        return {};
    TComPtr<IWICBitmap> bitmap;
    if (FAILED(factory->CreateBitmapFromMemory(width, height, GUID_WICPixelFormat32bppBGRA, width * 4,
                                               static_cast<UINT>(pixels.size()), const_cast<BYTE*>(pixels.data()),
                                               bitmap.Out())))
        return {};
    TComPtr<IStream> stream;
    if (FAILED(::CreateStreamOnHGlobal(nullptr, TRUE, stream.Out())))
        return {};
    TComPtr<IWICBitmapEncoder> encoder;
    TComPtr<IWICBitmapFrameEncode> frame;
    WICPixelFormatGUID format = GUID_WICPixelFormat32bppBGRA;
    if (FAILED(factory->CreateEncoder(GUID_ContainerFormatPng, nullptr, encoder.Out())) ||
        FAILED(encoder->Initialize(stream.Get(), WICBitmapEncoderNoCache)) ||
        FAILED(encoder->CreateNewFrame(frame.Out(), nullptr)) || FAILED(frame->Initialize(nullptr)) ||
        FAILED(frame->SetSize(width, height)) || FAILED(frame->SetPixelFormat(&format)) ||
        FAILED(frame->WriteSource(bitmap.Get(), nullptr)) || FAILED(frame->Commit()) || FAILED(encoder->Commit()))
        return {};
    HGLOBAL memory = nullptr;
    if (FAILED(::GetHGlobalFromStream(stream.Get(), &memory)))
        return {};
    STATSTG stat{};
    if (FAILED(stream->Stat(&stat, STATFLAG_NONAME)))
        return {};
    const void* data = ::GlobalLock(memory);
    if (!data)
        return {};
    ByteArray png(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + stat.cbSize.QuadPart);
    ::GlobalUnlock(memory);
    return png;
}

// The icon's pixels read as a 32-bit bottom-up image, turned upright.
ByteArray IconPng(HICON icon)
{
    ICONINFO info{};
    if (!::GetIconInfo(icon, &info))
        return {};
    ByteArray png;
    HBITMAP colour = info.hbmColor ? info.hbmColor : info.hbmMask;
    BITMAP bm{};
    if (::GetObjectW(colour, sizeof bm, &bm) && bm.bmWidth > 0 && bm.bmHeight > 0) {
        const UINT width = static_cast<UINT>(bm.bmWidth);
        const UINT height = static_cast<UINT>(info.hbmColor ? bm.bmHeight : bm.bmHeight / 2);
        BITMAPINFO bi{};
        bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
        bi.bmiHeader.biWidth = static_cast<LONG>(width);
        bi.bmiHeader.biHeight = static_cast<LONG>(height);
        bi.bmiHeader.biPlanes = 1;
        bi.bmiHeader.biBitCount = 32;
        bi.bmiHeader.biCompression = BI_RGB;
        std::vector<uint8_t> bottomUp(static_cast<size_t>(width) * height * 4);
        HDC dc = ::GetDC(nullptr);
        const int rows = ::GetDIBits(dc, colour, 0, height, bottomUp.data(), &bi, DIB_RGB_COLORS);
        ::ReleaseDC(nullptr, dc);
        if (rows == static_cast<int>(height)) {
            std::vector<uint8_t> upright(bottomUp.size());
            const size_t stride = static_cast<size_t>(width) * 4;
            for (UINT y = 0; y < height; ++y)
                std::copy_n(bottomUp.data() + (height - 1 - y) * stride, stride, upright.data() + y * stride);
            png = EncodePng(upright, width, height);
        }
    }
    if (info.hbmColor)
        ::DeleteObject(info.hbmColor);
    if (info.hbmMask)
        ::DeleteObject(info.hbmMask);
    return png;
}

} // namespace

namespace detail {

// Only the user's own jobs: a page may not cancel what others printed, and
// use access is all that takes (no administrator rights needed).
void CancelPrinterJobs(TPrinter& printer)
{
    const std::string name = printer.PrinterName();
    std::wstring wide = Utf8ToWide(name);
    PRINTER_DEFAULTSW defaults{nullptr, nullptr, PRINTER_ACCESS_USE};
    TSpoolerHandle handle;
    if (!::OpenPrinterW(wide.data(), handle.Out(), &defaults))
        throw Exception("Could not open printer name: " + name + " - Error code: " + ErrorCode(::GetLastError()));
    for (uint32_t id : OwnJobIds(ListJobs(handle.Get()), CurrentUserName())) {
        // A job that ended meanwhile is no failure.
        if (!::SetJobW(handle.Get(), id, 0, nullptr, JOB_CONTROL_DELETE) &&
            ::GetLastError() != ERROR_INVALID_PARAMETER)
            throw Exception("Could not delete print jobs. Error code: " + ErrorCode(::GetLastError()));
    }
}

} // namespace detail

int32_t PrinterSupportsCustomPaper(TPrinter& printer)
{
    auto* winPrinter = dynamic_cast<TWinPrinter*>(&printer);
    if (!winPrinter)
        return 0;
    try {
        for (uint16_t number : winPrinter->PaperNumbers()) {
            if (number == DMPAPER_USER || number == 32767)
                return number;
        }
    } catch (const std::exception&) {
        // No paper list from the driver: no custom paper.
    }
    return 0;
}

bool SetDefaultPrinter(const std::string& name)
{
    const std::wstring printer = Utf8ToWide(name);
    if (printer.empty())
        return false;
    const std::wstring devices = ProfileEntry(L"Devices", printer);
    if (devices.find_first_not_of(L" \t") == std::wstring::npos)
        return false;
    const std::wstring value = printer + L"," + devices;
    // The entry is cleared before it is set; a profile that will not clear
    // it must not hold the caller in a loop.
    for (int attempt = 0; attempt < 8 && !ProfileEntry(L"Windows", L"Device").empty(); ++attempt)
        ::WriteProfileStringW(L"Windows", L"Device", L"");
    if (!::WriteProfileStringW(L"Windows", L"Device", value.c_str()))
        return false;
    return true;
}

bool PrinterSupportsDuplex(TPrinter& printer)
{
    try {
        return printer.GetPrinterIndex() != -1 && printer.GetCanDuplex();
    } catch (const std::exception&) {
        return false;
    }
}

void LoadPrinterIcons(int32_t sizeIndex)
{
    TPrinterIconCache& cache = IconCache();
    cache.Clear();
    PIDLIST_ABSOLUTE folder = nullptr;
    if (FAILED(::SHGetKnownFolderIDList(FOLDERID_PrintersFolder, 0, nullptr, &folder)))
        return;
    TComPtr<IShellFolder> desktop;
    TComPtr<IShellFolder> printers;
    TComPtr<IEnumIDList> items;
    TComPtr<IImageList> images;
    if (SUCCEEDED(::SHGetDesktopFolder(desktop.Out())) &&
        SUCCEEDED(desktop->BindToObject(folder, nullptr, IID_IShellFolder, printers.OutVoid())) &&
        printers->EnumObjects(nullptr, SHCONTF_FOLDERS | SHCONTF_NONFOLDERS, items.Out()) == S_OK &&
        SUCCEEDED(::SHGetImageList(ImageListFor(sizeIndex), __uuidof(IImageList), images.OutVoid()))) {
        PITEMID_CHILD child = nullptr;
        while (items->Next(1, &child, nullptr) == S_OK) {
            STRRET text{};
            PWSTR displayName = nullptr;
            const bool named = SUCCEEDED(printers->GetDisplayNameOf(child, SHGDN_NORMAL, &text)) &&
                               SUCCEEDED(::StrRetToStrW(&text, child, &displayName));
            bool stop = false;
            if (named) {
                PIDLIST_ABSOLUTE full = ::ILCombine(folder, child);
                SHFILEINFOW file{};
                const bool hasIcon = full && ::SHGetFileInfoW(reinterpret_cast<LPCWSTR>(full), 0, &file, sizeof file,
                                                              SHGFI_PIDL | SHGFI_SYSICONINDEX | SHGFI_OVERLAYINDEX) != 0;
                ::ILFree(full);
                HICON icon = nullptr;
                const UINT overlay = INDEXTOOVERLAYMASK(static_cast<UINT>(file.iIcon) >> 24);
                if (!hasIcon ||
                    FAILED(images->GetIcon(file.iIcon & 0x00FFFFFF, ILD_TRANSPARENT | overlay, &icon)) || !icon) {
                    stop = true;
                } else {
                    const ByteArray png = IconPng(icon);
                    ::DestroyIcon(icon);
                    if (!png.empty())
                        cache.Add(WideToUtf8(displayName), EncodeBase64(png));
                }
            }
            ::CoTaskMemFree(displayName);
            ::CoTaskMemFree(child);
            if (stop)
                break;
        }
    }
    ::CoTaskMemFree(folder);
}

void FreePrinterIcons() { IconCache().Clear(); }

bool PrinterIconsEmpty() { return IconCache().Empty(); }

std::string GetPrinterIcon(const std::string& printerName)
{
    return IconCache().Find(printerName, [](const std::string& a, const std::string& b) {
        const std::wstring wa = Utf8ToWide(a), wb = Utf8ToWide(b);
        return ::CompareStringOrdinal(wa.c_str(), static_cast<int>(wa.size()), wb.c_str(), static_cast<int>(wb.size()),
                                      TRUE) == CSTR_EQUAL;
    });
}

std::string EncodeBase64(const ByteArray& bytes) { return Base64Encode(bytes); }

std::string GetPrinterDriverName(const std::string& printerName)
{
    if (printerName.empty())
        return {};
    const TWmiRows rows =
        WmiQuery("Win32_Printer", {"DriverName"}, "Caption = \"" + EscapeWQL(printerName) + "\"", "", false);
    return rows.size() == 1 ? WmiValue(rows[0], "DriverName") : std::string();
}

int32_t GetPrinterDriverVersion(const std::string& driverName)
{
    if (driverName.empty())
        return 3;
    const TWmiRows rows =
        WmiQuery("Win32_PrinterDriver", {"Name"}, "Name LIKE \"" + EscapeWQL(driverName) + "%\"", "", false);
    return DriverVersionFromRows(rows, driverName);
}

} // namespace orvn
