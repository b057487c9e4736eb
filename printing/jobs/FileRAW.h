// Raw printer data: the bytes go to the printer unchanged through its raw mode.
#pragma once

#include "printing/jobs/FileBase.h"

namespace orvn {

class TJobFileRAW : public TJobFileInfo {
public:
    std::unique_ptr<TFileBase> GetFile(TPrinter* printer) override;
    // A window over Data when it is set, else the file.
    std::unique_ptr<TStream> OpenData() override;

    // The raw data where the job reader keeps it (not owned; it outlives the
    // printing): the bytes go from there to the printer, not through a file.
    TStream* Data = nullptr;
};

class TFileRAW : public TFileBase {
public:
    using TFileBase::TFileBase;

protected:
    using TFileBase::DoPrint;
    // One document holding the data Copies times; the printer itself makes one copy.
    uint32_t DoPrint() override;
    uint32_t DoPrint(const TStrings& pages) override;
    int32_t DoGetDocumentPages() override { return 1; }
};

} // namespace orvn
