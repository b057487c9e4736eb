#include "printing/jobs/FileWTXT.h"

namespace orvn {

std::unique_ptr<TFileBase> TJobFileTXTInfo::GetFile(TPrinter*)
{
    // The file printer of this kind is not part of the agent yet.
    throw Exception("Text files cannot be printed yet.");
}

} // namespace orvn
