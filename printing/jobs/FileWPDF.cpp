#include "printing/jobs/FileWPDF.h"

namespace orvn {

std::unique_ptr<TFileBase> TJobFilePDFInfo::GetFile(TPrinter*)
{
    // The file printer of this kind is not part of the agent yet.
    throw Exception("PDF files cannot be printed yet.");
}

} // namespace orvn
