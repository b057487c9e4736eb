// Files of any other kind: on Linux handed to the spooler as they are, which
// converts what it knows (PDF, images, text) for the printer; on Windows
// handed to the application the shell prints such files with.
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
    // Linux: spools the file to the printer's queue with the printer's copy
    // count and answers the job id; a file the spooler refuses raises its
    // text. Windows: the shell's "printto" verb once per copy; answers 0 (the
    // job is looked up by the file's name), raises when the shell refuses.
    uint32_t DoPrint() override;
    uint32_t DoPrint(const TStrings& pages) override;
    int32_t DoGetDocumentPages() override { return 1; }
};

// text as one argument of a Windows command line: in double quotes, with
// quotes and the backslashes before them escaped as the C runtime reads them.
std::string QuoteCommandLineArgument(const std::string& text);

} // namespace orvn
