#include "printing/jobs/ClientPrintJobParser.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <mutex>
#include <vector>

#include <zip.h>

#include "core/BrillUtils.h"
#include "core/MainThread.h"
#include "printing/jobs/FileRAW.h"
#include "printing/jobs/JobFolder.h"
#include "server/BrillHTTP.h"

namespace orvn {

namespace {

const char* const kInconsistent = "Invalid ClientPrintJob: The data indexes are not consistent";
const char* const kHeaderIncomplete = "Invalid ClientPrintJob: The header is not complete";
// Ends in a colon and a space because libzip's own error text is appended to it.
const char* const kCorrupt = "Invalid ClientPrintJob: The PrintFileGroup is corrupt: ";
const char* const kTooLarge = "Invalid ClientPrintJob: The PrintFileGroup exceeds the size limit";
const char* const kNoRoom = "Invalid ClientPrintJob: Not enough free space in the temporary folder";
// The tags of a header are a small JSON object.
constexpr int64_t kMaxTagsBytes = 1 << 20;

// A function-local static is built on first use, so a factory can be registered even while other
// static objects are still being initialised.
std::mutex& FactoryLock()
{
    static std::mutex lock;
    return lock;
}

// Read or replaced only with FactoryLock held, since registration and parsing may run on different
// threads.
TPrinterTargetFactory& Factory()
{
    static TPrinterTargetFactory factory;
    return factory;
}

// count bytes at position, all of them or a raise.
std::string ReadAt(TStream& stream, int64_t position, int64_t count, const char* shortMessage)
{
    // The whole buffer is allocated before anything is read, so callers bound count first; a count
    // of 0 gives an empty string.
    std::string bytes(static_cast<size_t>(count), '\0');
    int64_t done = 0;
    while (done < count) {
        const int64_t n = stream.ReadAt(position + done, bytes.data() + done, count - done);
        // A read of 0 bytes has to raise as well, or the loop would never advance past a stream
        // that ends early.
        if (n <= 0)
            throw Exception(shortMessage);
        done += n;
    }
    return bytes;
}

// A name from the job that stays inside the extraction folder: relative, with
// "/" between non-empty parts that are not "." or "..", no backslash, no drive.
bool IsSafeName(const std::string& name)
{
    // An embedded NUL is refused because the archive lookup uses c_str(), which would stop there
    // and look up a shorter name than the one checked here.
    if (name.empty() || name.front() == '/' || name.find('\\') != std::string::npos ||
        name.find('\0') != std::string::npos)
        return false;
    // "C:x" is refused, while "1:x" passes because a drive needs a letter.
    if (name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0])))
        return false;
    size_t start = 0;
    // Checks one part per round. "a/b" gives "a" then "b" and is accepted; "a/" and "a//b" each
    // give an empty part and are refused.
    while (true) {
        const size_t slash = name.find('/', start);
        const std::string part = name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (part.empty() || part == "." || part == "..")
            return false;
        if (slash == std::string::npos)
            return true;
        start = slash + 1;
    }
}

void CheckName(const std::string& name)
{
    if (!IsSafeName(name))
        throw Exception("Invalid ClientPrintJob: File name not allowed: " + name);
}

void WriteAll(TStream& out, const char* data, int64_t count, const std::string& name)
{
    // Adds the file's name to the stream's error, which would not otherwise tell which file of the
    // job failed.
    try {
        out.Write(data, count);
    } catch (const std::exception& e) {
        throw Exception("Cannot write " + name + ": " + e.what());
    }
}

} // namespace

bool IsSafeJobFileName(const std::string& name)
{
    return IsSafeName(name);
}

void SetPrinterTargetFactory(TPrinterTargetFactory factory)
{
    std::lock_guard<std::mutex> guard(FactoryLock());
    Factory() = std::move(factory);
}

// ---------------------------------------------------------------- ZIP over the data window

// libzip reads the archive through this source, straight from the window.
struct TClientPrintJobParser::TZip {
    // Borrowed from the parser's DataStream, which is declared before zip_ there and so is
    // destroyed after it.
    TStream* Stream = nullptr;
    int64_t Size = 0;
    int64_t Position = 0;
    zip_error_t Error;
    zip_t* Archive = nullptr;

    TZip() { zip_error_init(&Error); }
    ~TZip()
    {
        // Discarding closes the archive without writing. It comes before the error is finalised
        // because libzip may still call back into this object while it lets go of the source.
        if (Archive)
            zip_discard(Archive);
        zip_error_fini(&Error);
    }

    // Follows libzip's source protocol: a negative result means failure, and libzip then asks for
    // the details with ZIP_SOURCE_ERROR, so each failing branch leaves them in Error first.
    static zip_int64_t Callback(void* userdata, void* data, zip_uint64_t length, zip_source_cmd_t cmd)
    {
        auto* self = static_cast<TZip*>(userdata);
        switch (cmd) {
        case ZIP_SOURCE_OPEN:
            self->Position = 0;
            return 0;
        case ZIP_SOURCE_READ: {
            // The request is clamped to 1 GiB so that the unsigned length fits the signed type,
            // then to what is left of the window; nothing left is reported as 0, the end of the
            // data.
            const int64_t want = std::min<int64_t>(static_cast<int64_t>(std::min<zip_uint64_t>(length, 1u << 30)),
                                                   self->Size - self->Position);
            if (want <= 0)
                return 0;
            int64_t n = -1;
            // An exception must not unwind through libzip's C frames, so it is turned into a read
            // error.
            try {
                n = self->Stream->ReadAt(self->Position, data, want);
            } catch (...) {
                n = -1;
            }
            if (n < 0) {
                zip_error_set(&self->Error, ZIP_ER_READ, EIO);
                return -1;
            }
            self->Position += n;
            return n;
        }
        case ZIP_SOURCE_CLOSE:
        case ZIP_SOURCE_FREE:
            // Nothing is released here: the source only borrows this object, which the parser owns
            // through zip_.
            return 0;
        case ZIP_SOURCE_STAT: {
            if (length < sizeof(zip_stat_t)) {
                zip_error_set(&self->Error, ZIP_ER_INVAL, 0);
                return -1;
            }
            auto* st = static_cast<zip_stat_t*>(data);
            zip_stat_init(st);
            // libzip needs the size to find the central directory, which lies at the end of an
            // archive.
            st->size = static_cast<zip_uint64_t>(self->Size);
            st->valid |= ZIP_STAT_SIZE;
            return sizeof(zip_stat_t);
        }
        case ZIP_SOURCE_ERROR:
            return zip_error_to_data(&self->Error, data, length);
        case ZIP_SOURCE_SEEK: {
            // Handles the set, current and end origins, and answers -1 with Error filled in when
            // the target lies outside 0..Size.
            const zip_int64_t to = zip_source_seek_compute_offset(static_cast<zip_uint64_t>(self->Position),
                                                                  static_cast<zip_uint64_t>(self->Size), data,
                                                                  length, &self->Error);
            if (to < 0)
                return -1;
            self->Position = to;
            return 0;
        }
        case ZIP_SOURCE_TELL:
            return self->Position;
        case ZIP_SOURCE_SUPPORTS:
            // The list of commands is variadic and ends at -1. Seek and tell must be in it, as a
            // ZIP archive is read by jumping between its directory and its entries.
            return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                                  ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
                                                  ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_SUPPORTS, -1);
        default:
            zip_error_set(&self->Error, ZIP_ER_OPNOTSUPP, 0);
            return -1;
        }
    }
};

// ---------------------------------------------------------------- job reader

TClientPrintJobParser::TClientPrintJobParser(TStream& stream, const TJobExtractLimits& limits) : limits_(limits)
{
    Parse(stream);
}

TClientPrintJobParser::TClientPrintJobParser(std::unique_ptr<TStream> window, const TJobExtractLimits& limits)
    : limits_(limits), ownedWindow_(std::move(window))
{
    // The window is already stored in the member at this point; DataStream keeps referring to it
    // for as long as the reader lives.
    Parse(*ownedWindow_);
}

// Defined here because destroying zip_ needs the complete TZip, which the header only declares.
TClientPrintJobParser::~TClientPrintJobParser() = default;

// Works through the payload in order. With 150 bytes and N = 100, the job area is 4..104 and the
// printer JSON the last 46 bytes; a header "PCC=2|" takes 6 bytes, so the data is 10..104. The
// folder is made only after the header and printer are accepted, so an earlier failure leaves
// nothing on disk.
void TClientPrintJobParser::Parse(TStream& stream)
{
    const int64_t size = stream.GetSize();
    if (size < 4)
        throw Exception(kInconsistent);
    const std::string lengthBytes = ReadAt(stream, 0, 4, kInconsistent);
    const int64_t n = ConvertToInt(ByteArray(lengthBytes.begin(), lengthBytes.end()));
    // The sum is made in 64 bits, so a length near the 32-bit maximum cannot wrap and pass the
    // check.
    if (n < 0 || n + 4 > size)
        throw Exception(kInconsistent);
    DataLength = static_cast<int32_t>(n);

    int64_t headerLength = 0;
    ReadHeader(stream, 4 + n, headerLength);

    // Tested before the read below, which allocates the full length at once.
    if (size - 4 - n > limits_.MaxJSONBytes)
        throw Exception("Invalid ClientPrintJob: The printer JSON exceeds the size limit");
    TJSONObject printerJSON;
    try {
        const std::string text = ReadAt(stream, 4 + n, size - 4 - n, kInconsistent);
        // Missing JSON is not refused here: without a "type", SetPrinterInformation raises the
        // invalid printer type error instead.
        if (!text.empty())
            printerJSON = ParsePageJSON(text);
    } catch (const std::exception& e) {
        throw Exception(std::string("Invalid ClientPrintJob: JSON data is invalid: ") + e.what());
    }
    SetPrinterInformation(printerJSON);

    // Without a header headerLength is still 0 and the window starts right after the length field.
    DataStream = std::make_unique<TBrillFileStream>(&stream, 4 + headerLength, 4 + n);
    CreateFolder();
    try {
        RawFileName = GenerateTempFileName("raw");
        char magic[4] = {};
        // Data shorter than four bytes is raw. So is an archive without entries, because that
        // starts with the end-of-directory signature and not with a local file header.
        const bool zip = DataStream->GetSize() >= 4 && DataStream->ReadAt(0, magic, 4) == 4 &&
                         std::memcmp(magic, "PK\x03\x04", 4) == 0;
        if (zip) {
            FileType = ftZIP;
            OpenFileGroup();
        } else {
            FileType = ftRaw;
            auto raw = std::make_unique<TJobFileRAW>();
            raw->FileName = RawFileName;
            raw->DocName = DocName;
            raw->Copies = Copies;
            raw->Folder = Folder;
            raw->FileContentType = 0;
            // Points into this reader, so the reader must outlive any printing from this file
            // information.
            raw->Data = DataStream.get();
            Files.push_back(std::move(raw));
        }
    } catch (...) {
        // A job that cannot be read prints nothing from its folder.
        zip_.reset();
        // The caller never gets an object when the constructor raises, so no one else would know
        // which folder to remove.
        RemoveFolderTree(Folder);
        throw;
    }
}

// Sets Copies and DocName from whichever header is present, and otherwise leaves the defaults and
// headerLength alone. headerLength counts from offset 4: "PCC=12|" has its digits at 8 and 9 and
// the "|" at 10, giving 4 + 2 + 1 = 7, so the data starts at 11.
void TClientPrintJobParser::ReadHeader(TStream& stream, int64_t jobEnd, int64_t& headerLength)
{
    // The header belongs to the job area: its closing "|" lies before jobEnd.
    auto scan = [&](int64_t from, auto&& isEnd, int64_t cap, std::string& text) -> int64_t {
        // Reads in blocks of up to 4096 bytes and returns the position of the first ending byte,
        // with the bytes before it in text. -1 means jobEnd was reached first, -2 that text grew
        // past cap.
        for (int64_t at = from; at < jobEnd;) {
            const int64_t count = std::min<int64_t>(jobEnd - at, 4096);
            const std::string chunk = ReadAt(stream, at, count, kInconsistent);
            for (int64_t i = 0; i < count; ++i) {
                if (isEnd(chunk[static_cast<size_t>(i)]))
                    return at + i;
                text.push_back(chunk[static_cast<size_t>(i)]);
                if (static_cast<int64_t>(text.size()) > cap)
                    return -2;
            }
            at += count;
        }
        return -1;
    };

    const int64_t areaLength = jobEnd - 4;
    // The length test keeps the comparison from reading past a short job area into the printer
    // JSON.
    if (areaLength >= 4 && ReadAt(stream, 4, 4, kInconsistent) == "PCC=") {
        std::string digits;
        const int64_t end = scan(8, [](char c) { return c < '0' || c > '9'; }, 64, digits);
        if (end == -1)
            throw Exception(kHeaderIncomplete);
        int32_t copies = 0;
        auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), copies);
        // Covers more than 64 digits, no digits ("PCC=|") and values too large for 32 bits, which
        // from_chars reports through ec.
        if (end == -2 || digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size())
            throw Exception("\"" + digits.substr(0, 64) + "\" is an invalid integer");
        // The digits may have been ended by any other byte, so "PCC=2x|" is refused here.
        if (ReadAt(stream, end, 1, kInconsistent) != "|")
            throw Exception(kHeaderIncomplete);
        if (copies < 1 || copies > kMaxCopies)
            throw Exception("Invalid ClientPrintJob: Copies out of range");
        Copies = copies;
        headerLength = 4 + static_cast<int64_t>(digits.size()) + 1;
        return;
    }
    if (areaLength >= 7 && ReadAt(stream, 4, 7, kInconsistent) == "PCTAGS=") {
        std::string tags;
        const int64_t end = scan(11, [](char c) { return c == '|'; }, kMaxTagsBytes, tags);
        // Both scan failures, no closing "|" and tags over the cap, are below 0 and share this
        // message.
        if (end < 0)
            throw Exception(kHeaderIncomplete);
        headerLength = 7 + static_cast<int64_t>(tags.size()) + 1;
        // "PCTAGS=|" is valid and keeps the defaults; headerLength is set above so that the data
        // still starts after it.
        if (tags.empty())
            return;
        TJSONObject json;
        try {
            json = ParsePageJSON(tags);
        } catch (const std::exception& e) {
            throw Exception(e.what());
        }
        if (!json.is_object())
            throw Exception("Invalid ClientPrintJob: The tags are not a JSON object");
        auto copies = json.find("copies");
        // Copies given as a string or a fraction are ignored and the default of 1 stays; only an
        // integer is checked against the range.
        if (copies != json.end() && copies->is_number_integer()) {
            // Compared in the type it is stored in, because an unsigned value above the signed
            // maximum would turn negative when read as int64_t and give a misleading result. A
            // value of 0 or -3 passes this test and is caught by the lower bound below.
            const bool inRange = copies->is_number_unsigned() ? copies->get<uint64_t>() <= kMaxCopies
                                                              : copies->get<int64_t>() <= kMaxCopies;
            const int64_t value = inRange ? copies->get<int64_t>() : 0;
            if (!inRange || value < 1)
                throw Exception("Invalid ClientPrintJob: Copies out of range");
            Copies = static_cast<int32_t>(value);
        }
        auto docName = json.find("doc_name");
        if (docName != json.end() && docName->is_string())
            DocName = docName->get<std::string>();
    }
}

void TClientPrintJobParser::SetPrinterInformation(const TJSONObject& json)
{
    // Stays -1, and is therefore refused, when the JSON is not an object or has no integer "type".
    int64_t type = -1;
    if (json.is_object()) {
        auto it = json.find("type");
        if (it != json.end() && it->is_number_integer() && !it->is_number_unsigned())
            type = it->get<int64_t>();
        else if (it != json.end() && it->is_number_unsigned() && it->get<uint64_t>() <= 6)
            type = static_cast<int64_t>(it->get<uint64_t>());
    }
    if (type < 0 || type > 6)
        throw Exception("ClientPrintJob parsing error: Invalid printer type");
    PrinterType = static_cast<int32_t>(type);
    // Copied under the lock and called after it is released, so a slow factory holds up no other
    // thread and one that registers a factory cannot deadlock.
    TPrinterTargetFactory factory;
    {
        std::lock_guard<std::mutex> guard(FactoryLock());
        factory = Factory();
    }
    // With no factory registered, PrinterInfo is left unchanged and only PrinterType is set.
    if (factory)
        PrinterInfo = factory(PrinterType, json);
}

void TClientPrintJobParser::CreateFolder()
{
    Folder = SystemTempFolder() + GenerateTempFileName("pfg");
    std::string error;
    if (!MakePrivateFolder(Folder, error))
        throw Exception("Cannot create the job folder " + Folder + ": " + error);
}

void TClientPrintJobParser::Charge(int64_t bytes)
{
    // Subtracting from the limit avoids the overflow that adding to extracted_ could cause. A
    // refused charge leaves the total as it was, and removing a file gives nothing back.
    if (bytes > limits_.MaxTotalBytes - extracted_)
        throw Exception(kTooLarge);
    extracted_ += bytes;
}

int64_t ExpansionBound(int64_t packed, const TJobExtractLimits& limits)
{
    const int64_t ratio = std::max<int64_t>(limits.MaxExpansionRatio, 1);
    if (packed > INT64_MAX / ratio)
        return INT64_MAX;
    return std::max(limits.FreeExpansionBytes, packed * ratio);
}

int64_t TClientPrintJobParser::Expansion(int64_t packed) const { return ExpansionBound(packed, limits_); }

void TClientPrintJobParser::ChargeUnpacked(int64_t bytes)
{
    extracted_ += std::clamp<int64_t>(bytes, 0, RemainingBytes());
}

int64_t TClientPrintJobParser::FreeRoom() const
{
    // The temporary folder holding the job's folder: the job's own may have
    // been removed by an earlier job's end and is made again on extraction.
    const int64_t avail = FreeDiskBytes(SystemTempFolder());
    // Answers 0 and never a negative number, so callers can cast the room to unsigned for their
    // comparisons.
    if (avail <= limits_.MinFreeBytes)
        return 0;
    // Capped far below the type's end, so that sums of sizes checked against it cannot overflow.
    constexpr int64_t kMost = INT64_MAX / 4;
    return std::min(avail - limits_.MinFreeBytes, kMost);
}

// Opens the archive, checks its entry count and declared sizes, and extracts only "metadata.json",
// from which Files is built. The entries it describes stay packed until ExtractFile asks for them.
void TClientPrintJobParser::OpenFileGroup()
{
    zip_ = std::make_unique<TZip>();
    zip_->Stream = DataStream.get();
    zip_->Size = DataStream->GetSize();
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_function_create(&TZip::Callback, zip_.get(), &error);
    if (!source) {
        // Copied before zip_error_fini, because the returned text belongs to the error object.
        const std::string message = zip_error_strerror(&error);
        zip_error_fini(&error);
        throw Exception(kCorrupt + message);
    }
    zip_->Archive = zip_open_from_source(source, ZIP_RDONLY, &error);
    if (!zip_->Archive) {
        // A failed open leaves the source with the caller; after a successful one the archive owns
        // it and frees it itself.
        zip_source_free(source);
        const std::string message = zip_error_strerror(&error);
        zip_error_fini(&error);
        throw Exception(kCorrupt + message);
    }
    zip_error_fini(&error);
    const zip_int64_t entries = zip_get_num_entries(zip_->Archive, 0);
    if (entries > limits_.MaxEntries)
        throw Exception("Invalid ClientPrintJob: The PrintFileGroup has too many entries");
    // What the entries say they hold must fit on the disk before anything is
    // written (their real data is bounded again as it is written).
    const int64_t room = FreeRoom();
    int64_t declared = 0;
    for (zip_int64_t i = 0; i < entries; ++i) {
        zip_stat_t st;
        zip_stat_init(&st);
        // Each size is cut to room + 1, which is enough to be refused and keeps the sum from
        // overflowing. With room 100, entries of 60 and a billion add up to 60 + 101 = 161 and
        // raise. Entries that declare no size are not counted.
        if (zip_stat_index(zip_->Archive, static_cast<zip_uint64_t>(i), 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE))
            declared += static_cast<int64_t>(std::min<zip_uint64_t>(st.size, static_cast<zip_uint64_t>(room) + 1));
        if (declared > room)
            throw Exception(kNoRoom);
    }

    // Only the root's "metadata.json" describes the group.
    if (zip_name_locate(zip_->Archive, "metadata.json", 0) < 0)
        throw Exception("Invalid ClientPrintJob: Invalid ZIP file");
    std::string metadata;
    ExtractEntry("metadata.json", limits_.MaxMetadataBytes, &metadata);
    Files = TJobFileInfoFactory::GetJobFilesInfo(metadata);
}

void TClientPrintJobParser::ExtractEntry(const std::string& name, int64_t cap, std::string* keep)
{
    CheckName(name);
    const zip_int64_t index = zip_name_locate(zip_->Archive, name.c_str(), 0);
    if (index < 0)
        throw Exception("Invalid ClientPrintJob: " + name + " is not in the PrintFileGroup");
    const auto uindex = static_cast<zip_uint64_t>(index);
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(zip_->Archive, uindex, 0, &opsys, &attributes) == 0 &&
        opsys == ZIP_OPSYS_UNIX) {
        if (ZipModeIsLinkOrFolder(attributes))
            throw Exception("Invalid ClientPrintJob: " + name + " is not a plain file");
    }
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(zip_->Archive, uindex, 0, &st) != 0)
        throw Exception(kCorrupt + std::string(zip_strerror(zip_->Archive)));
    // A small entry kept in memory has its own bound; files share the job's.
    const std::string tooLarge = keep ? "Invalid ClientPrintJob: " + name + " is too large" : std::string(kTooLarge);
    if ((st.valid & ZIP_STAT_SIZE) && st.size > static_cast<zip_uint64_t>(cap))
        throw Exception(tooLarge);
    // A small archive must not unpack into huge files: past a free amount an
    // entry grows at most MaxExpansionRatio times its compressed size, and
    // all entries together as much over the archive's size.
    int64_t packed = zip_->Size;
    if ((st.valid & ZIP_STAT_COMP_SIZE) && st.comp_size < static_cast<zip_uint64_t>(packed))
        packed = static_cast<int64_t>(st.comp_size);
    const int64_t expansion = Expansion(packed);
    const int64_t groupExpansion = std::max<int64_t>(Expansion(zip_->Size) - unpacked_, 0);
    const std::string expandsTooMuch = "Invalid ClientPrintJob: " + name + " expands beyond the allowed ratio";
    const char* const groupExpandsTooMuch = "Invalid ClientPrintJob: The PrintFileGroup expands beyond the allowed ratio";
    if ((st.valid & ZIP_STAT_SIZE) && st.size > static_cast<zip_uint64_t>(expansion))
        throw Exception(expandsTooMuch);
    if ((st.valid & ZIP_STAT_SIZE) && st.size > static_cast<zip_uint64_t>(groupExpansion))
        throw Exception(groupExpandsTooMuch);
    const int64_t room = FreeRoom();
    if ((st.valid & ZIP_STAT_SIZE) && st.size > static_cast<zip_uint64_t>(room))
        throw Exception(kNoRoom);

    TJobFolder root(Folder, true);
    zip_file_t* entry = zip_fopen_index(zip_->Archive, uindex, 0);
    if (!entry)
        throw Exception(kCorrupt + std::string(zip_strerror(zip_->Archive)));
    std::unique_ptr<THandleStream> out;
    try {
        out = std::make_unique<THandleStream>(root.CreateFile(name), Folder + "/" + name);
        std::vector<char> buffer(1 << 16);
        int64_t written = 0;
        while (true) {
            const zip_int64_t n = zip_fread(entry, buffer.data(), buffer.size());
            if (n < 0)
                throw Exception(kCorrupt + std::string(zip_file_strerror(entry)));
            if (n == 0)
                break;
            if (written + n > cap)
                throw Exception(tooLarge);
            if (written + n > expansion)
                throw Exception(expandsTooMuch);
            if (written + n > groupExpansion)
                throw Exception(groupExpandsTooMuch);
            if (written + n > room)
                throw Exception(kNoRoom);
            Charge(n);
            unpacked_ += n;
            WriteAll(*out, buffer.data(), n, name);
            // Unpacking gigabytes takes a while: other pages go on meanwhile.
            YieldToMainThread();
            if (keep)
                keep->append(buffer.data(), static_cast<size_t>(n));
            written += n;
        }
        zip_fclose(entry);
        entry = nullptr;
    } catch (...) {
        if (entry)
            zip_fclose(entry);
        if (out) {
            out.reset();
            root.Remove(name);
        }
        throw;
    }
}

void TClientPrintJobParser::Download(const std::string& fileName, const std::string& entryText)
{
    TJSONObject json;
    try {
        if (!entryText.empty())
            json = ParsePageJSON(entryText);
    } catch (const std::exception& e) {
        throw Exception("Invalid ClientPrintJob: Invalid URL entry " + fileName + ": " + e.what());
    }
    if (!entryText.empty() && !json.is_object())
        throw Exception("Invalid ClientPrintJob: Invalid URL entry " + fileName);
    std::string url;
    if (json.is_object()) {
        auto it = json.find("url");
        if (it != json.end() && it->is_string())
            url = it->get<std::string>();
    }
    if (url.empty())
        throw Exception("Invalid ClientPrintJob: The URL of " + fileName + " is empty");
    const std::string lower = AsciiLower(url.substr(0, 8));
    if (lower.rfind("http://", 0) != 0 && lower.rfind("https://", 0) != 0)
        throw Exception("Invalid ClientPrintJob: The URL of " + fileName + " is not an http or https address");
    const int64_t room = limits_.MaxTotalBytes - extracted_;
    if (room <= 0)
        throw Exception(kTooLarge);
    if (FreeRoom() <= 0)
        throw Exception(kNoRoom);

    TJobFolder root(Folder, true);
    THandleStream file(root.CreateFile(fileName), Folder + "/" + fileName);
    int32_t status = 0;
    try {
        THttpGetOptions options;
        options.TimeoutMs = limits_.DownloadTimeoutMs;
        options.TotalTimeoutMs = limits_.DownloadTotalTimeoutMs;
        options.MaxBodyBytes = std::min({room, limits_.MaxDownloadBytes, FreeRoom()});
        // A page must not reach this machine's or the network's own services
        // through the agent: those addresses only when the allow list names
        // them exactly, checked on every connection, redirects included (and
        // through a proxy, the hosts the URLs name).
        options.AllowAddress = [](const std::string& address, uint16_t port) {
            return GateAllowsAddress(address, port, true);
        };
        options.AllowHost = &GateAllowsProxiedHost;
        RunAside([&] { status = HTTPClient().HttpGet(url, "", file, "", options); });
    } catch (...) {
        root.Remove(fileName);
        throw;
    }
    if (status < 200 || status > 299) {
        root.Remove(fileName);
        // A refused address reads as one that cannot be reached.
        if (status == 0)
            throw Exception("Could not download " + fileName);
        throw Exception("Could not download " + fileName + ": HTTP status " + std::to_string(status));
    }
    Charge(file.GetSize());
}

std::string TClientPrintJobParser::ExtractFile(const std::string& fileName, int32_t contentType)
{
    // Raw data is printed from the frame itself (see TJobFileRAW::Data).
    if (FileType == ftRaw)
        return Folder + "/";

    if (contentType == 4) {
        std::string entryText;
        // Kept in memory for Download, but it is also written to the folder under the file's own
        // name and counts towards the job's total.
        ExtractEntry(fileName, limits_.MaxURLEntryBytes, &entryText);
        try {
            Download(fileName, entryText);
        } catch (...) {
            // The entry's JSON is not the file: it must not be printed in its place.
            TJobFolder root(Folder, true);
            // Also covers failures that come before Download creates a file, such as a bad URL,
            // when the entry's text is still on disk.
            root.Remove(fileName);
            throw;
        }
    } else {
        // No copy is kept in memory, so a large file passes through in blocks; besides this cap,
        // the expansion and disk limits still apply.
        ExtractEntry(fileName, limits_.MaxTotalBytes, nullptr);
    }
    return Folder + "/";
}

} // namespace orvn
