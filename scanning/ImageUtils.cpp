#include "scanning/ImageUtils.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "core/BrillResources.h"
#include "core/BrillUtils.h"
#include "core/Rounding.h"
#include "printing/FreeBitmap.h"
#include "core/LocalTime.h"

namespace orvn {

namespace {

bool LoadStream(TStream& stream, TFreeBitmap& bitmap)
{
    const ByteArray bytes = StreamToByteArray(stream);
    return bitmap.LoadFromMemory(bytes.data(), bytes.size());
}

// ---- the PDF writer

std::string Two(int value)
{
    // Pads to two digits for dates: 7 becomes "07", 12 stays as it is.
    std::string text = std::to_string(value);
    return text.size() < 2 ? "0" + text : text;
}

// A PDF text string: a literal with "(", ")" and "\" escaped when the text is
// printable ASCII, else UTF-16BE with its byte-order mark, in hexadecimal.
std::string PdfTextString(const std::string& text)
{
    // Bytes from 0x80 up fail this test whether char is signed (they are negative) or unsigned.
    // Empty text passes and becomes "()".
    const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
    if (ascii) {
        std::string out = "(";
        for (char c : text) {
            if (c == '(' || c == ')' || c == '\\')
                out += '\\';
            out += c;
        }
        return out + ")";
    }
    static const char* const hex = "0123456789ABCDEF";
    std::string out = "<FEFF";
    // Appends one 16-bit unit as four hexadecimal digits, highest first, so 0x20AC is written as
    // "20AC".
    auto unit = [&](uint32_t u) {
        for (int shift = 12; shift >= 0; shift -= 4)
            out += hex[(u >> shift) & 0xF];
    };
    // UTF-8 decoded; a byte that starts no valid sequence stands for itself (Latin-1).
    for (size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        uint32_t cp = b;
        size_t length = 1;
        // Bytes below 0xC0 or from 0xF8 up begin no sequence and keep the single-byte values set
        // above.
        if (b >= 0xC0 && b < 0xF8) {
            length = b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
            // Keeps the payload bits of the lead byte: the mask is 0x1F, 0x0F or 0x07 for lengths
            // 2, 3 and 4. The bytes E2 82 AC start with 2, then give 0x82 and finally 0x20AC.
            cp = b & (0x3F >> (length - 1));
            // A sequence cut off by the end of the text is ruled out first, so the loop does not
            // read past it.
            bool valid = i + length <= text.size();
            for (size_t k = 1; valid && k < length; ++k) {
                const auto c = static_cast<unsigned char>(text[i + k]);
                valid = (c & 0xC0) == 0x80;
                cp = (cp << 6) | (c & 0x3F);
            }
            // Surrogate values and those above 0x10FFFF have no place in UTF-16 as characters.
            // Falling back consumes only the lead byte, and the bytes after it are then decoded on
            // their own.
            if (!valid || cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000)) {
                cp = b;
                length = 1;
            }
        }
        i += length;
        if (cp >= 0x10000) {
            // Values beyond 16 bits need a surrogate pair: 0x1F600 less 0x10000 is 0xF600, which
            // gives D83D and DE00.
            cp -= 0x10000;
            unit(0xD800 + (cp >> 10));
            unit(0xDC00 + (cp & 0x3FF));
        } else {
            unit(cp);
        }
    }
    return out + ">";
}

// The image's pixels, top-down, as DeviceGray or DeviceRGB samples deflated;
// transparent pixels are laid over white.
bool DeflateImage(const TBitmap& bitmap, std::string& out)
{
    // The zeroed structure makes zlib use its own default allocator.
    z_stream z{};
    if (deflateInit(&z, Z_DEFAULT_COMPRESSION) != Z_OK)
        return false;
    const bool grey = bitmap.PixelFormat() == pf8bit;
    // One output row without padding, as PDF samples at 8 bits need none; ScanLine is asked for
    // each row separately, so its stride does not matter here.
    std::vector<uint8_t> row(static_cast<size_t>(bitmap.Width()) * (grey ? 1 : 3));
    std::vector<uint8_t> chunk(1 << 16);
    bool ok = true;
    // Runs one pass beyond the last row. That pass brings no new input and only finishes the
    // deflate stream.
    for (int32_t y = 0; ok && y <= bitmap.Height(); ++y) {
        const bool last = y == bitmap.Height();
        if (!last) {
            const uint8_t* source = bitmap.ScanLine(y);
            if (grey) {
                std::memcpy(row.data(), source, row.size());
            } else {
                for (int32_t x = 0; x < bitmap.Width(); ++x) {
                    const uint8_t* p = source + x * 4;
                    // Without HasAlpha the fourth byte is ignored and the pixel counts as opaque.
                    const unsigned a = bitmap.HasAlpha ? p[3] : 255;
                    // Blends with white and rounds to nearest by adding 127: a black sample with
                    // alpha 128 gives (0 + 32385 + 127) / 255 = 127.
                    for (int c = 0; c < 3; ++c) // B, G, R to R, G, B
                        row[x * 3 + c] = static_cast<uint8_t>((p[2 - c] * a + 255 * (255 - a) + 127) / 255);
                }
            }
            z.next_in = row.data();
            z.avail_in = static_cast<uInt>(row.size());
        }
        int rc = Z_OK;
        // A completely filled chunk may mean that more output is waiting, so deflate is called
        // again until it leaves room. This also uses up the row before the next one overwrites its
        // buffer. The last pass goes on until Z_STREAM_END.
        do {
            z.next_out = chunk.data();
            z.avail_out = static_cast<uInt>(chunk.size());
            rc = deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
            // Z_BUF_ERROR is no failure here: it only says that nothing was left to do after a
            // chunk that was filled exactly.
            if (rc == Z_STREAM_ERROR) {
                ok = false;
                break;
            }
            out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - z.avail_out);
        } while (z.avail_out == 0 || (last && rc != Z_STREAM_END));
    }
    // Reached after a failed pass too, so zlib's state is freed either way.
    deflateEnd(&z);
    return ok;
}

// Builds a PDF in one string and notes where each object starts, since the closing cross-reference
// table lists byte offsets. Each object takes Begin, then Add or Stream, then End; Finish comes
// once, after the last object.
class TPdfWriter {
public:
    // The second line is a comment of four bytes above 0x7F, the customary sign to other programs
    // that the file holds binary data.
    TPdfWriter() { data_ = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n"; }
    // Starts object number n (1, 2, ... in order).
    void Begin(int n)
    {
        // The table is cut or grown to end at n, so beginning a lower number later would drop the
        // offsets after it, and a skipped number would be listed at offset 0.
        offsets_.resize(static_cast<size_t>(n) + 1);
        offsets_[static_cast<size_t>(n)] = data_.size();
        data_ += std::to_string(n) + " 0 obj\n";
    }
    void End() { data_ += "\nendobj\n"; }
    void Add(const std::string& text) { data_ += text; }
    void Stream(const std::string& dictionary, const std::string& bytes)
    {
        // The length counts the bytes alone, without the line breaks that the stream keywords add
        // around them.
        data_ += "<< " + dictionary + " /Length " + std::to_string(bytes.size()) + " >>\nstream\n";
        data_ += bytes;
        data_ += "\nendstream";
    }
    ByteArray Finish(int root, int info)
    {
        const size_t xref = data_.size();
        // Entry 0 is the head of the free list that the format requires; its slot in offsets_ is
        // there only to make the count right.
        data_ += "xref\n0 " + std::to_string(offsets_.size()) + "\n0000000000 65535 f \n";
        for (size_t i = 1; i < offsets_.size(); ++i) {
            std::string offset = std::to_string(offsets_[i]);
            // Every entry must be 20 bytes long, as readers compute its position: offset 1234 is
            // written as 0000001234. The inner minimum keeps the unsigned subtraction from
            // wrapping.
            data_ += std::string(10 - std::min<size_t>(10, offset.size()), '0') + offset + " 00000 n \n";
        }
        data_ += "trailer\n<< /Size " + std::to_string(offsets_.size()) + " /Root " + std::to_string(root) +
                 " 0 R /Info " + std::to_string(info) + " 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
        return ByteArray(data_.begin(), data_.end());
    }

private:
    std::string data_;
    // Indexed by object number, so its size is the highest number plus one, which is what /Size
    // asks for.
    std::vector<size_t> offsets_;
};

} // namespace

namespace {

// Turns the bitmap, then thresholds or dithers it, as the scan settings say;
// false when the library cannot.
bool TurnAndDither(TFreeBitmap& bitmap, int32_t dither, int32_t threshold, int32_t rotAngle)
{
    // Turning comes first, while the pixels still have their full depth; the steps below reduce
    // them to 1 bit.
    if (rotAngle > 0 && !bitmap.Rotate(rotAngle))
        return false;
    // Clamped before the cast, which would otherwise wrap: 300 becomes 255 and not 44.
    if (dither == 0 && !bitmap.Threshold(static_cast<uint8_t>(std::clamp(threshold, 0, 255))))
        return false;
    // Methods count from 1 in the settings and from 0 in the library, as 0 already means
    // threshold.
    return dither <= 0 || bitmap.Dither(dither - 1);
}

} // namespace

ByteArray ConvertImage(TStream& stream, int32_t format, int32_t dither, int32_t threshold, int32_t rotAngle,
                       int32_t saveFlags)
{
    TFreeBitmap bitmap;
    if (!LoadStream(stream, bitmap) || !TurnAndDither(bitmap, dither, threshold, rotAngle))
        return {};
    ByteArray out;
    bitmap.SaveToMemory(format, saveFlags, out);
    return out;
}

namespace {

// The document information and dates of a scan's PDF, taken once per document.
struct TPdfDocumentInfo {
    std::string Title;
    std::string Creation;
};

TPdfDocumentInfo PdfInfoNow(const std::string& title)
{
    // Title and creation date both come from this one reading of the clock, so they cannot
    // disagree.
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    const long offset = LocalTimeOf(now, local) / 60;
    const std::string date = std::to_string(local.tm_year + 1900) + "-" + Two(local.tm_mon + 1) + "-" +
                             Two(local.tm_mday) + "-" + Two(local.tm_hour) + "-" + Two(local.tm_min) + "-" +
                             Two(local.tm_sec);
    TPdfDocumentInfo info;
    info.Title = title.empty() ? "Scan-" + date : title;
    // The sign is written once and the offset split by its absolute value: -210 minutes becomes
    // -03'30'.
    info.Creation = "D:" + std::to_string(local.tm_year + 1900) + Two(local.tm_mon + 1) + Two(local.tm_mday) +
                    Two(local.tm_hour) + Two(local.tm_min) + Two(local.tm_sec) + (offset < 0 ? "-" : "+") +
                    Two(static_cast<int>(std::labs(offset) / 60)) + "'" +
                    Two(static_cast<int>(std::labs(offset) % 60)) + "'";
    return info;
}

// A PDF of one page per image, each page as large as its image at resolution
// dots per inch and filled by it. Pages are decoded, turned and deflated one
// at a time. Empty when an image does not decode.
ByteArray ImagesToPDF(const std::vector<const ByteArray*>& images, int32_t resolution, int32_t rotAngle,
                      const std::string& title)
{
    if (resolution <= 0)
        throw Exception("Invalid resolution for the PDF page: " + std::to_string(resolution));
    const TPdfDocumentInfo info = PdfInfoNow(title);
    const int count = static_cast<int>(images.size());
    // Objects: 1 catalog, 2 page tree, then page, contents and image of each
    // page, and the document information last.
    auto pageObject = [](int i) { return 3 + 3 * i; };
    TPdfWriter pdf;
    pdf.Begin(1);
    pdf.Add("<< /Type /Catalog /Pages 2 0 R >>");
    pdf.End();
    pdf.Begin(2);
    // The page tree names objects that are not written yet. That works because each page takes
    // exactly three numbers: two images give "3 0 R 6 0 R".
    std::string kids;
    for (int i = 0; i < count; ++i)
        kids += (i ? " " : "") + std::to_string(pageObject(i)) + " 0 R";
    pdf.Add("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(count) + " >>");
    pdf.End();
    for (int i = 0; i < count; ++i) {
        TFreeBitmap image;
        const ByteArray& bytes = *images[static_cast<size_t>(i)];
        // Returning here drops the pages already written, so no partial document gets out.
        if (!image.LoadFromMemory(bytes.data(), bytes.size()))
            return {};
        if (rotAngle > 0 && !image.Rotate(rotAngle))
            return {};
        const TBitmap pixels = image.ToTBitmap(0, false);
        if (pixels.Empty())
            return {};
        const int32_t w = pixels.Width();
        const int32_t h = pixels.Height();
        // A page has at least one point each way.
        const int32_t pageWidth = std::max(1, RoundHalfEven(w / static_cast<double>(resolution) * 72));
        // 3508 pixels at 300 dots per inch are 841.92 points, so 842. One pixel would round to 0
        // and is raised to 1.
        const int32_t pageHeight = std::max(1, RoundHalfEven(h / static_cast<double>(resolution) * 72));
        std::string samples;
        if (!DeflateImage(pixels, samples))
            return {};
        const int page = pageObject(i);
        pdf.Begin(page);
        pdf.Add("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + std::to_string(pageWidth) + " " +
                std::to_string(pageHeight) + "] /Resources << /XObject << /Im0 " + std::to_string(page + 2) +
                " 0 R >> >> /Contents " + std::to_string(page + 1) + " 0 R >>");
        pdf.End();
        pdf.Begin(page + 1);
        // An image is drawn into a unit square with its first row at the top, so scaling by the
        // page size fills the page and top-down samples need no flip.
        pdf.Stream("", "q " + std::to_string(pageWidth) + " 0 0 " + std::to_string(pageHeight) + " 0 0 cm /Im0 Do Q");
        pdf.End();
        pdf.Begin(page + 2);
        // Width and height are in pixels here, not points. The colour space follows the same
        // pf8bit test as DeflateImage; if the two differed, the samples would be misread.
        pdf.Stream("/Type /XObject /Subtype /Image /Width " + std::to_string(w) + " /Height " + std::to_string(h) +
                       " /ColorSpace " + (pixels.PixelFormat() == pf8bit ? "/DeviceGray" : "/DeviceRGB") +
                       " /BitsPerComponent 8 /Filter /FlateDecode",
                   samples);
        pdf.End();
    }
    // The first number after the last page's three objects: 9 for two pages.
    const int infoObject = pageObject(count);
    pdf.Begin(infoObject);
    pdf.Add("<< /Title " + PdfTextString(info.Title) + " /Author " + PdfTextString(ORVNCOMPANYNAME) + " /Producer " +
            PdfTextString(ORVNPRODUCTNAME + " " + GetVersionInfo()) + " /Creator " + PdfTextString(ORVNPRODUCTNAME) +
            " /CreationDate " + PdfTextString(info.Creation) + " >>");
    pdf.End();
    return pdf.Finish(1, infoObject);
}

// Removes the file when it goes out of scope, with the page cache the image
// library keeps beside a multi-page file it writes.
struct TTempFile {
    std::filesystem::path Path;
    ~TTempFile()
    {
        // The overloads with an error code do not throw for a file that is missing or locked,
        // which matters in a destructor.
        std::error_code ec;
        std::filesystem::remove(Path, ec);
        // Works on a copy because replace_extension changes the path itself; the cache name
        // replaces ".tiff" and is not appended to it.
        std::filesystem::path cache = Path;
        std::filesystem::remove(cache.replace_extension(".ficache"), ec);
    }
};

} // namespace

ByteArray ConvertImageToPDF(TStream* stream, int32_t resolution, int32_t rotAngle, const std::string& title)
{
    if (!stream)
        return {};
    // Checked before the stream is read; a null stream has already answered empty, whatever the
    // resolution.
    if (resolution <= 0)
        throw Exception("Invalid resolution for the PDF page: " + std::to_string(resolution));
    const ByteArray bytes = StreamToByteArray(*stream);
    return ImagesToPDF({&bytes}, resolution, rotAngle, title);
}

ByteArray ConvertImagesToPDF(const std::vector<ByteArray>& pages, int32_t resolution, int32_t rotAngle,
                             const std::string& title)
{
    if (pages.empty())
        return {};
    // Pointers spare a copy of each encoded page; pages outlives the call that uses them.
    std::vector<const ByteArray*> images;
    for (const ByteArray& page : pages)
        images.push_back(&page);
    return ImagesToPDF(images, resolution, rotAngle, title);
}

ByteArray ConvertImagesToTIFF(const std::vector<ByteArray>& pages, int32_t format, int32_t dither, int32_t threshold,
                              int32_t rotAngle, int32_t saveFlags)
{
    if (pages.empty())
        return {};
    std::error_code ec;
    const std::filesystem::path folder = std::filesystem::temp_directory_path(ec);
    if (ec)
        return {};
    // Lives outside the block below, so the written document survives the removal of the temporary
    // file.
    TMemoryStream result;
    {
        // Declared before document, so on an early return the document is destroyed first and the
        // file removed after it.
        const TTempFile temp{folder / (GenerateTempFileName("") + ".tiff")};
        TFreeMultiBitmap document;
        if (!document.Create(temp.Path.string(), saveFlags))
            return {};
        for (const ByteArray& page : pages) {
            TFreeBitmap bitmap;
            if (!bitmap.LoadFromMemory(page.data(), page.size()) ||
                !TurnAndDither(bitmap, dither, threshold, rotAngle) || !document.AppendPage(bitmap))
                return {};
        }
        const bool saved = document.SaveToStream(format, result, saveFlags);
        // The document is closed before its file goes.
        document.Close();
        if (!saved)
            return {};
    }
    return result.Bytes();
}

void CropBitmap(TBitmap& bitmap, const TRect& rect)
{
    TBitmap cropped;
    // The size is the right and bottom edge, not the width and height of rect: edges 10, 20, 100,
    // 80 give 100 x 80 pixels. Negative edges give 0.
    cropped.SetSize(std::max(0, rect.Right), std::max(0, rect.Bottom), bitmap.PixelFormat());
    cropped.HasAlpha = bitmap.HasAlpha;
    const int64_t bytesPerPixel = bitmap.PixelFormat() == pf8bit ? 1 : 4;
    // The part of rect that both bitmaps have.
    const int32_t left = std::max(0, rect.Left);
    const int32_t top = std::max(0, rect.Top);
    // With a source 50 pixels wide and edges 10 and 100, columns 10 to 49 are copied.
    const int32_t right = std::min({rect.Right, bitmap.Width(), cropped.Width()});
    const int32_t bottom = std::min({rect.Bottom, bitmap.Height(), cropped.Height()});
    // The test of left against right keeps a negative width from becoming a huge size_t in memcpy.
    for (int32_t y = top; y < bottom && left < right; ++y)
        std::memcpy(cropped.ScanLine(y) + left * bytesPerPixel, bitmap.ScanLine(y) + left * bytesPerPixel,
                    static_cast<size_t>((right - left) * bytesPerPixel));
    bitmap = std::move(cropped);
}

} // namespace orvn
