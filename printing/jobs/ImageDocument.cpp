/*
 * Opens image and TIFF files and hands out their pages as bitmaps, decoding one page at a time
 * from the file's bytes held in memory. OpenImageDocument passes the path to the registered
 * factory when there is one, and otherwise reads the file whole and decodes it here. A TIFF's
 * directories are walked first, so that a page's declared size is checked before its pixels are
 * decoded. Size and pixel requests both go through Decode, which remembers the last page, so
 * asking for one and then the other decodes once.
 */
#include "printing/jobs/ImageDocument.h"

#include <atomic>
#include <cstring>
#include <set>

#include "core/BrillUtils.h"
#include "printing/FreeBitmap.h"

namespace orvn {

namespace {

// A static inside a function is built on first use, so a registration made while other static
// objects are still being set up finds it ready. Null means that files are decoded in this
// process.
std::atomic<TImageDocumentFactory>& Factory()
{
    static std::atomic<TImageDocumentFactory> factory{nullptr};
    return factory;
}

// A little-endian ("II") or big-endian ("MM") reader that never passes the end.
class TTiffReader {
public:
    TTiffReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool Big = false;
    bool Motorola = false;

    // Subtracting from size_ instead of adding at and bytes keeps a huge offset from wrapping
    // round: with 100 bytes, at 98 and bytes 4 compare 4 with 2 and give false.
    bool Has(uint64_t at, uint64_t bytes) const { return at <= size_ && bytes <= size_ - at; }
    // Does no range check itself: callers first establish that the bytes are there. Bytes are
    // taken from the most significant down, so 2A 00 in an II file and 00 2A in an MM file both
    // give 42.
    uint64_t Get(uint64_t at, int bytes) const
    {
        uint64_t v = 0;
        for (int i = 0; i < bytes; ++i) {
            const uint64_t b = data_[at + static_cast<uint64_t>(Motorola ? i : bytes - 1 - i)];
            v = (v << 8) | b;
        }
        return v;
    }
    // The first value of an entry (SHORT, LONG or LONG8), 0 for another type.
    uint64_t EntryValue(uint64_t entry) const
    {
        const uint64_t type = Get(entry + 2, 2);
        // An entry is a tag (2 bytes), a type (2), a count (4, or 8 in BigTIFF) and then the
        // value, hence 8 or 12.
        const uint64_t value = entry + (Big ? 12 : 8);
        switch (type) {
        case 3: return Get(value, 2);
        case 4: return Get(value, 4);
        case 16: return Big ? Get(value, 8) : 0;
        default: return 0;
        }
    }
    // The first value of BitsPerSample, which may sit outside the entry.
    uint64_t FirstShort(uint64_t entry) const
    {
        const uint64_t count = Get(entry + 4, Big ? 8 : 4);
        const int inline_bytes = Big ? 8 : 4;
        if (Get(entry + 2, 2) != 3)
            return EntryValue(entry);
        const uint64_t value = entry + (Big ? 12 : 8);
        // Three samples need 6 bytes: too many for the 4 in a classic entry, which then holds an
        // offset to them, but few enough for the 8 in a BigTIFF one.
        if (count * 2 <= static_cast<uint64_t>(inline_bytes))
            return Get(value, 2);
        const uint64_t at = Get(value, inline_bytes);
        return Has(at, 2) ? Get(at, 2) : 0;
    }

private:
    const uint8_t* data_;
    size_t size_;
};

// The pixels of one file: the image, or the current page of a TIFF.
class TFreeImageDocument final : public TImageDocument {
public:
    TFreeImageDocument(std::string bytes, const std::string& name, TImageKind kind)
        : bytes_(std::move(bytes)), kind_(kind)
    {
        auto* data = reinterpret_cast<uint8_t*>(bytes_.data());
        if (kind_ == TImageKind::Image) {
            // A TIFF's directory says more than the library's header load
            // tells (its samples): the page printed is the first one.
            const auto first = ReadTiffDirectories(data, bytes_.size(), true);
            // An empty list means the file is no TIFF; it goes to the library without this check.
            if (!first.empty())
                CheckBounds(first.front());
            if (!page_.LoadFromMemory(data, bytes_.size(), name))
                throw Exception(kImageNotLoaded);
            // The single page counts as decoded from here on, so Decode returns before it touches
            // directories_, which stays empty for this kind.
            loaded_ = 0;
            pages_ = 1;
            return;
        }
        directories_ = ReadTiffDirectories(data, bytes_.size());
        if (directories_.empty())
            throw Exception(kTifNotLoaded);
        pages_ = static_cast<int32_t>(directories_.size());
        // The magic number is 42 or 43 in either byte order, so a 43 in one of its two bytes means
        // BigTIFF. A non-empty directory list proves that the header is long enough for this and
        // for the copy below.
        big_ = bytes_[2] == 43 || bytes_[3] == 43;
        std::memcpy(firstOffset_, bytes_.data() + (big_ ? 8 : 4), big_ ? 8 : 4);
    }

    int32_t PageCount() override { return pages_; }

    TImagePageInfo PageInfo(int32_t index) override
    {
        Decode(index);
        return TImagePageInfo{page_.GetWidth(), page_.GetHeight(), page_.GetDPIX(), page_.GetDPIY()};
    }

    TBitmap RenderPage(int32_t index, int32_t angle, bool grayscale) override
    {
        Decode(index);
        TBitmap bitmap = page_.ToTBitmap(angle, grayscale);
        if (bitmap.Empty())
            throw Exception(NotLoaded());
        return bitmap;
    }

private:
    static void CheckBounds(const TTiffDirectory& d)
    {
        // Each factor is capped at 65536 before they are multiplied; 3 samples of 8 bits give 24
        // bits per pixel.
        CheckImageBounds(d.Width, d.Height, d.SamplesPerPixel,
                         std::min<int64_t>(d.SamplesPerPixel, 1 << 16) * std::min<int64_t>(d.BitsPerSample, 1 << 16));
    }

    const char* NotLoaded() const { return kind_ == TImageKind::Image ? kImageNotLoaded : kTifNotLoaded; }

    void Decode(int32_t index)
    {
        if (index < 0 || index >= pages_)
            throw Exception(NotLoaded());
        if (loaded_ == index)
            return;
        const TTiffDirectory& d = directories_[static_cast<size_t>(index)];
        CheckBounds(d);
        // The library reads the first directory of a file it is handed: point
        // the header at this page's, so that no page walks the ones before it.
        TTiffReader reader(reinterpret_cast<const uint8_t*>(bytes_.data()), bytes_.size());
        reader.Motorola = bytes_[0] == 'M';
        const int width = big_ ? 8 : 4;
        for (int i = 0; i < width; ++i) {
            // The offset is written in the file's own byte order: 0x1234 becomes 00 00 12 34 in a
            // classic MM file and 34 12 00 00 in an II one.
            const int shift = 8 * (reader.Motorola ? width - 1 - i : i);
            bytes_[static_cast<size_t>((big_ ? 8 : 4) + i)] = static_cast<char>((d.Offset >> shift) & 0xFF);
        }
        // Forgets the old page before loading, so that after a failed load a request for either
        // page decodes again instead of using what is left in page_.
        loaded_ = -1;
        const bool ok = page_.LoadFromMemory(reinterpret_cast<const uint8_t*>(bytes_.data()), bytes_.size());
        std::memcpy(bytes_.data() + (big_ ? 8 : 4), firstOffset_, big_ ? 8 : 4);
        if (!ok)
            throw Exception(kTifNotLoaded);
        loaded_ = index;
    }

    std::string bytes_;
    TImageKind kind_;
    std::vector<TTiffDirectory> directories_;
    TFreeBitmap page_;
    int32_t pages_ = 0;
    // Index of the page held in page_, or -1 when none there may be used.
    int32_t loaded_ = -1;
    bool big_ = false;
    char firstOffset_[8] = {};
};

} // namespace

std::string TooManyPagesText()
{
    return "The file has more than " + std::to_string(kMaxDocumentPages) + " pages";
}

std::vector<TTiffDirectory> ReadTiffDirectories(const uint8_t* data, size_t size, bool firstOnly)
{
    std::vector<TTiffDirectory> out;
    if (!data || size < 8)
        return out;
    TTiffReader r(data, size);
    if (data[0] == 'I' && data[1] == 'I')
        r.Motorola = false;
    else if (data[0] == 'M' && data[1] == 'M')
        r.Motorola = true;
    else
        return out;
    const uint64_t magic = r.Get(2, 2);
    if (magic == 43) {
        if (size < 16 || r.Get(4, 2) != 8)
            return out;
        r.Big = true;
    } else if (magic != 42) {
        return out;
    }
    const int word = r.Big ? 8 : 4;
    const uint64_t entrySize = r.Big ? 20 : 12;
    const int countBytes = r.Big ? 8 : 2;
    std::set<uint64_t> seen;
    uint64_t offset = r.Get(r.Big ? 8 : 4, word);
    while (offset != 0 && r.Has(offset, static_cast<uint64_t>(countBytes)) && seen.insert(offset).second) {
        const uint64_t count = r.Get(offset, countBytes);
        const uint64_t entries = offset + static_cast<uint64_t>(countBytes);
        // The loop condition guarantees entries <= size, and dividing the room left avoids
        // multiplying a count taken from the file. Once this passes, every entry read below lies
        // inside data; otherwise the directories collected so far are the result.
        if (count > (size - entries) / entrySize)
            break;
        // Tested before adding, so exactly kMaxDocumentPages directories pass and one more raises.
        if (out.size() >= static_cast<size_t>(kMaxDocumentPages))
            throw Exception(TooManyPagesText());
        TTiffDirectory d;
        d.Offset = offset;
        for (uint64_t i = 0; i < count; ++i) {
            const uint64_t e = entries + i * entrySize;
            switch (r.Get(e, 2)) {
            // A BigTIFF size may fill 64 unsigned bits; the cap keeps it positive as int64_t, so
            // an absurd size reaches the bounds check as a large one.
            case 256: d.Width = static_cast<int64_t>(std::min<uint64_t>(r.EntryValue(e), INT64_MAX / 4)); break;
            case 257: d.Height = static_cast<int64_t>(std::min<uint64_t>(r.EntryValue(e), INT64_MAX / 4)); break;
            case 258: d.BitsPerSample = static_cast<int64_t>(r.FirstShort(e)); break;
            case 277: d.SamplesPerPixel = static_cast<int64_t>(r.EntryValue(e)); break;
            default: break;
            }
        }
        out.push_back(d);
        if (firstOnly)
            break;
        // A last directory without its next pointer ends the file.
        const uint64_t next = entries + count * entrySize;
        // For a classic directory at 8 with 2 entries, entries is 10 and the next pointer sits at
        // 10 + 24 = 34. A zero ends the loop.
        offset = r.Has(next, static_cast<uint64_t>(word)) ? r.Get(next, word) : 0;
    }
    return out;
}

void RegisterImageDocumentFactory(TImageDocumentFactory factory)
{
    Factory().store(factory);
}

std::unique_ptr<TImageDocument> OpenImageDocumentFromBytes(std::string bytes, const std::string& name,
                                                           TImageKind kind)
{
    return std::make_unique<TFreeImageDocument>(std::move(bytes), name, kind);
}

std::unique_ptr<TImageDocument> OpenImageDocument(const std::string& path, const std::string& name, TImageKind kind)
{
    if (const TImageDocumentFactory factory = Factory().load())
        return factory(path, name, kind);
    std::string bytes;
    try {
        bytes = ReadWholeFile(path);
    } catch (const Exception&) {
        // Whatever stopped the reading, the caller gets the same text as for a file that does not
        // decode.
        throw Exception(kind == TImageKind::Image ? kImageNotLoaded : kTifNotLoaded);
    }
    return OpenImageDocumentFromBytes(std::move(bytes), name, kind);
}

} // namespace orvn
