// PDFs read back with the PDF library the agent ships (pdf.dll): pages,
// sizes and renderings through the agent's own binding of it; the document
// information and the page objects, which only the tests ask for, through
// the library's entry points for them.
#include "tests/support/PdfReadBack.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <memory>

#include "core/Bitmap.h"
#include "core/WinText.h"
#include "printing/jobs/PdfRenderer.h"

namespace orvn::test {

namespace {

// The library's image information (FPDF_IMAGEOBJ_METADATA) and numbers.
struct TImageMetadata {
    // The library writes straight into this struct, so the order and types of the fields must stay
    // those of its own declaration.
    unsigned Width, Height;
    float HorizontalDpi, VerticalDpi;
    unsigned BitsPerPixel;
    int ColourSpace;
    int MarkedContentId;
};
constexpr int kImageObject = 3;
constexpr int kDeviceGrey = 1, kDeviceRgb = 2, kCalGrey = 4, kCalRgb = 5;

// The entry points by the signatures the tests call them with. Documents, pages and objects are
// opaque pointers; the first two must be given back through CloseDocument and ClosePage.
struct TInspector {
    void* (*LoadDocument)(const char* path, const char* password) = nullptr;
    void (*CloseDocument)(void* document) = nullptr;
    unsigned long (*GetMetaText)(void* document, const char* tag, void* buffer, unsigned long length) = nullptr;
    void* (*LoadPage)(void* document, int index) = nullptr;
    void (*ClosePage)(void* page) = nullptr;
    int (*CountObjects)(void* page) = nullptr;
    void* (*ObjectAt)(void* page, int index) = nullptr;
    int (*ObjectType)(void* object) = nullptr;
    int (*ImageMetadata)(void* image, void* page, TImageMetadata* metadata) = nullptr;
};

template <typename F>
bool Bind(HMODULE module, F& entry, const char* name)
{
    // F is the type of the field being filled, so the signature declared in TInspector is the one
    // used; GetProcAddress cannot check it against the library. A missing name leaves entry null
    // and fails the test by that name.
    entry = reinterpret_cast<F>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
    EXPECT_NE(nullptr, reinterpret_cast<void*>(entry)) << name << " is not in pdf.dll";
    return entry != nullptr;
}

// The entry points, from the library the agent's binding loaded and set up.
const TInspector* Inspector()
{
    // Built at the first call and kept for the whole program, a failed attempt included: null then
    // comes back every time, without another try.
    static const std::unique_ptr<TInspector> inspector = [] {
        // GetModuleHandleW finds only a library that is already loaded and does not load it, which
        // is why ReadPdf opens the document through the agent's binding before it asks for the
        // inspector.
        HMODULE module = ::GetModuleHandleW(L"pdf.dll");
        auto bound = std::make_unique<TInspector>();
        if (!module || !Bind(module, bound->LoadDocument, "FPDF_LoadDocument") ||
            !Bind(module, bound->CloseDocument, "FPDF_CloseDocument") ||
            !Bind(module, bound->GetMetaText, "FPDF_GetMetaText") || !Bind(module, bound->LoadPage, "FPDF_LoadPage") ||
            !Bind(module, bound->ClosePage, "FPDF_ClosePage") ||
            !Bind(module, bound->CountObjects, "FPDFPage_CountObjects") ||
            !Bind(module, bound->ObjectAt, "FPDFPage_GetObject") ||
            !Bind(module, bound->ObjectType, "FPDFPageObj_GetType") ||
            !Bind(module, bound->ImageMetadata, "FPDFImageObj_GetImageMetadata"))
            return std::unique_ptr<TInspector>();
        return bound;
    }();
    return inspector.get();
}

std::string MetaText(const TInspector& lib, void* document, const char* tag)
{
    // UTF-16LE with its terminator; the length in bytes.
    const unsigned long bytes = lib.GetMetaText(document, tag, nullptr, 0);
    // Two bytes are the terminator alone and 0 means no answer; both give an empty text, and the
    // size computed below cannot fall under zero.
    if (bytes <= 2)
        return {};
    // "Plan" is reported as 10 bytes: 5 units are made room for, terminator included, and the
    // resize after the second call leaves 4.
    std::wstring text(bytes / 2, L'\0');
    lib.GetMetaText(document, tag, text.data(), bytes);
    text.resize(bytes / 2 - 1);
    return WideToUtf8(text);
}

std::unique_ptr<TPdfRenderer> Open(const std::string& path)
{
    // Turns the exception into a test failure and a null pointer, so each caller has to check the
    // result before using it.
    try {
        return OpenPdfDocument(path, "");
    } catch (const std::exception& e) {
        ADD_FAILURE() << "pdf.dll cannot open " << path << ": " << e.what();
        return nullptr;
    }
}

// A page rendered on white at pixelsPerPoint, as 32-bit BGRA rows.
TBitmap Render(TPdfRenderer& pdf, int page, int pixelsPerPoint)
{
    // Callers count pages from 1, the renderer from 0. A page 612 points wide at 4 pixels per
    // point becomes 2448 pixels; a broken size is rounded, 595.28 points giving 2381.
    const TPdfPageSize size = pdf.PageSize(page - 1);
    const int width = static_cast<int>(std::lround(size.Width * pixelsPerPoint));
    const int height = static_cast<int>(std::lround(size.Height * pixelsPerPoint));
    return pdf.RenderPage(page - 1, width, height, 0, TPdfRenderOptions{}, std::nullopt);
}

} // namespace

TPdfFacts ReadPdf(const std::string& path)
{
    TPdfFacts facts;
    // Stays open until the function returns, while the same file is opened a second time below
    // through the inspector.
    const std::unique_ptr<TPdfRenderer> pdf = Open(path);
    if (!pdf)
        return facts;
    for (int i = 0; i < pdf->PageCount(); ++i) {
        const TPdfPageSize size = pdf->PageSize(i);
        facts.Pages.push_back({size.Width, size.Height, {}});
    }
    if (facts.Pages.empty())
        ADD_FAILURE() << "pdf.dll reads no pages in " << path;
    // Without the entry points the page sizes are still answered, with title, producer and images
    // left empty.
    const TInspector* lib = Inspector();
    if (!lib)
        return facts;
    void* document = lib->LoadDocument(path.c_str(), nullptr);
    if (!document) {
        ADD_FAILURE() << "pdf.dll cannot open " << path;
        return facts;
    }
    facts.Title = MetaText(*lib, document, "Title");
    facts.Producer = MetaText(*lib, document, "Producer");
    for (size_t i = 0; i < facts.Pages.size(); ++i) {
        // Pages has one entry for each page of the document, so i serves both as the library's
        // index and as the place for the images. A page that does not load keeps an empty image
        // list.
        void* page = lib->LoadPage(document, static_cast<int>(i));
        if (!page)
            continue;
        for (int o = 0; o < lib->CountObjects(page); ++o) {
            void* object = lib->ObjectAt(page, o);
            TImageMetadata image{};
            // The type is checked first, since only an image object has image metadata to ask for;
            // text, paths and the like are passed over.
            if (lib->ObjectType(object) != kImageObject || !lib->ImageMetadata(object, page, &image))
                continue;
            const int space = image.ColourSpace;
            // The calibrated spaces count with their device counterparts, so that a test need not
            // care which one the writer chose. Whatever else the library reports, DeviceCMYK for
            // one, is "other".
            const char* colour = space == kDeviceRgb || space == kCalRgb     ? "rgb"
                                 : space == kDeviceGrey || space == kCalGrey ? "gray"
                                                                               : "other";
            facts.Pages[i].Images.push_back({static_cast<int>(image.Width), static_cast<int>(image.Height), colour});
        }
        // Each loaded page is closed here, before the document it belongs to is closed below.
        lib->ClosePage(page);
    }
    lib->CloseDocument(document);
    return facts;
}

TInkBox PdfInkBox(const std::string& path, int page)
{
    const std::unique_ptr<TPdfRenderer> pdf = Open(path);
    if (!pdf)
        return {};
    // Must be rendered at kInkPixelsPerPoint, the scale by which InkBoxOfGrey divides to get back
    // to points.
    const TBitmap rendered = Render(*pdf, page, kInkPixelsPerPoint);
    // Grey as poppler makes it of the colours: their luma.
    std::string grey(static_cast<size_t>(rendered.Width()) * static_cast<size_t>(rendered.Height()), '\0');
    for (int y = 0; y < rendered.Height(); ++y) {
        const uint8_t* row = rendered.ScanLine(y);
        for (int x = 0; x < rendered.Width(); ++x) {
            // The bytes run blue, green, red, alpha. The weights add up to 1000 and the 500 rounds
            // to nearest: pure red gives 76745 / 1000 = 76, which counts as ink, pure green 150185
            // / 1000 = 150, which does not.
            const uint8_t* p = row + static_cast<size_t>(x) * 4;
            grey[static_cast<size_t>(y) * rendered.Width() + x] =
                static_cast<char>((p[2] * 299 + p[1] * 587 + p[0] * 114 + 500) / 1000);
        }
    }
    return InkBoxOfGrey(rendered.Width(), rendered.Height(), grey);
}

uint32_t PdfPixelAt(const std::string& path, int page, int x, int y)
{
    const std::unique_ptr<TPdfRenderer> pdf = Open(path);
    if (!pdf)
        return 0xFFFFFFFF;
    // One pixel per point is 72 dpi, so x and y in points are pixel positions as they stand.
    const TBitmap rendered = Render(*pdf, page, 1);
    if (x < 0 || y < 0 || x >= rendered.Width() || y >= rendered.Height())
        return 0xFFFFFFFF;
    const uint8_t* p = rendered.ScanLine(y) + static_cast<size_t>(x) * 4;
    // A colour leaves the top byte 0, so white is 0x00FFFFFF and cannot be taken for the
    // 0xFFFFFFFF of a point outside the page. The bytes 10, 20, 30 (hex) in memory give 0x302010.
    return uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0];
}

} // namespace orvn::test
