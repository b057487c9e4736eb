#include "core/BrillUtilsWinRules.h"

#include "core/AsciiCase.h"
#include "core/BrillTypes.h"
#include "core/PrinterIconCache.h"

namespace orvn {

std::vector<uint32_t> OwnJobIds(const std::vector<TSpoolerJob>& jobs, const std::string& user)
{
    std::vector<uint32_t> ids;
    if (user.empty())
        return ids;
    for (const TSpoolerJob& job : jobs) {
        if (AsciiEqualsIgnoreCase(job.UserName, user))
            ids.push_back(job.Id);
    }
    return ids;
}

int32_t DriverVersionFromRows(const TWmiRows& rows, const std::string& driverName)
{
    // The comma stops a longer driver name with the same beginning from matching.
    const std::string prefix = driverName + ",";
    for (const TWmiRow& row : rows) {
        const std::string name = WmiValue(row, "Name");
        if (name.rfind(prefix, 0) != 0)
            continue;
        const std::string digit = name.substr(prefix.size(), 1);
        if (digit.size() != 1 || digit[0] < '0' || digit[0] > '9')
            throw Exception("\"" + digit + "\" is an invalid integer");
        return digit[0] - '0';
    }
    return 3;
}

} // namespace orvn
