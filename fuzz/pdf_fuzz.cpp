// Fuzz target for the PDF path a page's file takes: Qt PDF opens the bytes,
// every page (at most a few) is measured, placed and rendered at a low
// resolution, as the PDF printer does. Built with -DORVN_FUZZ=ON by clang's
// libFuzzer; not part of the test suite.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <QGuiApplication>

#include "printing/jobs/FileWPDF.h"
#include "printing/jobs/PdfRenderer_qt.h"

namespace {

// The file each input is written to, removed when the process ends.
struct TInputFile {
    TInputFile()
    {
        const char* dir = std::getenv("TMPDIR");
        Path = std::string(dir && *dir ? dir : "/tmp") + "/orvn-pdf-fuzz-XXXXXX";
        const int fd = ::mkstemp(Path.data());
        if (fd >= 0) {
            ::close(fd);
        }
    }
    ~TInputFile() { ::unlink(Path.c_str()); }
    std::string Path;
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static QGuiApplication app(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const TInputFile input;
    const std::string& path = input.Path;
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(data, 1, size, f);
        std::fclose(f);
    } else {
        return 0;
    }
    try {
        // In this process, without the probe: what the library does with
        // the bytes is what is fuzzed.
        auto doc = orvn::OpenQtPdfDocument(path, size % 2 ? "sesame" : "");
        const int32_t pages = doc->PageCount();
        for (int32_t i = 0; i < pages && i < 4; ++i) {
            const orvn::TPdfPageSize page = doc->PageSize(i);
            if (!(page.Width > 0) || !(page.Height > 0) || page.Width > 57600 || page.Height > 57600) {
                continue;
            }
            orvn::TPdfPlacementInput in;
            in.PageWidth = page.Width;
            in.PageHeight = page.Height;
            in.Work = orvn::TRect{18, 36, 594, 756};
            in.Physical = orvn::TRect{0, 0, 612, 792};
            in.Sizing = i % 2;
            in.AutoRotate = true;
            const orvn::TPdfPlacement place = orvn::PlacePdfPage(in);
            const orvn::TPixelSize px = orvn::PdfBitmapSize(page.Width, page.Height, 18, place.Rotation);
            orvn::TPdfRenderOptions options;
            options.Annotations = true;
            options.Grayscale = (i & 2) != 0;
            std::optional<orvn::TRect> region;
            if (place.Matched) {
                region = orvn::TRect{4, 9, px.Width - 4, px.Height - 9};
            }
            (void)doc->RenderPage(i, px.Width, px.Height, place.Rotation, options, region);
        }
    } catch (const std::exception&) {
        // Refusing a file is the expected answer to most inputs.
    }
    return 0;
}
