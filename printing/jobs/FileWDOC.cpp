#include "printing/jobs/FileWDOC.h"

namespace orvn {

namespace {
const char* const kNotSupported = "Advanced DOC printing is not yet supported for UNIX systems";
} // namespace

std::unique_ptr<TFileBase> TJobFileDOCInfo::GetFile(TPrinter* printer)
{
    return std::make_unique<TFileWDOC>(FilePath(), printer, this);
}

void TFileWDOC::Print()
{
    throw Exception(kNotSupported);
}

uint32_t TFileWDOC::DoPrint()
{
    throw Exception(kNotSupported);
}

uint32_t TFileWDOC::DoPrint(const TStrings&)
{
    throw Exception(kNotSupported);
}

} // namespace orvn
