#include "printing/jobs/FileWXLS.h"

namespace orvn {

namespace {
const char* const kNotSupported = "Advanced XLS printing is not yet supported for UNIX systems";
} // namespace

std::unique_ptr<TFileBase> TJobFileXLSInfo::GetFile(TPrinter* printer)
{
    return std::make_unique<TFileWXLS>(FilePath(), printer, this);
}

TFileWXLS::TFileWXLS(std::string fileName, TPrinter* printer, TJobFileInfo* info)
    : TFileBase(std::move(fileName), printer, info)
{
    throw Exception(kNotSupported);
}

uint32_t TFileWXLS::DoPrint()
{
    throw Exception(kNotSupported);
}

uint32_t TFileWXLS::DoPrint(const TStrings&)
{
    return DoPrint();
}

} // namespace orvn
