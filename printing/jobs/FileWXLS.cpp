/*
 * Creates the Excel file object for a spreadsheet job and sends a print request with a page list
 * to the plain DoPrint, dropping that list.
 */
#include "printing/jobs/FileWXLS.h"

namespace orvn {

std::unique_ptr<TFileBase> TJobFileXLSInfo::GetFile(TPrinter* printer)
{
    return std::make_unique<TFileWXLS>(FilePath(), printer, this);
}

uint32_t TFileWXLS::DoPrint(const TStrings&)
{
    return DoPrint();
}

} // namespace orvn
