// Plain text files ("file_type" 6): the file information.
#pragma once

#include "printing/jobs/FileBase.h"

namespace orvn {

class TJobFileTXTInfo : public TJobFileInfoDuplexable {
public:
    int32_t Alignment = 0;
    std::string FontName;
    int32_t FontSize = 10;
    bool Bold = false;
    bool Italic = false;
    bool Underline = false;
    bool Strikethrough = false;
    std::string Color = "#000000";
    // Inches.
    double MarginLeft = 0.5;
    double MarginTop = 0.5;
    double MarginRight = 0.5;
    double MarginBottom = 0.5;
    int32_t Orientation = 0;
    std::unique_ptr<TFileBase> GetFile(TPrinter* printer) override;
};

} // namespace orvn
