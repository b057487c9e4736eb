// A stand-in for the image library (img.dll) with the entry points the agent
// binds, reading and writing uncompressed BMP files (8, 24 and 32 bits) only.
// The real library does not cross-build here; this one lets an image print.
#define FREEIMAGE_EXPORTS
#include <FreeImage.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// A bitmap handle is an FIBITMAP whose data points to a TImage, and a memory stream an FIMEMORY
// whose data points to a TMemory; Img, Wrap or a cast lead between them. Loading from a file or a
// stream goes through DecodeBmp and saving through EncodeBmp, while conversions and rotation build
// a new image and leave their source as it was. Bitmaps and streams returned here belong to the
// caller, who ends them with FreeImage_Unload or FreeImage_CloseMemory. Requests outside this
// small range are answered with null, zero, FALSE or an unknown type, without a message.
struct TImage {
    unsigned Width = 0;
    unsigned Height = 0;
    unsigned Bpp = 0;
    unsigned DpmX = 0;
    unsigned DpmY = 0;
    // Set for 8-bit images, whose bytes are taken as grey levels and not as palette indexes.
    bool Grey = false;
    // Rows bottom-up, each padded to 4 bytes, as the library keeps them.
    std::vector<uint8_t> Bits;
    // Rounds a row's bits up to whole 32-bit words. At 3 pixels of 24 bits, 72 + 31 = 103, which
    // holds 3 words, so the pitch is 12 bytes for 9 bytes of pixels.
    unsigned Pitch() const { return ((Width * Bpp + 31) / 32) * 4; }
};

// Position is moved by seeking and saving only; loading, type detection and
// FreeImage_AcquireMemory use Data from its start.
struct TMemory {
    std::vector<uint8_t> Data;
    size_t Position = 0;
};

TImage* Img(FIBITMAP* dib)
{
    return dib ? static_cast<TImage*>(dib->data) : nullptr;
}

// Takes ownership of the image: FreeImage_Unload deletes it together with the handle.
FIBITMAP* Wrap(TImage* image)
{
    auto* dib = new FIBITMAP;
    dib->data = image;
    return dib;
}

// The pixels start as zeros, and so do the row padding bytes. Resolution and Grey keep their
// defaults, so callers set them where they matter.
TImage* NewImage(unsigned width, unsigned height, unsigned bpp)
{
    auto* image = new TImage;
    image->Width = width;
    image->Height = height;
    image->Bpp = bpp;
    image->Bits.assign(static_cast<size_t>(image->Pitch()) * height, 0);
    return image;
}

uint32_t Le32(const uint8_t* p)
{
    // The top byte is widened to unsigned before the shift, since 128 or more shifted by 24
    // doesn't fit a signed int.
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

void Put32(std::vector<uint8_t>& out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void Put16(std::vector<uint8_t>& out, uint16_t v)
{
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

TImage* DecodeBmp(const std::vector<uint8_t>& file)
{
    // 54 bytes are the 14-byte file header and the 40-byte info header, so the fixed offsets read
    // below lie within the file. An empty or missing file ends here too.
    if (file.size() < 54 || file[0] != 'B' || file[1] != 'M')
        return nullptr;
    const uint32_t offset = Le32(&file[10]);
    const int32_t width = static_cast<int32_t>(Le32(&file[18]));
    int32_t height = static_cast<int32_t>(Le32(&file[22]));
    const unsigned bpp = file[28] | (file[29] << 8);
    const uint32_t compression = Le32(&file[30]);
    // A negative height in a BMP means that the rows are stored from the top down.
    const bool topDown = height < 0;
    if (topDown)
        height = -height;
    // The limit of 20000 keeps the size in range: at 32 bits it is at most 80000 bytes by 20000
    // rows, or 1.6 billion, which still fits 32 bits.
    if (width <= 0 || height <= 0 || width > 20000 || height > 20000 || compression != 0 ||
        (bpp != 8 && bpp != 24 && bpp != 32))
        return nullptr;
    TImage* image = NewImage(static_cast<unsigned>(width), static_cast<unsigned>(height), bpp);
    image->DpmX = Le32(&file[38]);
    image->DpmY = Le32(&file[42]);
    image->Grey = bpp == 8;
    const size_t pitch = image->Pitch();
    // The offset is compared first, because the unsigned subtraction after it would wrap if the
    // offset lay past the end.
    if (offset > file.size() || file.size() - offset < pitch * static_cast<size_t>(height)) {
        delete image;
        return nullptr;
    }
    for (int32_t row = 0; row < height; ++row) {
        const size_t from = offset + pitch * static_cast<size_t>(row);
        // Top-down files are flipped to the bottom-up order kept in memory: with 3 rows, file row
        // 0 goes to row 2. BMP pads rows just as Pitch does, so whole rows can be copied.
        const size_t to = pitch * static_cast<size_t>(topDown ? height - 1 - row : row);
        std::memcpy(&image->Bits[to], &file[from], pitch);
    }
    return image;
}

// Writes the rows as they lie in memory, with a positive height that marks them as bottom-up.
// DecodeBmp can read the result back to the same pixels.
std::vector<uint8_t> EncodeBmp(const TImage& image)
{
    // Only 8-bit images need a palette, 256 entries of 4 bytes, which moves the pixels from offset
    // 54 to 1078.
    const unsigned palette = image.Bpp == 8 ? 256 * 4 : 0;
    const uint32_t offset = 54 + palette;
    std::vector<uint8_t> out{'B', 'M'};
    Put32(out, offset + static_cast<uint32_t>(image.Bits.size()));
    Put32(out, 0);
    Put32(out, offset);
    Put32(out, 40);
    Put32(out, image.Width);
    Put32(out, image.Height);
    Put16(out, 1);
    Put16(out, static_cast<uint16_t>(image.Bpp));
    Put32(out, 0);
    Put32(out, static_cast<uint32_t>(image.Bits.size()));
    Put32(out, image.DpmX);
    Put32(out, image.DpmY);
    Put32(out, palette ? 256 : 0);
    Put32(out, 0);
    // Entry i is the grey level i in blue, green and red, so other readers show the same greys.
    for (unsigned i = 0; i < palette / 4; ++i) {
        for (int c = 0; c < 3; ++c)
            out.push_back(static_cast<uint8_t>(i));
        out.push_back(0);
    }
    out.insert(out.end(), image.Bits.begin(), image.Bits.end());
    return out;
}

// The pixel at (x, y) of a 24- or 32-bit image as B, G, R, A.
void Pixel(const TImage& image, unsigned x, unsigned y, uint8_t bgra[4])
{
    // The coordinates aren't checked, so callers must stay within the width and height. Row 0 is
    // the bottom one.
    const uint8_t* p = &image.Bits[static_cast<size_t>(y) * image.Pitch() + x * (image.Bpp / 8)];
    // 8-bit images are accepted too: the grey level fills all three colours and the pixel is
    // opaque.
    if (image.Bpp == 8) {
        bgra[0] = bgra[1] = bgra[2] = p[0];
        bgra[3] = 0xFF;
        return;
    }
    bgra[0] = p[0];
    bgra[1] = p[1];
    bgra[2] = p[2];
    bgra[3] = image.Bpp == 32 ? p[3] : 0xFF;
}

} // namespace

extern "C" {

// The handler is dropped, so callers learn of a failure from return values alone.
void DLL_CALLCONV FreeImage_SetOutputMessage(FreeImage_OutputMessageFunction) {}

FREE_IMAGE_FORMAT DLL_CALLCONV FreeImage_GetFileType(const char* filename, int)
{
    std::ifstream in(filename, std::ios::binary);
    char magic[2] = {0, 0};
    in.read(magic, 2);
    // A missing file or one shorter than two bytes fails the read, which makes the type unknown.
    return in && magic[0] == 'B' && magic[1] == 'M' ? FIF_BMP : FIF_UNKNOWN;
}

FREE_IMAGE_FORMAT DLL_CALLCONV FreeImage_GetFileTypeFromMemory(FIMEMORY* stream, int)
{
    const auto* memory = static_cast<TMemory*>(stream->data);
    return memory->Data.size() >= 2 && memory->Data[0] == 'B' && memory->Data[1] == 'M' ? FIF_BMP : FIF_UNKNOWN;
}

FREE_IMAGE_FORMAT DLL_CALLCONV FreeImage_GetFIFFromFilename(const char* filename)
{
    std::string name(filename ? filename : "");
    for (char& c : name)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    // Goes by the ending alone, in upper or lower case, and needs at least one character before
    // it: a.BMP matches, .bmp doesn't.
    return name.size() > 4 && name.compare(name.size() - 4, 4, ".bmp") == 0 ? FIF_BMP : FIF_UNKNOWN;
}

BOOL DLL_CALLCONV FreeImage_FIFSupportsReading(FREE_IMAGE_FORMAT fif)
{
    return fif == FIF_BMP;
}

// Tells callers not to ask for a header-only load; FreeImage_Load ignores its flags and reads the
// pixels.
BOOL DLL_CALLCONV FreeImage_FIFSupportsNoPixels(FREE_IMAGE_FORMAT)
{
    return FALSE;
}

BOOL DLL_CALLCONV FreeImage_FIFSupportsExportBPP(FREE_IMAGE_FORMAT fif, int bpp)
{
    return fif == FIF_BMP && (bpp == 8 || bpp == 24 || bpp == 32);
}

BOOL DLL_CALLCONV FreeImage_FIFSupportsExportType(FREE_IMAGE_FORMAT fif, FREE_IMAGE_TYPE type)
{
    return fif == FIF_BMP && type == FIT_BITMAP;
}

FIBITMAP* DLL_CALLCONV FreeImage_Load(FREE_IMAGE_FORMAT fif, const char* filename, int)
{
    if (fif != FIF_BMP)
        return nullptr;
    std::ifstream in(filename, std::ios::binary);
    // The extra brackets around the first iterator keep this from being parsed as a function
    // declaration.
    const std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    TImage* image = DecodeBmp(file);
    return image ? Wrap(image) : nullptr;
}

FIBITMAP* DLL_CALLCONV FreeImage_LoadFromMemory(FREE_IMAGE_FORMAT fif, FIMEMORY* stream, int)
{
    TImage* image = fif == FIF_BMP ? DecodeBmp(static_cast<TMemory*>(stream->data)->Data) : nullptr;
    return image ? Wrap(image) : nullptr;
}

BOOL DLL_CALLCONV FreeImage_SaveToMemory(FREE_IMAGE_FORMAT fif, FIBITMAP* dib, FIMEMORY* stream, int)
{
    if (fif != FIF_BMP || !Img(dib))
        return FALSE;
    auto* memory = static_cast<TMemory*>(stream->data);
    // Replaces the earlier content instead of writing at Position, which then stands at the end.
    // Pointers from FreeImage_AcquireMemory are no longer valid.
    memory->Data = EncodeBmp(*Img(dib));
    memory->Position = memory->Data.size();
    return TRUE;
}

void DLL_CALLCONV FreeImage_Unload(FIBITMAP* dib)
{
    if (dib) {
        delete Img(dib);
        delete dib;
    }
}

FIMEMORY* DLL_CALLCONV FreeImage_OpenMemory(BYTE* data, DWORD size)
{
    auto* memory = new TMemory;
    // The bytes are copied, so the caller may free its buffer. Null data gives an empty stream to
    // save into, whatever the size says.
    if (data)
        memory->Data.assign(data, data + size);
    auto* stream = new FIMEMORY;
    stream->data = memory;
    return stream;
}

void DLL_CALLCONV FreeImage_CloseMemory(FIMEMORY* stream)
{
    if (stream) {
        delete static_cast<TMemory*>(stream->data);
        delete stream;
    }
}

// Lends the stream's own buffer: the caller must not free it, and it lasts until the next save or
// the close.
BOOL DLL_CALLCONV FreeImage_AcquireMemory(FIMEMORY* stream, BYTE** data, DWORD* size)
{
    auto* memory = static_cast<TMemory*>(stream->data);
    *data = memory->Data.data();
    *size = static_cast<DWORD>(memory->Data.size());
    return TRUE;
}

BOOL DLL_CALLCONV FreeImage_SeekMemory(FIMEMORY* stream, long offset, int origin)
{
    auto* memory = static_cast<TMemory*>(stream->data);
    const long base = origin == SEEK_CUR ? static_cast<long>(memory->Position)
                      : origin == SEEK_END ? static_cast<long>(memory->Data.size())
                                           : 0;
    // A target before the start fails and leaves Position unchanged, while one past the end is
    // accepted. In 100 bytes, -10 from the end gives 90.
    if (base + offset < 0)
        return FALSE;
    memory->Position = static_cast<size_t>(base + offset);
    return TRUE;
}

// Multi-page files are TIFF only: not read here.
FIMULTIBITMAP* DLL_CALLCONV FreeImage_OpenMultiBitmap(FREE_IMAGE_FORMAT, const char*, BOOL, BOOL, BOOL, int)
{
    return nullptr;
}

BOOL DLL_CALLCONV FreeImage_CloseMultiBitmap(FIMULTIBITMAP*, int)
{
    return FALSE;
}

int DLL_CALLCONV FreeImage_GetPageCount(FIMULTIBITMAP*)
{
    return 0;
}

FIBITMAP* DLL_CALLCONV FreeImage_LockPage(FIMULTIBITMAP*, int)
{
    return nullptr;
}

void DLL_CALLCONV FreeImage_UnlockPage(FIMULTIBITMAP*, FIBITMAP*, BOOL) {}

unsigned DLL_CALLCONV FreeImage_GetWidth(FIBITMAP* dib)
{
    // Img passes a null handle on as null, so the size and resolution queries answer 0 for it.
    return Img(dib) ? Img(dib)->Width : 0;
}

unsigned DLL_CALLCONV FreeImage_GetHeight(FIBITMAP* dib)
{
    return Img(dib) ? Img(dib)->Height : 0;
}

unsigned DLL_CALLCONV FreeImage_GetBPP(FIBITMAP* dib)
{
    return Img(dib) ? Img(dib)->Bpp : 0;
}

unsigned DLL_CALLCONV FreeImage_GetPitch(FIBITMAP* dib)
{
    return Img(dib) ? Img(dib)->Pitch() : 0;
}

FREE_IMAGE_TYPE DLL_CALLCONV FreeImage_GetImageType(FIBITMAP* dib)
{
    return Img(dib) ? FIT_BITMAP : FIT_UNKNOWN;
}

FREE_IMAGE_COLOR_TYPE DLL_CALLCONV FreeImage_GetColorType(FIBITMAP* dib)
{
    // Grey is tested first. A null handle falls through to the last line and is reported as
    // FIC_RGB.
    if (Img(dib) && Img(dib)->Grey)
        return FIC_MINISBLACK;
    return Img(dib) && Img(dib)->Bpp == 32 ? FIC_RGBALPHA : FIC_RGB;
}

unsigned DLL_CALLCONV FreeImage_GetDotsPerMeterX(FIBITMAP* dib)
{
    return Img(dib) ? Img(dib)->DpmX : 0;
}

unsigned DLL_CALLCONV FreeImage_GetDotsPerMeterY(FIBITMAP* dib)
{
    return Img(dib) ? Img(dib)->DpmY : 0;
}

BYTE* DLL_CALLCONV FreeImage_GetScanLine(FIBITMAP* dib, int scanline)
{
    TImage* image = Img(dib);
    if (!image || scanline < 0 || static_cast<unsigned>(scanline) >= image->Height)
        return nullptr;
    return &image->Bits[static_cast<size_t>(scanline) * image->Pitch()];
}

BOOL DLL_CALLCONV FreeImage_HasPixels(FIBITMAP* dib)
{
    return Img(dib) && !Img(dib)->Bits.empty();
}

FIBITMAP* DLL_CALLCONV FreeImage_Clone(FIBITMAP* dib)
{
    return Img(dib) ? Wrap(new TImage(*Img(dib))) : nullptr;
}

// Makes a new image even from a 32-bit source, so the caller has two to unload. Alpha is kept from
// 32-bit pixels and is 255 for the others.
FIBITMAP* DLL_CALLCONV FreeImage_ConvertTo32Bits(FIBITMAP* dib)
{
    const TImage* source = Img(dib);
    if (!source)
        return nullptr;
    TImage* image = NewImage(source->Width, source->Height, 32);
    image->DpmX = source->DpmX;
    image->DpmY = source->DpmY;
    for (unsigned y = 0; y < source->Height; ++y)
        for (unsigned x = 0; x < source->Width; ++x)
            Pixel(*source, x, y, &image->Bits[static_cast<size_t>(y) * image->Pitch() + x * 4]);
    return Wrap(image);
}

FIBITMAP* DLL_CALLCONV FreeImage_ConvertToGreyscale(FIBITMAP* dib)
{
    const TImage* source = Img(dib);
    if (!source)
        return nullptr;
    TImage* image = NewImage(source->Width, source->Height, 8);
    image->DpmX = source->DpmX;
    image->DpmY = source->DpmY;
    image->Grey = true;
    for (unsigned y = 0; y < source->Height; ++y) {
        for (unsigned x = 0; x < source->Width; ++x) {
            uint8_t p[4];
            Pixel(*source, x, y, p);
            // The weights add up to 1000, so white stays 255; pure red gives 255 * 299 / 1000 =
            // 76. Alpha is dropped.
            image->Bits[static_cast<size_t>(y) * image->Pitch() + x] =
                static_cast<uint8_t>((p[2] * 299 + p[1] * 587 + p[0] * 114) / 1000);
        }
    }
    return Wrap(image);
}

FIBITMAP* DLL_CALLCONV FreeImage_ConvertToType(FIBITMAP* dib, FREE_IMAGE_TYPE type, BOOL)
{
    return type == FIT_BITMAP ? FreeImage_Clone(dib) : nullptr;
}

// Quarter turns only, counter-clockwise as the library turns.
FIBITMAP* DLL_CALLCONV FreeImage_Rotate(FIBITMAP* dib, double angle, const void*)
{
    const TImage* source = Img(dib);
    // Brings negative and large angles into 0 to 3 turns: -90 becomes 270 and so 3, 450 becomes 90
    // and so 1. Fractions of a degree are cut off first.
    const int turns = ((static_cast<int>(angle) % 360) + 360) % 360 / 90;
    if (!source || static_cast<int>(angle) % 90 != 0)
        return nullptr;
    const bool swap = turns % 2 == 1;
    TImage* image = NewImage(swap ? source->Height : source->Width, swap ? source->Width : source->Height,
                             source->Bpp);
    // The resolutions change places with the sides, so the printed size turns along with the
    // picture.
    image->DpmX = swap ? source->DpmY : source->DpmX;
    image->DpmY = swap ? source->DpmX : source->DpmY;
    image->Grey = source->Grey;
    const unsigned bytes = source->Bpp / 8;
    const unsigned w = source->Width;
    const unsigned h = source->Height;
    for (unsigned y = 0; y < h; ++y) {
        for (unsigned x = 0; x < w; ++x) {
            // Rows are bottom-up, so (x, y) counts from the lower-left corner.
            unsigned tx = x;
            unsigned ty = y;
            // With a source 3 wide and 2 high, the lower-left pixel (0, 0) goes to (1, 0), the
            // lower right, for one turn and to (0, 2), the upper left, for three.
            if (turns == 1) {
                tx = h - 1 - y;
                ty = x;
            } else if (turns == 2) {
                tx = w - 1 - x;
                ty = h - 1 - y;
            } else if (turns == 3) {
                tx = y;
                ty = w - 1 - x;
            }
            // Copies whole pixels of 1, 3 or 4 bytes. Each image uses its own pitch, as the two
            // differ when the sides are swapped.
            std::memcpy(&image->Bits[static_cast<size_t>(ty) * image->Pitch() + tx * bytes],
                        &source->Bits[static_cast<size_t>(y) * source->Pitch() + x * bytes], bytes);
        }
    }
    return Wrap(image);
}

// This and FreeImage_Dither make no image, in line with the 8, 24 and 32 bits supported here.
FIBITMAP* DLL_CALLCONV FreeImage_Threshold(FIBITMAP*, BYTE)
{
    return nullptr;
}

FIBITMAP* DLL_CALLCONV FreeImage_Dither(FIBITMAP*, FREE_IMAGE_DITHER)
{
    return nullptr;
}

} // extern "C"
