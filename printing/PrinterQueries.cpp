#include "printing/PrinterQueries.h"

#include "printing/BrillUtilsPrinting.h"
#include "server/MiscHandler.h"

namespace orvn {

namespace {

// A query that answers what read gives for the request's data.
template <class TRead>
void RegisterPrinterQuery(TJobType jobType, TRead read)
{
    RegisterQuery(jobType, [read](const TSharedParts&, const TJSONObject& data) {
        return std::optional<TJSONObject>(read(data));
    });
}

} // namespace

void RegisterPrinterQueries()
{
    RegisterPrinterQuery(jtGetDefaultPaperName, GetDefaultPaperName);
    RegisterPrinterQuery(jtGetDefaultTrayName, GetDefaultTrayName);
    RegisterPrinterQuery(jtGetPaperInfo, GetPaperInfo);
    RegisterPrinterQuery(jtGetPapers, GetPapers);
    RegisterPrinterQuery(jtGetTrays, GetTrays);
    RegisterPrinterQuery(jtGetMediaTypes, GetMediaTypes);
    // The reply carries no result.
    RegisterQuery(jtPrinterDeleteJobs, [](const TSharedParts&, const TJSONObject& data) {
        PrinterDeleteJobs(data);
        return std::optional<TJSONObject>();
    });
}

} // namespace orvn
