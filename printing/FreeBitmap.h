// The image library FreeImage, bound at run time ("libfreeimage.so.3"), and
// its bitmap wrappers: one image (TFreeBitmap) and the pages of a multi-page
// file (TFreeMultiBitmap), with what the printers add: the resolution in dots
// per inch and the conversion into a canvas bitmap.
//
// Every entry point of the library starts as a stub that raises the
// not-loaded error; the first wrapper object made loads the library and binds
// every entry, or binds none and raises.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/Bitmap.h"
#include "core/BrillFileStream.h"
#include "core/BrillTypes.h"

namespace orvn {

// The library's file formats (its own numbering); -1 unknown.
enum TFreeImageFormat : int32_t {
    fifUnknown = -1,
    fifBMP = 0,
    fifJPEG = 2,
    fifPNG = 13,
    fifTIFF = 18,
    fifGIF = 25,
};

// Raised by every entry point while the library is not loaded.
extern const char* const kFreeImageNotLoaded;

// Loads and binds the library unless that is done; raises the loader's text
// when it cannot be loaded and names the entry that it lacks.
void LoadFreeImage();
// The same from another library file (for tests of the binding).
void LoadFreeImage(const std::string& libraryName);
bool FreeImageLoaded();
// Forgets the binding: every entry raises kFreeImageNotLoaded again.
void UnloadFreeImage();

// The format of the file: from its signature, else from its name; fifUnknown
// when the library cannot read it.
TFreeImageFormat FreeImageFormatOfFile(const std::string& fileName);

// The most bytes one decoded image may take (width x height x bits per pixel).
constexpr int64_t kMaxDecodedBytes = int64_t{512} * 1024 * 1024;

// Refuses, from what a header says and before any pixel is decoded, an image
// above kMaxBitmapPixels pixels or kMaxDecodedBytes bytes, or of more than 4
// samples or 64 bits per pixel (samples 0: not known).
void CheckImageBounds(int64_t width, int64_t height, int64_t samplesPerPixel, int64_t bitsPerPixel);

class TFreeBitmap {
public:
    // Loads the library (raises when it cannot).
    TFreeBitmap();
    ~TFreeBitmap();
    TFreeBitmap(TFreeBitmap&& other) noexcept;
    TFreeBitmap& operator=(TFreeBitmap&& other) noexcept;
    TFreeBitmap(const TFreeBitmap&) = delete;
    TFreeBitmap& operator=(const TFreeBitmap&) = delete;

    // Loads an image, the format from its signature (else the file's name).
    // False when the library cannot read it; raises what CheckImageBounds
    // refuses (found from the header, before any decoding).
    bool Load(const std::string& fileName);
    // From memory; nameHint (a file name) gives the format when the
    // signature does not.
    bool LoadFromMemory(const uint8_t* data, size_t size, const std::string& nameHint = std::string());

    bool IsValid() const { return dib_ != nullptr; }
    // The format the image was loaded from; fifUnknown for a TIFF page.
    TFreeImageFormat GetFormat() const { return format_; }
    int32_t GetWidth() const;
    int32_t GetHeight() const;
    int32_t GetBitsPerPixel() const;
    // The stored resolution in dots per inch (dots per metre / 100 x 2.54);
    // 72 when the image stores none.
    double GetDPIX() const;
    double GetDPIY() const;

    // Turns the image angle degrees counter-clockwise; the canvas grows to
    // hold it. False when the library cannot.
    bool Rotate(double angle);
    // To 1 bit: pixels at or above threshold become white.
    bool Threshold(uint8_t threshold);
    // To 1 bit with the library's dithering algorithm (0 Floyd-Steinberg ... 6 Bayer 16x16).
    bool Dither(int32_t algorithm);
    // The encoded image in format with the writer's flags; false (and out
    // empty) when the writer cannot take this image's type and depth.
    bool SaveToMemory(int32_t format, int32_t flags, ByteArray& out) const;

    // A canvas bitmap of a copy of the image: grey when grayscale, turned
    // angle degrees counter-clockwise when angle is not 0. Images that are
    // grey already become 8-bit bitmaps, all others 32-bit; a JPEG's bitmap
    // is marked as of a lossy source. Empty when the library cannot convert
    // the image.
    TBitmap ToTBitmap(int32_t angle, bool grayscale) const;

    // The library's own handle (FIBITMAP*).
    void* Handle() const { return dib_; }

private:
    friend class TFreeMultiBitmap;
    void Reset(void* dib, void* lockedIn = nullptr);

    void* dib_ = nullptr;
    TFreeImageFormat format_ = fifUnknown;
    // The multi-page file a locked page belongs to; it is unlocked, not freed.
    void* lockedIn_ = nullptr;
};

class TFreeMultiBitmap {
public:
    // Loads the library (raises when it cannot).
    TFreeMultiBitmap();
    ~TFreeMultiBitmap();
    TFreeMultiBitmap(const TFreeMultiBitmap&) = delete;
    TFreeMultiBitmap& operator=(const TFreeMultiBitmap&) = delete;

    // Opens a multi-page TIFF read-only; false when the library cannot.
    bool Open(const std::string& fileName);
    // Makes a new, empty multi-page TIFF at fileName to write pages into
    // (opened, and written when closed, with the writer's flags); false when
    // the library cannot.
    bool Create(const std::string& fileName, int32_t flags);
    // Adds a copy of page after the last page of a created file.
    bool AppendPage(const TFreeBitmap& page);
    // The whole document encoded in format with the writer's flags, into the
    // library's memory stream memory (FIMEMORY*), or appended to stream.
    bool SaveToMemory(int32_t format, void* memory, int32_t flags) const;
    bool SaveToStream(int32_t format, TStream& stream, int32_t flags) const;
    void Close();
    bool IsValid() const { return multi_ != nullptr; }
    int32_t GetPageCount() const;
    // The page (counted from 0) decoded into page, which gives it back when it
    // is freed or loads something else. False when it does not decode; raises
    // when its pixel count is above kMaxBitmapPixels (checked from the page's
    // header before the page is decoded).
    bool LockPage(int32_t index, TFreeBitmap& page);

private:
    void* multi_ = nullptr;
    // The flags a created file is written with.
    int32_t flags_ = 0;
    // The same file opened for page headers only.
    void* headers_ = nullptr;
};

} // namespace orvn
