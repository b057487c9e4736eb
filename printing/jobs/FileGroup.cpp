#include "printing/jobs/FileGroup.h"

namespace orvn {

std::unique_ptr<TFileBase> TJobFileGroupInfo::GetFile(TPrinter*)
{
    // The file printer of this kind is not part of the agent yet.
    throw Exception("File group files cannot be printed yet.");
}

} // namespace orvn
