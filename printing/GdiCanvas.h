// The page canvas of the spooler back end: GDI drawing on the printer's
// device context, in printer dots, origin at the printable area's top-left
// corner (the device context's own origin). Windows build only.
#pragma once

#include "printing/BrillPrinters.h"

namespace orvn {

class TGdiCanvas : public TPrinterCanvas {
public:
    explicit TGdiCanvas(TPrinter* printer);
    ~TGdiCanvas() override;

    // The device context drawn on (an HDC); nullptr detaches the canvas,
    // which then measures on a screen context and draws nowhere.
    void SetHandle(void* dc);
    void* Handle() const { return dc_; }

    // Resets the drawing state and selects it into the context again: a page
    // start may reset what the context had selected.
    void Refresh() override;
    void BeginPage() override;

    int32_t TextWidth(const std::string& text) override;
    int32_t TextHeight(const std::string& text) override;
    double TextWidthExact(const std::string& text) override;

protected:
    void DoMoveTo(int32_t x, int32_t y) override;
    void DoLineTo(int32_t x, int32_t y) override;
    void DoRectangle(int32_t left, int32_t top, int32_t right, int32_t bottom) override;
    void DoFillRect(int32_t left, int32_t top, int32_t right, int32_t bottom) override;
    void DoEllipse(int32_t left, int32_t top, int32_t right, int32_t bottom) override;
    void DoTextOut(int32_t x, int32_t y, const std::string& text) override;
    void DoStretchDraw(const TRect& rect, const TBitmap& bitmap) override;

private:
    // The context to measure on: the printer's, else a screen context.
    void* MeasureContext();

    void* dc_ = nullptr;
    void* screen_ = nullptr;
};

} // namespace orvn
