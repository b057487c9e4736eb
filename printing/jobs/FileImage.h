// Image files ("file_type" 0, or a name the image library reads): one image
// on one page, fitted to the page or placed by the tags of its file name.
#pragma once

#include <optional>

#include "printing/jobs/FileBase.h"

namespace orvn {

class TJobFileImageInfo : public TJobFileInfo {
public:
    std::unique_ptr<TFileBase> GetFile(TPrinter* printer) override;
};

// The placement tags of a file name, in inches: "PW=" width, "PH=" height
// (read only when "PW=" is there), "PX=" left, "PY=" top; "PO=L" turns the
// image a quarter turn. Each tag counts at its first occurrence and takes the
// digits and at most one "." that follow it. Raises the number-conversion
// error for a tag without digits ("PW=." or "PW=x").
struct TImageTags {
    double Width = 0;
    double Height = 0;
    double Left = 0;
    double Top = 0;
    bool Landscape = false;
};
TImageTags ReadImageTags(const std::string& name);

// The canvas rectangle of a placed image: each tag to printer dots
// (Round(dpi x inches)), then to canvas units (Round(dots / dpi x units):
// points on a points canvas, the dots themselves on a dots canvas). Empty
// when the width or the height is below one dot: the image is fitted instead.
std::optional<TRect> PlacedImageRect(const TImageTags& tags, int32_t xdpi, int32_t ydpi, int32_t unitsX = 72,
                                     int32_t unitsY = 72);

// The canvas rectangle of a fitted image of width x height pixels at its
// stored resolution, scaled (up or down) to fit the page from its top-left
// corner; the page and the result in canvas units per inch (unitsX, unitsY).
TRect FittedImageRect(int32_t width, int32_t height, double dpiX, double dpiY, int32_t pageWidth,
                      int32_t pageHeight, int32_t unitsX = 72, int32_t unitsY = 72);

class TFileImage : public TFileBase {
public:
    using TFileBase::TFileBase;

protected:
    uint32_t DoPrint() override;
    uint32_t DoPrint(const TStrings& pages) override;
    int32_t DoGetDocumentPages() override { return 1; }
};

// The text of a failed decimal conversion.
std::string InvalidFloatText(const std::string& text);
// The text of a failed integer conversion.
std::string InvalidIntegerText(const std::string& text);

} // namespace orvn
