// Linux: the job is looked up among this user's pending CUPS jobs.
#include "printing/jobs/FileBase.h"

#include "printing/OSPrinters.h"

namespace orvn {

uint32_t TFileBase::GetJobIdFromFile(const std::string& fileName)
{
    return FindOwnJobId(fileName);
}

} // namespace orvn
