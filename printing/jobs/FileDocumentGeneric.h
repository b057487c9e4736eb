// Office documents: on Linux converted to PDF by LibreOffice, then spooled
// like any other file; on Windows handed to the shell's "printto" verb.
#pragma once

#include "printing/jobs/FileBase.h"

namespace orvn {

class TJobFileDocumentGenericInfo : public TJobFileInfo {
public:
    std::unique_ptr<TFileBase> GetFile(TPrinter* printer) override;
};

class TFileDocumentGeneric : public TFileBase {
public:
    using TFileBase::TFileBase;

    // The converter and how long one conversion may take. Tests point them
    // elsewhere; the agent keeps the defaults.
    static inline std::string ConverterPath = "/usr/bin/libreoffice";
    static inline int32_t ConversionTimeoutMs = 180000;

    // Converts the document into a fresh private folder and answers the PDF's
    // path; raises when the converter is missing, fails, takes too long or
    // writes no PDF. The caller removes workFolder (set even on failure).
    std::string ConvertToPDF(std::string& workFolder);

protected:
    using TFileBase::DoPrint;
    // Linux: converts, spools the PDF and answers the spooler's job id; the
    // conversion's folder is removed afterwards. Windows: as TFileGeneric.
    uint32_t DoPrint() override;
    uint32_t DoPrint(const TStrings& pages) override;
    int32_t DoGetDocumentPages() override { return 1; }
};

} // namespace orvn
