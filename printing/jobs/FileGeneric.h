// Files of any other kind: handed to the spooler as they are, which converts
// what it knows (PDF, images, text) for the printer.
#pragma once

#include "core/BrillUtils.h"
#include "printing/jobs/FileBase.h"

namespace orvn {

class TJobFileGenericInfo : public TJobFileInfo {
public:
    std::unique_ptr<TFileBase> GetFile(TPrinter* printer) override;
};

class TFileGeneric : public TFileBase {
public:
    using TFileBase::TFileBase;

protected:
    using TFileBase::DoPrint;
    // Spools the file to the printer's queue with the printer's copy count
    // and answers the job id; a file the spooler refuses raises its text.
    uint32_t DoPrint() override;
    uint32_t DoPrint(const TStrings& pages) override;
    int32_t DoGetDocumentPages() override { return 1; }
};

} // namespace orvn
