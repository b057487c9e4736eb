#include "printing/jobs/FileGroup.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <vector>

#include <zip.h>

#include "core/BrillFileStream.h"
#include "core/BrillUtils.h"
#include "core/MainThread.h"
#include "printing/FreeBitmap.h"
#include "printing/jobs/JobFileInfoFactory.h"
#include "printing/jobs/JobFolder.h"

namespace orvn {

namespace {

constexpr size_t kChunk = 1 << 16;

// Frees the archive on every way out, exceptions included. It discards instead of closing, since a
// read-only archive has nothing to write back.
struct TZipArchive {
    zip_t* Archive = nullptr;
    ~TZipArchive()
    {
        if (Archive)
            zip_discard(Archive);
    }
};

std::string BaseName(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A bare file name yields "." so that the group's folder still lands beside the archive, in the
// current directory.
std::string DirName(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace

std::unique_ptr<TFileBase> TJobFileGroupInfo::GetFile(TPrinter* printer)
{
    return std::make_unique<TFileGroup>(FilePath(), printer, this);
}

TFileGroup::TFileGroup(std::string fileName, TPrinter* printer, TJobFileInfo* info, const TFileGroupLimits& limits)
    : TFileBase(std::move(fileName), printer, info)
{
    const std::string name = BaseName(FileName);
    const size_t dot = name.find('.');
    folder_ = DirName(FileName) + "/" + (dot == std::string::npos ? name : name.substr(0, dot)) + "_files";
    std::string error;
    if (!MakePrivateFolder(folder_, error))
        throw Exception("Could not create the group file folder");
    auto* groupInfo = dynamic_cast<TJobFileGroupInfo*>(info);
    // The members share the budget of the job the archive came in.
    TFileGroupLimits bounded = limits;
    if (groupInfo)
        bounded.MaxTotalBytes = std::min(bounded.MaxTotalBytes, std::max<int64_t>(groupInfo->UnpackBudget, 0));
    const int64_t unpacked = Unpack(bounded);
    if (groupInfo)
        groupInfo->Unpacked = unpacked;
    BuildMembers(bounded);
}

int64_t TFileGroup::Unpack(const TFileGroupLimits& limits)
{
    int error = 0;
    TZipArchive zip;
    zip.Archive = zip_open(FileName.c_str(), ZIP_RDONLY, &error);
    if (!zip.Archive) {
        zip_error_t e;
        zip_error_init_with_code(&e, error);
        const std::string text = zip_error_strerror(&e);
        zip_error_fini(&e);
        throw Exception("Corrupted File range. " + text);
    }
    const zip_int64_t count = zip_get_num_entries(zip.Archive, 0);
    if (count < 0 || count > limits.MaxEntries)
        throw Exception("Corrupted File range. Too many files");
    std::unique_ptr<TJobFolder> root;
    try {
        root = std::make_unique<TJobFolder>(folder_, false);
    } catch (const std::exception&) {
        throw Exception("Could not create the group file folder");
    }

    // As the job's own archive: past a free amount an entry grows at most the
    // ratio times its compressed size, all of them together as much over the
    // archive's size, within the job's total and the disk's free room.
    int64_t archiveSize = 0;
    if (!PlainFileSize(FileName, archiveSize))
        throw Exception("Corrupted File range. The archive cannot be read");
    const int64_t free = FreeDiskBytes(folder_);
    const int64_t room = free > limits.MinFreeBytes ? free - limits.MinFreeBytes : 0;
    const int64_t most = std::min({limits.MaxTotalBytes, ExpansionBound(archiveSize, limits), room});
    const char* const tooLarge = "Corrupted File range. The files are too large";
    int64_t total = 0;
    std::vector<char> buffer(kChunk);
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        const char* stored = zip_get_name(zip.Archive, index, 0);
        std::string name = stored ? stored : "";
        const bool folder = !name.empty() && name.back() == '/';
        if (folder)
            name.pop_back();
        // A name that would leave the folder, and a link, are not written at all.
        if (!IsSafeJobFileName(name))
            continue;
        zip_uint8_t opsys = 0;
        zip_uint32_t attributes = 0;
        if (zip_file_get_external_attributes(zip.Archive, index, 0, &opsys, &attributes) == 0 &&
            opsys == ZIP_OPSYS_UNIX && ZipModeIsLink(attributes))
            continue;
        if (folder)
            continue; // folders are made with the files in them
        zip_stat_t st;
        zip_stat_init(&st);
        int64_t packed = archiveSize;
        if (zip_stat_index(zip.Archive, index, 0, &st) == 0 && (st.valid & ZIP_STAT_COMP_SIZE) &&
            st.comp_size < static_cast<zip_uint64_t>(packed))
            packed = static_cast<int64_t>(st.comp_size);
        const int64_t entryMost = ExpansionBound(packed, limits);
        // What the entry says it holds is refused before anything is written;
        // what it really holds is bounded again as it is written.
        if ((st.valid & ZIP_STAT_SIZE) &&
            (st.size > static_cast<zip_uint64_t>(entryMost) || st.size > static_cast<zip_uint64_t>(most - total)))
            throw Exception(tooLarge);
        THandleStream out(root->CreateFile(name), folder_ + "/" + name);
        zip_file_t* entry = zip_fopen_index(zip.Archive, index, 0);
        if (!entry)
            throw Exception("Corrupted File range. " + std::string(zip_strerror(zip.Archive)));
        struct TClose {
            zip_file_t* Entry;
            ~TClose() { zip_fclose(Entry); }
        } close{entry};
        int64_t written = 0;
        while (true) {
            const zip_int64_t n = zip_fread(entry, buffer.data(), buffer.size());
            if (n < 0)
                throw Exception("Corrupted File range. " + std::string(zip_file_strerror(entry)));
            if (n == 0)
                break;
            written += n;
            total += n;
            if (written > entryMost || total > most)
                throw Exception(tooLarge);
            out.Write(buffer.data(), n);
            YieldToMainThread();
        }
    }
    return total;
}

void TFileGroup::BuildMembers(const TFileGroupLimits& limits)
{
    const std::string meta = folder_ + "/metadata.json";
    // Written by the unpacking above: a plain file, never a link.
    int64_t metaSize = 0;
    if (!PlainFileSize(meta, metaSize))
        throw Exception("Corrupted File range. Metadata file missing");
    if (metaSize > limits.MaxMetadataBytes)
        throw Exception("Corrupted File range. Metadata corrupt");
    const std::string text = ReadWholeFile(meta);
    TJSONObject json;
    try {
        // Page input: nesting and member counts are bounded as for every JSON of a page.
        json = ParsePageJSON(text);
    } catch (const EJSONLimit&) {
        throw Exception("Corrupted File range. Metadata corrupt");
    } catch (const TJSONObject::exception& e) {
        throw Exception(e.what());
    }
    if (!json.is_array())
        throw Exception("Corrupted File range. Metadata corrupt");

    for (const TJSONObject& element : json) {
        if (!element.is_object() || !element.contains("file_name") || !element.contains("file_type") ||
            !element["file_name"].is_string() || !element["file_type"].is_number_integer())
            throw Exception("Corrupted File range. Metadata corrupt");
        const std::string memberName = element["file_name"].get<std::string>();
        const std::string path = folder_ + "/" + memberName;
        int64_t memberSize = 0;
        // A name that leaves the folder is as good as missing.
        if (!IsSafeJobFileName(memberName) || !PlainFileSize(path, memberSize))
            throw Exception("Corrupted file range. " + path + " not found");
        int64_t type = element["file_type"].get<int64_t>();
        if (type == 1) {
            // Only an image the library reads; anything else is left out.
            if (FreeImageFormatOfFile(path) == fifUnknown)
                continue;
            type = 0;
        }
        if (type != 0 && type != 5 && type != 6 && type != 8)
            throw Exception("Invalid File Range. File " + path + " not supported");
        // The member takes every default of its kind, as if its object held
        // only its name and kind, and the group's paper.
        TMember m;
        m.Info = TJobFileInfoFactory::GetJobFileInfo(
            TJSONObject{{"file_name", memberName}, {"file_type", type}, {"copies", 1}});
        m.Info->Folder = folder_ + "/";
        m.Info->CustomPaper = FileInfo ? FileInfo->CustomPaper : std::nullopt;
        m.File = m.Info->GetFile(Printer);
        Members.push_back(std::move(m));
    }
}

// Counted once and kept, as the members do not change after construction. The sum is taken in 64
// bits and capped at INT32_MAX, so it cannot wrap to a negative count.
int32_t TFileGroup::DoGetDocumentPages()
{
    if (!totalKnown_) {
        int64_t total = 0;
        for (TMember& m : Members)
            total += m.File->DoGetDocumentPages();
        TotalPages = static_cast<int32_t>(std::min<int64_t>(total, INT32_MAX));
        totalKnown_ = true;
    }
    return TotalPages;
}

// A page-by-page member receives its pages as range text, for example "2,3". localPages must not
// be empty, because an empty range stands for the whole file. Other kinds have no range and simply
// print.
void TFileGroup::PrintMember(TMember& member, const TStrings& localPages)
{
    if (auto* duplexable = dynamic_cast<TJobFileInfoDuplexable*>(member.Info.get())) {
        std::string range;
        for (const std::string& page : localPages)
            range += (range.empty() ? "" : ",") + page;
        duplexable->Range = range;
    }
    member.File->Print();
}

uint32_t TFileGroup::DoPrint(const TStrings& pages)
{
    if (pages.empty())
        return 0;
    // Each page's member and its page number there, before anything prints.
    std::vector<std::pair<size_t, std::string>> located;
    for (const std::string& entry : pages) {
        int64_t n = 0;
        // The whole entry has to be a number: "2x" is refused instead of printing page 2, and a
        // value too large for 64 bits fails too.
        const auto [end, ec] = std::from_chars(entry.data(), entry.data() + entry.size(), n);
        if (entry.empty() || ec != std::errc() || end != entry.data() + entry.size())
            throw Exception("\"" + entry + "\" is an invalid integer");
        // Takes off the page counts of the members passed. With members of 3 and 2 pages, page 4
        // becomes page 1 of the second; page 6 runs past the last member and is refused, as are 0
        // and negative numbers.
        size_t j = 0;
        while (j < Members.size() && n > Members[j].File->DoGetDocumentPages())
            n -= Members[j++].File->DoGetDocumentPages();
        if (n < 1 || j == Members.size())
            throw Exception((FileInfo ? FileInfo->FileName : FileName) + ": Invalid Page Range");
        located.emplace_back(j, std::to_string(n));
    }

    Printer->SetRawMode(false);
    Printer->BeginDoc();
    try {
        TStrings run;
        // Neighbouring pages of one member are printed in one call. With members of 3 and 2 pages,
        // the list 2, 3, 4 gives the first member "2,3", then a new page, then the second member
        // "1". The list 1, 4, 2 comes back to the first member for a separate run.
        for (size_t i = 0; i < located.size(); ++i) {
            run.push_back(located[i].second);
            // A run ends where the next page lies in another member (or there is none).
            if (i + 1 == located.size() || located[i + 1].first != located[i].first) {
                PrintMember(Members[located[i].first], run);
                run.clear();
                if (i + 1 < located.size())
                    Printer->NewPage();
            }
        }
    } catch (...) {
        // Nothing of a group that failed is spooled.
        if (Printer->Printing())
            Printer->Abort();
        throw;
    }
    // Reached only when every run succeeded; the whole group has this one job id.
    return Printer->EndDoc();
}

} // namespace orvn
