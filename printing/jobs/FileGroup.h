// File groups ("file_type" 7): a ZIP archive of images, PDFs, texts and TIFFs
// that print as one document, its pages numbered across the members in the
// order of the archive's "metadata.json".
#pragma once

#include <utility>

#include "printing/jobs/ClientPrintJobParser.h"
#include "printing/jobs/FileBase.h"

namespace orvn {

class TJobFileGroupInfo : public TJobFileInfoDuplexable {
public:
    std::unique_ptr<TFileBase> GetFile(TPrinter* printer) override;

    // What the members may take of the job's own budget (set by the job
    // handler), and what they took (set by the group once it unpacked).
    int64_t UnpackBudget = TJobExtractLimits{}.MaxTotalBytes;
    int64_t Unpacked = 0;
};

// Bounds on what one group's archive may unpack: those of the job's own
// archive (entries, metadata size, expansion ratio, total, free disk).
using TFileGroupLimits = TJobExtractLimits;

class TFileGroup : public TFileBase {
public:
    // Unpacks the archive into "<name up to its first '.'>_files" beside it
    // and builds a file printer for every member of its "metadata.json".
    TFileGroup(std::string fileName, TPrinter* printer, TJobFileInfo* info, const TFileGroupLimits& limits = {});

    // The folder the archive was unpacked into, without a trailing separator.
    const std::string& GroupFolder() const { return folder_; }
    size_t MemberCount() const { return Members.size(); }

protected:
    using TFileBase::DoPrint;
    // Prints the listed pages of the whole group in one document: runs of
    // pages that fall in one member print as one call of that member.
    uint32_t DoPrint(const TStrings& pages) override;
    int32_t DoGetDocumentPages() override;

private:
    struct TMember {
        std::unique_ptr<TJobFileInfo> Info;
        std::unique_ptr<TFileBase> File;
    };

    // Answers the bytes it wrote.
    int64_t Unpack(const TFileGroupLimits& limits);
    void BuildMembers(const TFileGroupLimits& limits);
    void PrintMember(TMember& member, const TStrings& localPages);

    int32_t TotalPages = 0;
    bool totalKnown_ = false;
    std::vector<TMember> Members;
    std::string folder_;
};

} // namespace orvn
