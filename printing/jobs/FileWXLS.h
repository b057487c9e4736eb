// Spreadsheet files ("file_type" 4): on Windows printed by Excel through its
// automation interface; other platforms have no such application.
#pragma once

#include <memory>

#include "printing/jobs/FileBase.h"

namespace orvn {

class TJobFileXLSInfo : public TJobFileInfo {
public:
    int32_t FromPage = 0;
    int32_t ToPage = 0;

    bool SupportsEncryption() const override { return true; }
    std::unique_ptr<TFileBase> GetFile(TPrinter* printer) override;
};

class TOfficeSession;

class TFileWXLS : public TFileBase {
public:
    // Windows: starts a hidden Excel with macros disabled and opens the
    // workbook read-only (with its password when it has one); raises when
    // Excel is missing or cannot open it. Linux: raises "Advanced XLS
    // printing is not yet supported for UNIX systems".
    TFileWXLS(std::string fileName, TPrinter* printer, TJobFileInfo* info);
    // Closes the workbook without saving and quits Excel.
    ~TFileWXLS() override;

protected:
    using TFileBase::DoPrint;
    // The pages "from_page" to "to_page" (each only when above 0) on Excel's
    // active printer set to the selected printer (restored afterwards).
    uint32_t DoPrint() override;
    uint32_t DoPrint(const TStrings& pages) override;
    int32_t DoGetDocumentPages() override { return 1; }

private:
    TJobFileXLSInfo* XlsInfo = nullptr;
    std::unique_ptr<TOfficeSession> Excel;
};

} // namespace orvn
