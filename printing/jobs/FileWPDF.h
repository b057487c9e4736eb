// PDF files ("file_type" 5): the file information.
#pragma once

#include "printing/jobs/FileBase.h"

namespace orvn {

class TJobFilePDFInfo : public TJobFileInfoDuplexable {
public:
    bool Grayscale = false;
    bool Annotations = false;
    bool AutoRotate = false;
    bool AutoCenter = false;
    bool AutoCenterV = true;
    bool AutoCenterH = true;
    // Quarter turns clockwise, 0 to 3.
    int32_t Rotation = 0;
    // 0 the page's own size, 1 fitted into the printable area.
    int32_t Sizing = 0;
    // Percent, applied at own size.
    int32_t Scale = 100;

    bool SupportsEncryption() const override { return true; }
    std::unique_ptr<TFileBase> GetFile(TPrinter* printer) override;
};

} // namespace orvn
