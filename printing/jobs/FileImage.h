// Image files ("file_type" 0, or a name the image library reads): the file information.
#pragma once

#include "printing/jobs/FileBase.h"

namespace orvn {

class TJobFileImageInfo : public TJobFileInfo {
public:
    std::unique_ptr<TFileBase> GetFile(TPrinter* printer) override;
};

} // namespace orvn
