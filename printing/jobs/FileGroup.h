// File groups ("file_type" 7): the file information.
#pragma once

#include "printing/jobs/FileBase.h"

namespace orvn {

class TJobFileGroupInfo : public TJobFileInfoDuplexable {
public:
    std::unique_ptr<TFileBase> GetFile(TPrinter* printer) override;
};

} // namespace orvn
