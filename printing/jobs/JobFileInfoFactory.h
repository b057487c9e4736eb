// Turns the file-information JSON of a print file group ("metadata.json")
// into file informations of the right kind, with every key checked.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/BrillTypes.h"
#include "printing/jobs/FileBase.h"

namespace orvn {

using TJobFileInfoList = std::vector<std::unique_ptr<TJobFileInfo>>;

class TJobFileInfoFactory {
public:
    // Parses json (a JSON array of objects) and answers one information per element, in order.
    static TJobFileInfoList GetJobFilesInfo(const std::string& json);
    static TJobFileInfoList GetJobFilesInfo(const char* json) { return GetJobFilesInfo(std::string(json)); }
    static TJobFileInfoList GetJobFilesInfo(const TJSONObject& json);
    // One information; raises "FileInfo invalid. ..." for a missing name, a
    // copy count below 1 or above kMaxCopies, or a kind value out of its range.
    static std::unique_ptr<TJobFileInfo> GetJobFileInfo(const TJSONObject& json);
    // The lower-cased extension is an office document's.
    static bool FileIsDocument(const std::string& name);
    // The extension is one of an image format the image library reads.
    static bool FileIsImage(const std::string& name);
};

} // namespace orvn
