// Linux: no spreadsheet application to automate.
#include "printing/jobs/FileWXLS.h"

namespace orvn {

namespace {
const char* const kNotSupported = "Advanced XLS printing is not yet supported for UNIX systems";
} // namespace

// An empty body completes the type the header only declares, because unique_ptr needs a complete
// type to delete its member.
class TOfficeSession {};

TFileWXLS::TFileWXLS(std::string fileName, TPrinter* printer, TJobFileInfo* info)
    : TFileBase(std::move(fileName), printer, info)
{
    // Construction fails here after the base is built, so the base is destroyed and no instance
    // comes to exist.
    throw Exception(kNotSupported);
}

TFileWXLS::~TFileWXLS() = default;

uint32_t TFileWXLS::DoPrint()
{
    throw Exception(kNotSupported);
}

} // namespace orvn
