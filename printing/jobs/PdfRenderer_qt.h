// The GUI layer's PDF reader: Qt PDF (built on PDFium) behind TPdfRenderer.
#pragma once

#include <memory>
#include <string>

#include "printing/jobs/PdfRenderer.h"

namespace orvn {

// Registers the factory PDF files are opened with; the program calls it at
// start-up.
void InstallQtPdfRenderer();

// Opens path with Qt PDF (what the installed factory does).
std::unique_ptr<TPdfRenderer> OpenQtPdfDocument(const std::string& path, const std::string& password);

} // namespace orvn
