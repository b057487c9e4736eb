// Word-processor files ("file_type" 3): printed through the office
// application on Windows; this platform has none.
#pragma once

#include "printing/jobs/FileBase.h"

namespace orvn {

class TJobFileDOCInfo : public TJobFileInfoDuplexable {
public:
    bool SupportsEncryption() const override { return true; }
    std::unique_ptr<TFileBase> GetFile(TPrinter* printer) override;
};

class TFileWDOC : public TFileBase {
public:
    using TFileBase::TFileBase;
    // Fails before any page range is looked at.
    void Print() override;

protected:
    uint32_t DoPrint() override;
    uint32_t DoPrint(const TStrings& pages) override;
    int32_t DoGetDocumentPages() override { return -1; }
};

} // namespace orvn
