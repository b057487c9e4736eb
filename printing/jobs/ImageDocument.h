// The seam between the image and TIFF printers and the code that decodes
// their files. The printers ask page by page: a page's size and resolution,
// then its finished pixels (turned, grey as asked). The agent installs the
// decoder worker at start-up; without it (tests, the worker itself) files
// are decoded in this process.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/Bitmap.h"
#include "printing/jobs/FileBase.h"

namespace orvn {

enum class TImageKind : int32_t {
    // One image of any format the image library reads.
    Image = 0,
    // The pages of a TIFF file.
    Tiff = 1,
};

struct TImagePageInfo {
    int32_t Width = 0;
    int32_t Height = 0;
    double DpiX = 72;
    double DpiY = 72;
};

// One opened file. Failures raise Exception with the printer's texts.
class TImageDocument {
public:
    virtual ~TImageDocument() = default;
    virtual int32_t PageCount() = 0;
    // Page index counts from 0; the page is decoded here (after its header
    // passed the bounds) and kept for RenderPage.
    virtual TImagePageInfo PageInfo(int32_t index) = 0;
    // The page's pixels turned angle degrees counter-clockwise (a multiple
    // of 90), grey when grayscale (or when the page is grey already: 8-bit),
    // else 32-bit.
    virtual TBitmap RenderPage(int32_t index, int32_t angle, bool grayscale) = 0;
};

// Opens path (name is the file's own name, for formats known only by it).
using TImageDocumentFactory = std::unique_ptr<TImageDocument> (*)(const std::string& path, const std::string& name,
                                                                  TImageKind kind);
void RegisterImageDocumentFactory(TImageDocumentFactory factory);
// With the installed factory, else in this process.
std::unique_ptr<TImageDocument> OpenImageDocument(const std::string& path, const std::string& name,
                                                  TImageKind kind);
// In this process, from the file's bytes.
std::unique_ptr<TImageDocument> OpenImageDocumentFromBytes(std::string bytes, const std::string& name,
                                                           TImageKind kind);

// The texts a file that cannot be read fails with.
inline constexpr const char* kImageNotLoaded = "Could not load image file.";
inline constexpr const char* kTifNotLoaded = "Could not load TIF file.";
std::string TooManyPagesText();

// The directories of a TIFF (classic or BigTIFF), walked once in file order:
// where each starts and what its header says. Empty when data is no TIFF;
// stops at a directory seen before or one that passes the end. Raises
// TooManyPagesText() beyond kMaxDocumentPages; firstOnly reads the first.
struct TTiffDirectory {
    uint64_t Offset = 0;
    int64_t Width = 0;
    int64_t Height = 0;
    int64_t SamplesPerPixel = 1;
    int64_t BitsPerSample = 1;
};
std::vector<TTiffDirectory> ReadTiffDirectories(const uint8_t* data, size_t size, bool firstOnly = false);

} // namespace orvn
