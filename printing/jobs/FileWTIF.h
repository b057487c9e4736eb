// Multi-page TIFF files ("file_type" 8): the file information.
#pragma once

#include "printing/jobs/FileBase.h"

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

} // namespace orvn
