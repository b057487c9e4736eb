// Multi-page TIFF files ("file_type" 8): the pages of a range, each at its
// own size or fitted, turned as asked or automatically, centred, in grey.
#pragma once

#include "printing/jobs/FileBase.h"
#include "printing/jobs/ImageDocument.h"

namespace orvn {

class TJobFileTIFInfo : public TJobFileInfoDuplexable {
public:
    bool Grayscale = false;
    bool AutoRotate = false;
    bool AutoCenter = false;
    // Quarter turns clockwise, 0 to 3.
    int32_t Rotation = 0;
    // 0 the page's own size, 1 fitted into the printable area.
    int32_t Sizing = 0;
    std::unique_ptr<TFileBase> GetFile(TPrinter* printer) override;
};

// Where one TIFF page goes: the image library's counter-clockwise angle for
// the page and the canvas rectangle it is stretched onto.
struct TTifPagePlacement {
    int32_t Angle = 0;
    TRect Rect;
};

// The layout of a page of pageWidth x pageHeight points (its pixels at its
// resolution, rounded) on a paper of paperWidth x paperHeight points, for the
// information's rotation, automatic rotation (with rotation 0 only: a
// landscape page is turned a quarter turn), sizing and centring.
TTifPagePlacement TifPageLayout(int32_t pageWidth, int32_t pageHeight, double paperWidth, double paperHeight,
                                const TJobFileTIFInfo& info);

class TFileWTIF : public TFileBase {
public:
    // Opens the file; raises "Could not load TIF file." when the image
    // library cannot read it as a TIFF.
    TFileWTIF(std::string fileName, TPrinter* printer, TJobFileInfo* info);

    // A page's size in canvas units: its pixels x the canvas's units per
    // inch / its resolution.
    double TifPageWidth(const TImagePageInfo& page);
    double TifPageHeight(const TImagePageInfo& page);

protected:
    using TFileBase::DoPrint;
    uint32_t DoPrint(const TStrings& pages) override;
    int32_t DoGetDocumentPages() override { return Pages->PageCount(); }

private:
    void DrawPage(int32_t number);

    TJobFileTIFInfo* TifInfo;
    std::unique_ptr<TImageDocument> Pages;
};

} // namespace orvn
