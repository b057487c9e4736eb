#include "printing/jobs/FileImage.h"

namespace orvn {

std::unique_ptr<TFileBase> TJobFileImageInfo::GetFile(TPrinter*)
{
    // The file printer of this kind is not part of the agent yet.
    throw Exception("Image files cannot be printed yet.");
}

} // namespace orvn
