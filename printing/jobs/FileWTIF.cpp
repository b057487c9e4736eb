#include "printing/jobs/FileWTIF.h"

namespace orvn {

std::unique_ptr<TFileBase> TJobFileTIFInfo::GetFile(TPrinter*)
{
    // The file printer of this kind is not part of the agent yet.
    throw Exception("TIFF files cannot be printed yet.");
}

} // namespace orvn
