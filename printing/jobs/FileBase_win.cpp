// Windows: the spooler's job is found through WMI by its document name.
#include "printing/jobs/FileBase.h"

#include <charconv>

#include "core/WmiQuery.h"

namespace orvn {

uint32_t TFileBase::GetJobIdFromFile(const std::string& fileName)
{
    const TWmiRows rows = WmiQuery("Win32_PrintJob", {"JobId"}, JobDocumentCondition(fileName), "", false);
    if (rows.empty())
        return 0;
    const std::string text = WmiValue(rows.back(), "JobId");
    uint32_t id = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
    return ec == std::errc() && end == text.data() + text.size() ? id : 0;
}

} // namespace orvn
