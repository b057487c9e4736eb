/*
 * Calls FreeImage through a table of function pointers, which LoadFreeImage fills in one step and
 * UnloadFreeImage sets back to raising stubs. The default constructors of both wrappers load the
 * library, so their methods call through the table directly. Size limits are tested on a header
 * read alone where the format allows it, then the pixels are decoded. Methods that change an image
 * build a new library bitmap and pass it to Reset, which gives back the old one, while ToTBitmap
 * works on copies. TFreeMultiBitmap lends its pages to a TFreeBitmap, which hands them back to the
 * file.
 */
#include "printing/FreeBitmap.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <numbers>

// Only the declarations: the library itself is opened at run time.
#include <FreeImage.h>

#include "printing/FreeImageLibrary.h"

namespace orvn {

namespace {

template <typename F>
struct TStub;
// Takes a function pointer type apart into result and arguments, so that Call has a signature that
// can stand in the table in place of the real entry.
template <typename R, typename... A>
struct TStub<R (*)(A...)> {
    // Never returns, so no result of type R has to be made up.
    static R Call(A...) { throw Exception(kFreeImageNotLoaded); }
};

// Every entry point the agent uses.
#define ORVN_FREEIMAGE_ENTRIES(X)                                                                                  \
    X(FreeImage_SetOutputMessage)                                                                                  \
    X(FreeImage_GetFileType)                                                                                       \
    X(FreeImage_GetFileTypeFromMemory)                                                                             \
    X(FreeImage_GetFIFFromFilename)                                                                                \
    X(FreeImage_FIFSupportsReading)                                                                                \
    X(FreeImage_FIFSupportsNoPixels)                                                                               \
    X(FreeImage_FIFSupportsExportBPP)                                                                              \
    X(FreeImage_FIFSupportsExportType)                                                                             \
    X(FreeImage_Load)                                                                                              \
    X(FreeImage_LoadFromMemory)                                                                                    \
    X(FreeImage_SaveToMemory)                                                                                      \
    X(FreeImage_Unload)                                                                                            \
    X(FreeImage_OpenMemory)                                                                                        \
    X(FreeImage_CloseMemory)                                                                                       \
    X(FreeImage_AcquireMemory)                                                                                     \
    X(FreeImage_SeekMemory)                                                                                        \
    X(FreeImage_OpenMultiBitmap)                                                                                   \
    X(FreeImage_CloseMultiBitmap)                                                                                  \
    X(FreeImage_GetPageCount)                                                                                      \
    X(FreeImage_LockPage)                                                                                          \
    X(FreeImage_UnlockPage)                                                                                        \
    X(FreeImage_GetWidth)                                                                                          \
    X(FreeImage_GetHeight)                                                                                         \
    X(FreeImage_GetBPP)                                                                                            \
    X(FreeImage_GetPitch)                                                                                          \
    X(FreeImage_GetImageType)                                                                                      \
    X(FreeImage_GetColorType)                                                                                      \
    X(FreeImage_GetDotsPerMeterX)                                                                                  \
    X(FreeImage_GetDotsPerMeterY)                                                                                  \
    X(FreeImage_GetScanLine)                                                                                       \
    X(FreeImage_HasPixels)                                                                                         \
    X(FreeImage_Clone)                                                                                             \
    X(FreeImage_Rotate)                                                                                            \
    X(FreeImage_Threshold)                                                                                         \
    X(FreeImage_Dither)                                                                                            \
    X(FreeImage_ConvertToGreyscale)                                                                                \
    X(FreeImage_ConvertTo32Bits)                                                                                   \
    X(FreeImage_ConvertToType)

// Writing multi-page files: bound when the library has them, so that a library
// without them still serves everything else.
#define ORVN_FREEIMAGE_MULTI_WRITE_ENTRIES(X)                                                                      \
    X(FreeImage_AppendPage)                                                                                        \
    X(FreeImage_SaveMultiBitmapToMemory)

// One pointer per entry, each starting at its own stub. A fresh TEntries is therefore the
// not-loaded state, which UnloadFreeImage uses to reset the table.
struct TEntries {
// The name is used only inside decltype, which does not evaluate it, so no link-time reference to
// the library arises.
#define ORVN_DECLARE(name) decltype(&::name) name = &TStub<decltype(&::name)>::Call;
    ORVN_FREEIMAGE_ENTRIES(ORVN_DECLARE)
    ORVN_FREEIMAGE_MULTI_WRITE_ENTRIES(ORVN_DECLARE)
#undef ORVN_DECLARE
};

// The table that all calls go through. It is returned by reference because loading and unloading
// replace its contents in place.
TEntries& Lib()
{
    // Built on the first call, so it is ready even when another file's static object needs it
    // during start-up.
    static TEntries entries;
    return entries;
}

// Guards g_handle and the replacement of the table, so that two threads making their first wrapper
// object do not both bind the library.
std::mutex& LoadLock()
{
    static std::mutex lock;
    return lock;
}

// Non-null exactly while the table is bound; read and written under LoadLock.
void* g_handle = nullptr;

// The library's own complaints are not shown to pages; they are dropped.
void DLL_CALLCONV IgnoreMessage(FREE_IMAGE_FORMAT, const char*) {}

// The header declares handles as void* so that its users need no FreeImage header; this turns one
// back into the library's type.
FIBITMAP* Dib(void* handle)
{
    return static_cast<FIBITMAP*>(handle);
}

// The pixel cap, checked before anything of that size is allocated.
void CheckPixels(int64_t width, int64_t height)
{
    // Zero samples and zero bits pass their own tests. The byte test then counts 8 bits per pixel,
    // the least it assumes.
    CheckImageBounds(width, height, 0, 0);
}

// The bounds of a bitmap whose header only was read.
void CheckHeader(FIBITMAP* header)
{
    // The depth is known here, so the decoded byte size is tested too, which CheckPixels cannot
    // do. The samples stay 0, for not known.
    CheckImageBounds(Lib().FreeImage_GetWidth(header), Lib().FreeImage_GetHeight(header), 0,
                     Lib().FreeImage_GetBPP(header));
}

// Frees a library bitmap when it goes out of scope.
struct TOwnedDib {
    FIBITMAP* Dib = nullptr;
    explicit TOwnedDib(FIBITMAP* dib = nullptr) : Dib(dib) {}
    ~TOwnedDib() { Reset(nullptr); }
    // A copy would free the same bitmap a second time.
    TOwnedDib(const TOwnedDib&) = delete;
    TOwnedDib& operator=(const TOwnedDib&) = delete;
    // Frees the held bitmap and takes over dib. The new bitmap may have been converted from the
    // held one, so it must be complete before this call.
    void Reset(FIBITMAP* dib)
    {
        if (Dib)
            Lib().FreeImage_Unload(Dib);
        Dib = dib;
    }
};

// Closes a library memory block when it goes out of scope.
struct TOwnedMemory {
    FIMEMORY* Memory;
    ~TOwnedMemory()
    {
        // The opening call may have failed; callers test Memory only after this object exists.
        if (Memory)
            Lib().FreeImage_CloseMemory(Memory);
    }
};

// True for grey images of at most 8 bits in either direction, black first or white first. A
// palette with colours has another colour type and is not grey, whatever its depth.
bool IsGrey(FIBITMAP* dib)
{
    const FREE_IMAGE_COLOR_TYPE type = Lib().FreeImage_GetColorType(dib);
    return Lib().FreeImage_GetBPP(dib) <= 8 && (type == FIC_MINISBLACK || type == FIC_MINISWHITE);
}

} // namespace

void CheckImageBounds(int64_t width, int64_t height, int64_t samplesPerPixel, int64_t bitsPerPixel)
{
    const std::string size = std::to_string(width) + " x " + std::to_string(height) + " pixels";
    // Each factor is below 2^32 in every format the library reads: the
    // products stay in 64 bits.
    if (width < 0 || height < 0 || width > 0xFFFFFFFF || height > 0xFFFFFFFF || width * height > kMaxBitmapPixels)
        throw Exception("The image is too large to print: " + size);
    if (samplesPerPixel > 4)
        throw Exception("The image cannot be printed: " + std::to_string(samplesPerPixel) +
                        " samples per pixel (at most 4)");
    if (bitsPerPixel > 64)
        throw Exception("The image cannot be printed: " + std::to_string(bitsPerPixel) +
                        " bits per pixel (at most 64)");
    // Depths below 8 count as a full byte per pixel, as such images are widened later. For this
    // limit of 536,870,912 bytes, 10000 x 10000 at 32 bits makes 400,000,000 and passes; at 64
    // bits it makes 800,000,000 and is refused.
    if (width * height * std::max<int64_t>(bitsPerPixel, 8) / 8 > kMaxDecodedBytes)
        throw Exception("The image is too large to print: " + size + " of " + std::to_string(bitsPerPixel) +
                        " bits");
}

void LoadFreeImage()
{
    LoadFreeImage(kFreeImageLibraryName);
}

// Binds into a local table and publishes it only when each required entry was found. A raise on
// the way closes the library and leaves the stubs and g_handle as they were, so a later call can
// try again.
void LoadFreeImage(const std::string& libraryName)
{
    std::lock_guard<std::mutex> guard(LoadLock());
    // Once a library is bound, libraryName is ignored; another one can be bound only after
    // UnloadFreeImage.
    if (g_handle)
        return;
    void* handle = OpenFreeImageLibrary(libraryName);
    TEntries bound;
#define ORVN_BIND(name)                                                                                            \
    if (void* entry = FreeImageLibrarySymbol(handle, #name)) {                                                                    \
        bound.name = reinterpret_cast<decltype(&::name)>(entry);                                                   \
    } else {                                                                                                       \
        CloseFreeImageLibrary(handle);                                                                             \
        throw Exception(std::string("Entry point ") + #name + " not found in " + libraryName);                   \
    }
    // The first missing entry ends the load with its name in the text. An optional entry that is
    // missing just keeps its stub, so only AppendPage and SaveToMemory of a multi-page file raise
    // then.
    ORVN_FREEIMAGE_ENTRIES(ORVN_BIND)
#undef ORVN_BIND
#define ORVN_BIND_OPTIONAL(name)                                                                                   \
    if (void* entry = FreeImageLibrarySymbol(handle, #name))                                                       \
        bound.name = reinterpret_cast<decltype(&::name)>(entry);
    ORVN_FREEIMAGE_MULTI_WRITE_ENTRIES(ORVN_BIND_OPTIONAL)
#undef ORVN_BIND_OPTIONAL
    Lib() = bound;
    g_handle = handle;
    // Has to follow the assignment of the table, since before it this call would reach the stub
    // and raise.
    Lib().FreeImage_SetOutputMessage(IgnoreMessage);
}

bool FreeImageLoaded()
{
    std::lock_guard<std::mutex> guard(LoadLock());
    return g_handle != nullptr;
}

void UnloadFreeImage()
{
    std::lock_guard<std::mutex> guard(LoadLock());
    if (!g_handle)
        return;
    // Puts the stubs back before the handle is cleared; both happen under the lock, so a waiting
    // LoadFreeImage sees either the bound state or the reset one.
    Lib() = TEntries();
    // The library stays mapped: a bitmap it made may still be alive somewhere.
    g_handle = nullptr;
}

// Can be called without any wrapper object, hence the load at its start.
TFreeImageFormat FreeImageFormatOfFile(const std::string& fileName)
{
    LoadFreeImage();
    FREE_IMAGE_FORMAT fif = Lib().FreeImage_GetFileType(fileName.c_str(), 0);
    // The signature wins over the name: a PNG file named photo.jpg is reported as PNG. The name
    // counts only when the content is not recognised.
    if (fif == FIF_UNKNOWN)
        fif = Lib().FreeImage_GetFIFFromFilename(fileName.c_str());
    if (fif == FIF_UNKNOWN || !Lib().FreeImage_FIFSupportsReading(fif))
        return fifUnknown;
    // Formats without an enumerator keep their library number; the enum's fixed int32_t type can
    // hold it.
    return static_cast<TFreeImageFormat>(fif);
}

// ---------------------------------------------------------------- one image

TFreeBitmap::TFreeBitmap()
{
    LoadFreeImage();
}

TFreeBitmap::~TFreeBitmap()
{
    Reset(nullptr);
}

TFreeBitmap::TFreeBitmap(TFreeBitmap&& other) noexcept
    : dib_(other.dib_), format_(other.format_), lockedIn_(other.lockedIn_)
{
    // The source must let go of both pointers, or its destructor would give the same bitmap back
    // again.
    other.dib_ = nullptr;
    other.lockedIn_ = nullptr;
}

TFreeBitmap& TFreeBitmap::operator=(TFreeBitmap&& other) noexcept
{
    // Without this test a self-move would free the bitmap in Reset and then keep the dead pointer.
    if (this != &other) {
        Reset(other.dib_, other.lockedIn_);
        format_ = other.format_;
        other.dib_ = nullptr;
        other.lockedIn_ = nullptr;
    }
    return *this;
}

// The one place where a held bitmap is given back. A page locked in a multi-page file goes back to
// that file, marked as unchanged; other bitmaps are freed. format_ is left alone, so an edited
// image still knows the format it was loaded from, and loaders set it themselves.
void TFreeBitmap::Reset(void* dib, void* lockedIn)
{
    if (dib_) {
        if (lockedIn_)
            Lib().FreeImage_UnlockPage(static_cast<FIMULTIBITMAP*>(lockedIn_), Dib(dib_), FALSE);
        else
            Lib().FreeImage_Unload(Dib(dib_));
    }
    dib_ = dib;
    lockedIn_ = lockedIn;
}

// Drops the old image first, so a false result leaves the object empty with format fifUnknown.
bool TFreeBitmap::Load(const std::string& fileName)
{
    Reset(nullptr);
    format_ = fifUnknown;
    const TFreeImageFormat format = FreeImageFormatOfFile(fileName);
    if (format == fifUnknown)
        return false;
    const auto fif = static_cast<FREE_IMAGE_FORMAT>(format);
    // For formats that cannot give a header alone, the only size check is the one after decoding.
    if (Lib().FreeImage_FIFSupportsNoPixels(fif)) {
        TOwnedDib header(Lib().FreeImage_Load(fif, fileName.c_str(), FIF_LOAD_NOPIXELS));
        if (!header.Dib)
            return false;
        CheckHeader(header.Dib);
    }
    FIBITMAP* dib = Lib().FreeImage_Load(fif, fileName.c_str(), 0);
    if (!dib)
        return false;
    // The object takes ownership before the check below, which may raise, so that the bitmap is
    // not lost.
    Reset(dib);
    format_ = format;
    CheckPixels(GetWidth(), GetHeight());
    return true;
}

bool TFreeBitmap::LoadFromMemory(const uint8_t* data, size_t size, const std::string& nameHint)
{
    Reset(nullptr);
    format_ = fifUnknown;
    // The upper limit is the largest int, the type in which the size is passed to the signature
    // test below.
    if (!data || size == 0 || size > 0x7FFFFFFF)
        return false;
    // The library reads straight from the caller's buffer, so data has to stay valid until this
    // method returns. The const_cast only fits the parameter type; the memory is just read.
    const TOwnedMemory owned{Lib().FreeImage_OpenMemory(const_cast<BYTE*>(data), static_cast<DWORD>(size))};
    FIMEMORY* memory = owned.Memory;
    if (!memory)
        return false;
    FREE_IMAGE_FORMAT fif = Lib().FreeImage_GetFileTypeFromMemory(memory, static_cast<int>(size));
    if (fif == FIF_UNKNOWN && !nameHint.empty())
        fif = Lib().FreeImage_GetFIFFromFilename(nameHint.c_str());
    if (fif == FIF_UNKNOWN || !Lib().FreeImage_FIFSupportsReading(fif))
        return false;
    if (Lib().FreeImage_FIFSupportsNoPixels(fif)) {
        // The signature test and the header load share one read position, so it is set back to the
        // start before each load.
        Lib().FreeImage_SeekMemory(memory, 0, SEEK_SET);
        TOwnedDib header(Lib().FreeImage_LoadFromMemory(fif, memory, FIF_LOAD_NOPIXELS));
        if (!header.Dib)
            return false;
        CheckHeader(header.Dib);
    }
    // Each load reads from the memory's current position.
    Lib().FreeImage_SeekMemory(memory, 0, SEEK_SET);
    FIBITMAP* dib = Lib().FreeImage_LoadFromMemory(fif, memory, 0);
    if (!dib)
        return false;
    Reset(dib);
    format_ = static_cast<TFreeImageFormat>(fif);
    CheckPixels(GetWidth(), GetHeight());
    return true;
}

int32_t TFreeBitmap::GetWidth() const
{
    return dib_ ? static_cast<int32_t>(Lib().FreeImage_GetWidth(Dib(dib_))) : 0;
}

int32_t TFreeBitmap::GetHeight() const
{
    return dib_ ? static_cast<int32_t>(Lib().FreeImage_GetHeight(Dib(dib_))) : 0;
}

int32_t TFreeBitmap::GetBitsPerPixel() const
{
    return dib_ ? static_cast<int32_t>(Lib().FreeImage_GetBPP(Dib(dib_))) : 0;
}

double TFreeBitmap::GetDPIX() const
{
    // FreeImage stores whole dots per metre, so common values come back slightly off: 11811 gives
    // 11811 / 100 x 2.54 = 299.9994 dpi. Compare with a tolerance.
    const unsigned dpm = dib_ ? Lib().FreeImage_GetDotsPerMeterX(Dib(dib_)) : 0;
    // An image that stores no resolution is taken at 72 dpi.
    return dpm == 0 ? 72.0 : dpm / 100.0 * 2.54;
}

double TFreeBitmap::GetDPIY() const
{
    const unsigned dpm = dib_ ? Lib().FreeImage_GetDotsPerMeterY(Dib(dib_)) : 0;
    return dpm == 0 ? 72.0 : dpm / 100.0 * 2.54;
}

// Works on a widened copy where needed and replaces the held image only at the end, so a false
// result or a raise leaves it unchanged.
bool TFreeBitmap::Rotate(double angle)
{
    if (!dib_)
        return false;
    // The turned canvas holds the whole image: check its size first.
    const double a = angle * std::numbers::pi / 180.0;
    const double w = GetWidth();
    const double h = GetHeight();
    // The bounding box of the turned image: 100 x 50 at 30 degrees gives 86.6 + 25 = 111.6, so 112
    // wide, and 50 + 43.3 = 93.3, so 94 high.
    CheckPixels(static_cast<int64_t>(std::ceil(std::fabs(w * std::cos(a)) + std::fabs(h * std::sin(a)))),
                static_cast<int64_t>(std::ceil(std::fabs(w * std::sin(a)) + std::fabs(h * std::cos(a)))));
    // The library turns images below 8 bits without their palette: widen them first.
    FIBITMAP* source = Dib(dib_);
    TOwnedDib wide;
    // Images with 16-bit, float or complex samples are brought to a standard bitmap first, so the
    // depth test below sees a standard bitmap.
    if (Lib().FreeImage_GetImageType(source) != FIT_BITMAP) {
        wide.Reset(Lib().FreeImage_ConvertToType(source, FIT_BITMAP, TRUE));
        if (!wide.Dib)
            return false;
        source = wide.Dib;
    }
    if (Lib().FreeImage_GetBPP(source) < 24) {
        // Grey images stay at one 8-bit channel; palette and 16-bit colour images go to 32 bits.
        // source may be the bitmap held by wide, so it is converted before Reset frees it.
        FIBITMAP* widened = IsGrey(source) ? Lib().FreeImage_ConvertToGreyscale(source)
                                           : Lib().FreeImage_ConvertTo32Bits(source);
        wide.Reset(widened);
        if (!wide.Dib)
            return false;
        source = wide.Dib;
    }
    FIBITMAP* turned = Lib().FreeImage_Rotate(source, angle, nullptr);
    if (!turned)
        return false;
    // For a locked page this also returns the page to its file; from here on the object owns an
    // ordinary bitmap.
    Reset(turned);
    return true;
}

// The library builds a new bitmap, so on failure the old image stays in place.
bool TFreeBitmap::Threshold(uint8_t threshold)
{
    FIBITMAP* bilevel = dib_ ? Lib().FreeImage_Threshold(Dib(dib_), threshold) : nullptr;
    if (!bilevel)
        return false;
    Reset(bilevel);
    return true;
}

bool TFreeBitmap::Dither(int32_t algorithm)
{
    // Only the library's own numbers 0 to 6 are let through, as the value is cast to its enum
    // below; 7 gives false.
    if (!dib_ || algorithm < FID_FS || algorithm > FID_BAYER16x16)
        return false;
    FIBITMAP* bilevel = Lib().FreeImage_Dither(Dib(dib_), static_cast<FREE_IMAGE_DITHER>(algorithm));
    if (!bilevel)
        return false;
    Reset(bilevel);
    return true;
}

bool TFreeBitmap::SaveToMemory(int32_t format, int32_t flags, ByteArray& out) const
{
    out.clear();
    if (!dib_)
        return false;
    const auto fif = static_cast<FREE_IMAGE_FORMAT>(format);
    // Asks the writer about sample type and depth before anything is encoded. A 32-bit image for a
    // writer without that depth, such as JPEG, ends here with false.
    if (!Lib().FreeImage_FIFSupportsExportType(fif, Lib().FreeImage_GetImageType(Dib(dib_))) ||
        !Lib().FreeImage_FIFSupportsExportBPP(fif, static_cast<int>(Lib().FreeImage_GetBPP(Dib(dib_)))))
        return false;
    const TOwnedMemory owned{Lib().FreeImage_OpenMemory(nullptr, 0)};
    FIMEMORY* memory = owned.Memory;
    if (!memory)
        return false;
    if (!Lib().FreeImage_SaveToMemory(fif, Dib(dib_), memory, flags))
        return false;
    BYTE* data = nullptr;
    DWORD size = 0;
    if (!Lib().FreeImage_AcquireMemory(memory, &data, &size) || !data)
        return false;
    // data points into the library's memory block, which owned closes on return, so the bytes are
    // copied out here.
    out.assign(data, data + size);
    return !out.empty();
}

TBitmap TFreeBitmap::ToTBitmap(int32_t angle, bool grayscale) const
{
    TBitmap result;
    // A bitmap loaded as a header only has sizes but no rows to copy.
    if (!dib_ || !Lib().FreeImage_HasPixels(Dib(dib_)))
        return result;
    FIBITMAP* current = Dib(dib_);
    TOwnedDib step;
    // Makes next the current image and frees the step before it. step holds only conversions made
    // here, so the object's own bitmap is never freed. On null nothing changes and the caller
    // returns the empty result.
    auto take = [&](FIBITMAP* next) {
        if (!next)
            return false;
        step.Reset(next);
        current = next;
        return true;
    };
    // 16-bit, float and complex images become 8 bits per sample first.
    if (Lib().FreeImage_GetImageType(current) != FIT_BITMAP &&
        !take(Lib().FreeImage_ConvertToType(current, FIT_BITMAP, TRUE)))
        return result;
    const bool grey = grayscale || IsGrey(current);
    // Runs for images that are grey already, too: it brings 1-bit and 4-bit ones to 8 bits and
    // turns white-first samples into black-first.
    if (grey && !take(Lib().FreeImage_ConvertToGreyscale(current)))
        return result;
    if (!grey && !take(Lib().FreeImage_ConvertTo32Bits(current)))
        return result;
    if (angle != 0) {
        const int64_t w = Lib().FreeImage_GetWidth(current);
        const int64_t h = Lib().FreeImage_GetHeight(current);
        // Sine and cosine are at most 1, so neither side of the turned canvas exceeds w + h: 300 x
        // 200 is tested as 500 x 500. Multiples of 90 only swap the sides and keep the pixel
        // count.
        if (angle % 90 != 0)
            CheckPixels(w + h, w + h);
        if (!take(Lib().FreeImage_Rotate(current, angle, nullptr)))
            return result;
    }

    // Read again after the turn, which may have changed both sides.
    const auto width = static_cast<int32_t>(Lib().FreeImage_GetWidth(current));
    const auto height = static_cast<int32_t>(Lib().FreeImage_GetHeight(current));
    result.SetSize(width, height, grey ? pf8bit : pf32bit);
    // Only the pixel bytes of a row; library rows may carry padding at their end, which is not
    // copied.
    const size_t rowBytes = static_cast<size_t>(width) * (grey ? 1 : 4);
    bool alpha = false;
    for (int32_t y = 0; y < height; ++y) {
        // The library keeps its rows bottom-up.
        const BYTE* source = Lib().FreeImage_GetScanLine(current, height - 1 - y);
        uint8_t* target = result.ScanLine(y);
        std::memcpy(target, source, rowBytes);
        if (!grey && !alpha) {
            // Alpha is the fourth byte of each pixel: a row of 2 pixels has 8 bytes, and x visits
            // 3 and 7. The first value other than 0xFF settles it, and later rows are only copied.
            for (size_t x = 3; x < rowBytes; x += 4) {
                if (target[x] != 0xFF) {
                    alpha = true;
                    break;
                }
            }
        }
    }
    result.HasAlpha = alpha;
    result.LossySource = format_ == fifJPEG;
    return result;
}

// ---------------------------------------------------------------- multi-page files

TFreeMultiBitmap::TFreeMultiBitmap()
{
    LoadFreeImage();
}

TFreeMultiBitmap::~TFreeMultiBitmap()
{
    Close();
}

// Goes by the signature alone, so a file that is merely named like a TIFF is refused. The file is
// opened twice because the load flags apply to the whole handle: multi_ decodes pages, headers_
// reads sizes.
bool TFreeMultiBitmap::Open(const std::string& fileName)
{
    Close();
    if (Lib().FreeImage_GetFileType(fileName.c_str(), 0) != FIF_TIFF)
        return false;
    multi_ = Lib().FreeImage_OpenMultiBitmap(FIF_TIFF, fileName.c_str(), FALSE, TRUE, FALSE, 0);
    if (!multi_)
        return false;
    headers_ = Lib().FreeImage_OpenMultiBitmap(FIF_TIFF, fileName.c_str(), FALSE, TRUE, FALSE, FIF_LOAD_NOPIXELS);
    // Close releases whichever of the two handles did open, so a failed Open leaves the object
    // empty.
    if (!headers_ || Lib().FreeImage_GetPageCount(static_cast<FIMULTIBITMAP*>(multi_)) <= 0) {
        Close();
        return false;
    }
    return true;
}

bool TFreeMultiBitmap::Create(const std::string& fileName, int32_t flags)
{
    Close();
    // A new file, writable, its pages kept in a cache file rather than in memory.
    multi_ = Lib().FreeImage_OpenMultiBitmap(FIF_TIFF, fileName.c_str(), TRUE, FALSE, FALSE, flags);
    // Set after the Close above, which still needed the flags of the file before.
    flags_ = flags;
    return multi_ != nullptr;
}

bool TFreeMultiBitmap::AppendPage(const TFreeBitmap& page)
{
    if (!multi_ || !page.IsValid())
        return false;
    Lib().FreeImage_AppendPage(static_cast<FIMULTIBITMAP*>(multi_), Dib(page.Handle()));
    return true;
}

bool TFreeMultiBitmap::SaveToMemory(int32_t format, void* memory, int32_t flags) const
{
    if (!multi_ || !memory)
        return false;
    return Lib().FreeImage_SaveMultiBitmapToMemory(static_cast<FREE_IMAGE_FORMAT>(format),
                                                    static_cast<FIMULTIBITMAP*>(multi_),
                                                    static_cast<FIMEMORY*>(memory), flags) != FALSE;
}

// Encodes the whole document in memory first, so nothing reaches stream when the encoding fails.
bool TFreeMultiBitmap::SaveToStream(int32_t format, TStream& stream, int32_t flags) const
{
    const TOwnedMemory owned{Lib().FreeImage_OpenMemory(nullptr, 0)};
    if (!owned.Memory || !SaveToMemory(format, owned.Memory, flags))
        return false;
    BYTE* data = nullptr;
    DWORD size = 0;
    if (!Lib().FreeImage_AcquireMemory(owned.Memory, &data, &size) || !data || size == 0)
        return false;
    // A short write counts as failure, though part of the document may be in the stream by then.
    return stream.Write(data, size) == static_cast<int64_t>(size);
}

void TFreeMultiBitmap::Close()
{
    // For a created file this call writes the pages out, with the flags given to Create; an opened
    // file has flags 0.
    if (multi_)
        Lib().FreeImage_CloseMultiBitmap(static_cast<FIMULTIBITMAP*>(multi_), flags_);
    flags_ = 0;
    if (headers_)
        Lib().FreeImage_CloseMultiBitmap(static_cast<FIMULTIBITMAP*>(headers_), 0);
    // Cleared so that a second Close, such as the one in the destructor, does nothing.
    multi_ = nullptr;
    headers_ = nullptr;
}

int32_t TFreeMultiBitmap::GetPageCount() const
{
    return multi_ ? Lib().FreeImage_GetPageCount(static_cast<FIMULTIBITMAP*>(multi_)) : 0;
}

// Checks the size on the header handle, then locks the page on the decoding handle and lends it to
// page. The loan refers to this file's handle, so page has to be released before the file is
// closed.
bool TFreeMultiBitmap::LockPage(int32_t index, TFreeBitmap& page)
{
    page.Reset(nullptr);
    page.format_ = fifUnknown;
    if (!multi_ || index < 0 || index >= GetPageCount())
        return false;
    auto* headers = static_cast<FIMULTIBITMAP*>(headers_);
    FIBITMAP* header = Lib().FreeImage_LockPage(headers, index);
    if (!header)
        return false;
    const int64_t width = Lib().FreeImage_GetWidth(header);
    const int64_t height = Lib().FreeImage_GetHeight(header);
    // Given back before the check, which may raise and would otherwise leave the header page
    // locked.
    Lib().FreeImage_UnlockPage(headers, header, FALSE);
    CheckPixels(width, height);
    auto* multi = static_cast<FIMULTIBITMAP*>(multi_);
    FIBITMAP* dib = Lib().FreeImage_LockPage(multi, index);
    if (!dib)
        return false;
    // Lent out before the pixel test, so that the Reset on failure unlocks it again.
    page.Reset(dib, multi);
    if (!Lib().FreeImage_HasPixels(dib)) {
        page.Reset(nullptr);
        return false;
    }
    return true;
}

} // namespace orvn
