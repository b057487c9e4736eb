// The GUI layer's PDF reader: Qt PDF (built on PDFium) behind TPdfRenderer.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "printing/jobs/PdfRenderer.h"

namespace orvn {

// Registers the factory PDF files are opened with; the program calls it at
// start-up.
void InstallQtPdfRenderer();

// Opens path with Qt PDF (what the installed factory does). The probe reads
// the document in a child process first, so that a file the library would
// loop on or crash over fails with the library's "corrupted" text instead.
std::unique_ptr<TPdfRenderer> OpenQtPdfDocument(const std::string& path, const std::string& password,
                                                bool probe = true);
// The probe's time limit (a minute; tests shorten it).
void SetPdfProbeTime(std::chrono::milliseconds limit);

} // namespace orvn
