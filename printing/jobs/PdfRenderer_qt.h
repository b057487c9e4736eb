// The GUI layer's PDF reader: Qt PDF (built on PDFium) behind TPdfRenderer.
#pragma once

#include <memory>
#include <string>

#include "printing/jobs/PdfRenderer.h"

namespace orvn {

// Registers the factories PDF files are opened with in this process (the
// decoder worker's; the agent opens them in the worker).
void InstallQtPdfRenderer();

// Opens a document with Qt PDF, from its file or its bytes.
std::unique_ptr<TPdfRenderer> OpenQtPdfDocument(const std::string& path, const std::string& password);
std::unique_ptr<TPdfRenderer> OpenQtPdfDocumentFromBytes(std::string bytes, const std::string& password);

} // namespace orvn
