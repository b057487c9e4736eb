#include "printing/jobs/PdfRenderer.h"

namespace orvn {

// The GUI layer installs the renderer (Qt PDF) at start-up.
TPdfRendererFactory PlatformPdfRendererFactory()
{
    return nullptr;
}

TPdfBytesFactory PlatformPdfBytesFactory()
{
    return nullptr;
}

} // namespace orvn
