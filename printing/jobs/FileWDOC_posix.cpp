// Linux: no word processor to automate.
#include "printing/jobs/FileWDOC.h"

namespace orvn {

namespace {
const char* const kNotSupported = "Advanced DOC printing is not yet supported for UNIX systems";
} // namespace

// Empty, but it must be a complete type before the constructor and destructor below, which need to
// delete the Word pointer.
class TOfficeSession {};

TFileWDOC::TFileWDOC(std::string fileName, TPrinter* printer, TJobFileInfo* info)
    : TFileBase(std::move(fileName), printer, info)
{
}

TFileWDOC::~TFileWDOC() = default;

void TFileWDOC::Print()
{
    throw Exception(kNotSupported);
}

// Raises as Print does, for a call that does not come through Print.
uint32_t TFileWDOC::DoPrint()
{
    throw Exception(kNotSupported);
}

uint32_t TFileWDOC::DoPrint(const TStrings&)
{
    throw Exception(kNotSupported);
}

int32_t TFileWDOC::DoGetDocumentPages()
{
    return -1;
}

} // namespace orvn
