// The seam between the PDF printer (plain C++) and the library that reads and
// renders PDF pages. The GUI layer registers its factory at start-up; until
// then PDF files cannot be opened.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "printing/BrillPrinters.h"

namespace orvn {

struct TPdfPageSize {
    // Points (1/72 inch), as the page is shown (its own rotation applied).
    double Width = 0;
    double Height = 0;
};

struct TPdfRenderOptions {
    bool Grayscale = false;
    bool Annotations = false;
};

// Page bitmaps are capped at this many pixels (1 GiB would be a page of 17
// by 22 inches at 1200 dpi); a larger request renders at a lower resolution.
constexpr int64_t kMaxPdfPagePixels = int64_t{64} * 1024 * 1024;

// One opened PDF document. Failures raise Exception with the library's text.
class TPdfRenderer {
public:
    virtual ~TPdfRenderer() = default;

    virtual int32_t PageCount() = 0;
    // Page index counts from 0.
    virtual TPdfPageSize PageSize(int32_t index) = 0;
    // Renders page index on white at width x height pixels (the turned
    // size), turned by quarterTurns clockwise (0 to 3). With a region only
    // that part of the rendering is returned (white where it passes the page).
    virtual TBitmap RenderPage(int32_t index, int32_t width, int32_t height, int32_t quarterTurns,
                               const TPdfRenderOptions& options, const std::optional<TRect>& region) = 0;
    // Draws page index straight onto a device context (an HDC of the
    // spooler back end) into target, turned by quarterTurns. False (the base)
    // when the renderer cannot: the caller then draws a rendered bitmap.
    virtual bool DrawPageOnDevice(int32_t index, void* dc, const TRect& target, int32_t quarterTurns,
                                  const TPdfRenderOptions& options)
    {
        (void)index, (void)dc, (void)target, (void)quarterTurns, (void)options;
        return false;
    }
};

// Opens the file at path; password is empty for a document without one.
using TPdfRendererFactory = std::unique_ptr<TPdfRenderer> (*)(const std::string& path, const std::string& password);

// Installs the factory PDF files are opened with (nullptr removes it).
void RegisterPdfRendererFactory(TPdfRendererFactory factory);
// The platform's own factory, used while none is installed: the PDF library
// loaded at run time on Windows ("pdf.dll"); nullptr elsewhere.
TPdfRendererFactory PlatformPdfRendererFactory();
// Opens path with the installed factory, else the platform's; raises when
// there is neither.
std::unique_ptr<TPdfRenderer> OpenPdfDocument(const std::string& path, const std::string& password);

// The same from the document's bytes (what the decoder worker is sent).
using TPdfBytesFactory = std::unique_ptr<TPdfRenderer> (*)(std::string bytes, const std::string& password);
void RegisterPdfBytesFactory(TPdfBytesFactory factory);
TPdfBytesFactory PlatformPdfBytesFactory();
std::unique_ptr<TPdfRenderer> OpenPdfDocumentFromBytes(std::string bytes, const std::string& password);

// The library's texts for its failures.
inline constexpr const char* kPdfErrorUnknown = "Unknown error";
inline constexpr const char* kPdfErrorFile = "File not found or could not be opened";
inline constexpr const char* kPdfErrorFormat = "File not in PDF format or corrupted";
inline constexpr const char* kPdfErrorPassword = "Password required or incorrect password";
inline constexpr const char* kPdfErrorSecurity = "Unsupported security scheme";
inline constexpr const char* kPdfErrorPage = "Page not found or content error";

} // namespace orvn
