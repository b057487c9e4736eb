// PDF documents through the PDF library (PDFium as "pdf.dll"), loaded at run
// time from the executable's folder or the system folder. Pages are drawn
// straight onto the printer's device context; a bitmap is rendered through a
// memory device context.
#include "printing/jobs/PdfRenderer.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <vector>

#include "core/WinText.h"

namespace orvn {

namespace {

constexpr const wchar_t* kPdfLibrary = L"pdf.dll";

// The library's own flags and error numbers.
constexpr int kFlagAnnotations = 0x01;
constexpr int kFlagGrayscale = 0x08;
constexpr int kFlagPrinting = 0x800;

// Entry points of the library, filled in by Bind. The addresses are cast to these types unchecked,
// so the compiler cannot notice a signature that differs from the DLL's.
struct TPdfium {
    void (*InitLibrary)() = nullptr;
    void* (*LoadMemDocument)(const void* data, int size, const char* password) = nullptr;
    void (*CloseDocument)(void* document) = nullptr;
    int (*GetPageCount)(void* document) = nullptr;
    int (*GetPageSizeByIndex)(void* document, int index, double* width, double* height) = nullptr;
    void* (*LoadPage)(void* document, int index) = nullptr;
    void (*ClosePage)(void* page) = nullptr;
    void (*RenderPage)(HDC dc, void* page, int x, int y, int width, int height, int rotate, int flags) = nullptr;
    unsigned long (*GetLastError)() = nullptr;
};

// Translates the library's own error numbers, not Win32 codes; a number without a case gives the
// unknown text.
const char* ErrorText(unsigned long code)
{
    switch (code) {
    case 2:
        return kPdfErrorFile;
    case 3:
        return kPdfErrorFormat;
    case 4:
        return kPdfErrorPassword;
    case 5:
        return kPdfErrorSecurity;
    case 6:
        return kPdfErrorPage;
    default:
        return kPdfErrorUnknown;
    }
}

// F is deduced from the member passed in, so each entry is cast to its own declared type. A
// missing name raises, which lets Library give up before anything has been called.
template <typename F>
void Bind(HMODULE module, F& entry, const char* name)
{
    entry = reinterpret_cast<F>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
    if (!entry)
        throw Exception(std::string("Entry point ") + name + " not found in pdf.dll");
}

// The library, loaded and initialised once for the process and kept: a
// document of it may live anywhere.
const TPdfium& Library()
{
    static std::mutex lock;
    static TPdfium library;
    static bool loaded = false;
    std::lock_guard<std::mutex> guard(lock);
    if (loaded)
        return library;
    HMODULE module =
        ::LoadLibraryExW(kPdfLibrary, nullptr, LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!module)
        throw Exception(AgentLibraryLoadFailure("pdf.dll", ::GetLastError()));
    TPdfium bound;
    try {
        Bind(module, bound.InitLibrary, "FPDF_InitLibrary");
        Bind(module, bound.LoadMemDocument, "FPDF_LoadMemDocument");
        Bind(module, bound.CloseDocument, "FPDF_CloseDocument");
        Bind(module, bound.GetPageCount, "FPDF_GetPageCount");
        Bind(module, bound.GetPageSizeByIndex, "FPDF_GetPageSizeByIndex");
        Bind(module, bound.LoadPage, "FPDF_LoadPage");
        Bind(module, bound.ClosePage, "FPDF_ClosePage");
        Bind(module, bound.RenderPage, "FPDF_RenderPage");
        Bind(module, bound.GetLastError, "FPDF_GetLastError");
    } catch (...) {
        ::FreeLibrary(module);
        throw;
    }
    bound.InitLibrary();
    library = bound;
    loaded = true;
    return library;
}

int Flags(const TPdfRenderOptions& options)
{
    // The printing flag is set for bitmaps as well as for device drawing. Grayscale with
    // annotations gives 0x800 | 0x08 | 0x01 = 0x809.
    return kFlagPrinting | (options.Grayscale ? kFlagGrayscale : 0) | (options.Annotations ? kFlagAnnotations : 0);
}

class TPdfiumDocument final : public TPdfRenderer {
public:
    // The whole document in memory: the library reads it from there.
    TPdfiumDocument(std::string content, const std::string& password) : lib_(Library()), content_(std::move(content))
    {
        if (content_.size() > static_cast<size_t>(INT32_MAX))
            throw Exception(kPdfErrorFile);
        document_ = lib_.LoadMemDocument(content_.data(), static_cast<int>(content_.size()),
                                         password.empty() ? nullptr : password.c_str());
        if (!document_)
            throw Exception(ErrorText(lib_.GetLastError()));
    }

    // The destructor's body runs before the members are destroyed, so the document is closed while
    // content_, which it reads from, still exists.
    ~TPdfiumDocument() override { lib_.CloseDocument(document_); }

    int32_t PageCount() override { return lib_.GetPageCount(document_); }

    TPdfPageSize PageSize(int32_t index) override
    {
        double width = 0;
        double height = 0;
        if (!lib_.GetPageSizeByIndex(document_, index, &width, &height))
            throw Exception(kPdfErrorPage);
        return TPdfPageSize{width, height};
    }

    // The target rectangle becomes an origin and a size: Left 100 and Right 700 draw at x 100 with
    // a width of 600. A page that does not load raises instead of returning false, so the caller's
    // bitmap fallback is not taken for it.
    bool DrawPageOnDevice(int32_t index, void* dc, const TRect& target, int32_t quarterTurns,
                          const TPdfRenderOptions& options) override
    {
        TPage page(lib_, document_, index);
        lib_.RenderPage(static_cast<HDC>(dc), page.Handle, target.Left, target.Top, target.Right - target.Left,
                        target.Bottom - target.Top, quarterTurns, Flags(options));
        return true;
    }

    // Draws into a temporary top-down DIB section and copies its rows into the bitmap. Only the
    // region gets memory, while width and height still set the scale of the whole page.
    TBitmap RenderPage(int32_t index, int32_t width, int32_t height, int32_t quarterTurns,
                       const TPdfRenderOptions& options, const std::optional<TRect>& region) override
    {
        TPage page(lib_, document_, index);
        const TRect area = region.value_or(TRect{0, 0, width, height});
        TBitmap bitmap;
        bitmap.SetSize(area.Right - area.Left, area.Bottom - area.Top, pf32bit);
        // An empty region ends here, before any GDI object exists that would need freeing; the
        // page closes itself.
        if (bitmap.Empty())
            return bitmap;
        BITMAPINFO info{};
        info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
        info.bmiHeader.biWidth = bitmap.Width();
        // A negative height makes the section top-down, so row y starts at stride * y, in the
        // order the copy below reads it.
        info.bmiHeader.biHeight = -bitmap.Height();
        info.bmiHeader.biPlanes = 1;
        info.bmiHeader.biBitCount = 32;
        info.bmiHeader.biCompression = BI_RGB;
        void* bits = nullptr;
        const HDC memory = ::CreateCompatibleDC(nullptr);
        const HBITMAP section = ::CreateDIBSection(memory, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
        // Either handle may exist without the other, so each is freed on its own before raising.
        if (!memory || !section || !bits) {
            if (section)
                ::DeleteObject(section);
            if (memory)
                ::DeleteDC(memory);
            throw Exception(kPdfErrorUnknown);
        }
        // The old bitmap is kept to be selected back at the end, as a bitmap still selected into a
        // device context cannot be deleted.
        const HGDIOBJ old = ::SelectObject(memory, section);
        // At 4 bytes a pixel each row is already a multiple of 4 bytes, so the section has no
        // padding between rows.
        const size_t stride = static_cast<size_t>(bitmap.Width()) * 4;
        // White where the page paints nothing.
        std::fill_n(static_cast<uint8_t*>(bits), stride * static_cast<size_t>(bitmap.Height()), uint8_t{0xFF});
        // The page is drawn at full size, shifted so that only the region falls on the section.
        // For a region from 500,1000 to 700,1100 the section is 200 x 100 and the page starts at
        // -500,-1000; the device context clips the rest.
        lib_.RenderPage(memory, page.Handle, -area.Left, -area.Top, width, height, quarterTurns, Flags(options));
        ::GdiFlush();
        // GDI may batch its drawing, so the bits are read only after the flush. Copying row by row
        // leaves the bitmap free to have its own line layout.
        for (int32_t y = 0; y < bitmap.Height(); ++y) {
            uint8_t* row = bitmap.ScanLine(y);
            std::copy_n(static_cast<const uint8_t*>(bits) + stride * static_cast<size_t>(y), stride, row);
            // The fourth byte of each pixel (offsets 3, 7, 11 and so on) is forced to opaque,
            // since GDI drawing does not keep a meaningful alpha there.
            for (size_t x = 3; x < stride; x += 4)
                row[x] = 0xFF;
        }
        ::SelectObject(memory, old);
        ::DeleteObject(section);
        ::DeleteDC(memory);
        return bitmap;
    }

private:
    // Holds a loaded page for one drawing call and closes it on every way out, exceptions
    // included. If loading fails the constructor throws, so ClosePage does not see a null handle.
    struct TPage {
        TPage(const TPdfium& lib, void* document, int32_t index) : Lib(lib), Handle(lib.LoadPage(document, index))
        {
            if (!Handle)
                throw Exception(kPdfErrorPage);
        }
        ~TPage() { Lib.ClosePage(Handle); }
        TPage(const TPage&) = delete;
        TPage& operator=(const TPage&) = delete;
        const TPdfium& Lib;
        void* Handle;
    };

    const TPdfium& lib_;
    std::string content_;
    void* document_ = nullptr;
};

std::unique_ptr<TPdfRenderer> OpenPdfiumBytes(std::string bytes, const std::string& password)
{
    return std::make_unique<TPdfiumDocument>(std::move(bytes), password);
}

std::unique_ptr<TPdfRenderer> OpenPdfium(const std::string& path, const std::string& password)
{
    std::ifstream in(std::filesystem::path(std::u8string(path.begin(), path.end())), std::ios::binary);
    if (!in)
        throw Exception(kPdfErrorFile);
    std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    return OpenPdfiumBytes(std::move(content), password);
}

} // namespace

// Returning the factory loads nothing: a missing DLL shows up as an exception when a document is
// opened.
TPdfRendererFactory PlatformPdfRendererFactory()
{
    return OpenPdfium;
}

TPdfBytesFactory PlatformPdfBytesFactory()
{
    return OpenPdfiumBytes;
}

} // namespace orvn
