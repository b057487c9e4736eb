// Linux: the document is converted to PDF and the PDF spooled.
#include "printing/jobs/FileDocumentGeneric.h"

#include "printing/jobs/FileGeneric.h"
#include "printing/jobs/JobFolder.h"

namespace orvn {

uint32_t TFileDocumentGeneric::DoPrint()
{
    std::string workFolder;
    uint32_t id = 0;
    try {
        const std::string pdf = ConvertToPDF(workFolder);
        TFileGeneric pdfPrinter(pdf, Printer, FileInfo);
        // The PDF's job is this document's job: its id is reported once, by our own Print.
        pdfPrinter.OnGetPrintJobID = [&id](uint32_t jobId) { id = jobId; };
        pdfPrinter.Print();
    } catch (...) {
        if (!workFolder.empty())
            RemoveFolderTree(workFolder);
        throw;
    }
    RemoveFolderTree(workFolder);
    return id;
}

} // namespace orvn
