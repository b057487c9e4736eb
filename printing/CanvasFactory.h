// The seam between the CUPS back end (plain C++) and the drawing layer that
// turns page documents into PDF. The GUI layer registers its factory at
// start-up; until then a printer has no canvas ("Canvas Class not defined.").
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "printing/BrillPrinters.h"

namespace orvn {

// A canvas that records the pages of one document as a PDF.
// Units are points (1/72 inch), the origin is the top-left sheet corner and y
// grows downwards.
class TPdfCanvas : public TPrinterCanvas {
public:
    using TPrinterCanvas::TPrinterCanvas;

    // Starts a document (the first page comes with StartPdfPage). Drops a
    // document that was neither finished nor discarded.
    virtual void StartPdfDocument() = 0;
    // Starts the next page on a sheet of width x height points given upright;
    // landscape turns the sheet, so the page is height wide and width tall.
    virtual void StartPdfPage(double width, double height, bool landscape) = 0;
    // Ends the document and hands its bytes to sink, in one or more pieces.
    virtual void FinishPdfDocument(const std::function<void(const uint8_t* data, size_t size)>& sink) = 0;
    // Ends the document and forgets it.
    virtual void DiscardPdfDocument() = 0;
};

using TPdfCanvasFactory = std::unique_ptr<TPdfCanvas> (*)(TPrinter* printer);

// Installs the factory page documents get their canvas from (nullptr removes it).
void RegisterCanvasFactory(TPdfCanvasFactory factory);
// The installed factory; nullptr when none is.
TPdfCanvasFactory RegisteredCanvasFactory();

} // namespace orvn
