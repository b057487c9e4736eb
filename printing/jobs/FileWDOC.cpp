/*
 * Connects a word-processor job to the file printer that handles it.
 */
#include "printing/jobs/FileWDOC.h"

namespace orvn {

std::unique_ptr<TFileBase> TJobFileDOCInfo::GetFile(TPrinter* printer)
{
    return std::make_unique<TFileWDOC>(FilePath(), printer, this);
}

} // namespace orvn
