// Spreadsheet files ("file_type" 4): printed through the office application
// on Windows; this platform has none.
#pragma once

#include "printing/jobs/FileBase.h"

namespace orvn {

class TJobFileXLSInfo : public TJobFileInfo {
public:
    int32_t FromPage = 0;
    int32_t ToPage = 0;

    bool SupportsEncryption() const override { return true; }
    std::unique_ptr<TFileBase> GetFile(TPrinter* printer) override;
};

class TFileWXLS : public TFileBase {
public:
    // Raises "Advanced XLS printing is not yet supported for UNIX systems".
    TFileWXLS(std::string fileName, TPrinter* printer, TJobFileInfo* info);

protected:
    using TFileBase::DoPrint;
    uint32_t DoPrint() override;
    uint32_t DoPrint(const TStrings& pages) override;
    int32_t DoGetDocumentPages() override { return 1; }
};

} // namespace orvn
