/*
 * Builds job file descriptions from JSON, either a whole array or one element. The text form is
 * parsed and handed to the array form, which passes each element to GetJobFileInfo. That method
 * checks the common keys first, lets CreateKind choose the class and read its own keys, then fills
 * in the common fields. An error in one element raises out of the whole call, so no partial list
 * is returned.
 */
#include "printing/jobs/JobFileInfoFactory.h"
#include "core/BrillUtils.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/JSONKeys.h"
#include "printing/jobs/FileDocumentGeneric.h"
#include "printing/jobs/FileGeneric.h"
#include "printing/jobs/FileGroup.h"
#include "printing/jobs/FileImage.h"
#include "printing/jobs/FileWDOC.h"
#include "printing/jobs/FileWPDF.h"
#include "printing/jobs/FileWTIF.h"
#include "printing/jobs/FileWTXT.h"
#include "printing/jobs/FileWXLS.h"

namespace orvn {

namespace {

// Reads the keys shared by the kinds derived from TJobFileInfoDuplexable; the image, Excel and
// generic kinds do not come through here.
void ReadDuplexable(const TJSONObject& json, TJobFileInfoDuplexable& info)
{
    info.ManualDuplex = JSONBooleanKey(json, "manual_duplex", false);
    info.Reverse = JSONBooleanKey(json, "reverse", false);
    info.DuplexMessage = JSONTextKey(json, "duplex_message");
    info.Range = JSONTextKey(json, "range");
}

constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();

// Answers the last extension with its dot, so "Scan.PDF" gives ".pdf" and "a.tar.gz" gives ".gz".
// A dot before the last slash belongs to a folder: in "v1.2/readme" the dot is at 2 and the slash
// at 4, so the result is empty. Only a forward slash counts as a separator.
std::string LowerExtension(const std::string& name)
{
    const size_t slash = name.find_last_of('/');
    const size_t dot = name.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return {};
    return AsciiLower(name.substr(dot));
}

// The number in file_type wins over the file's extension, which is looked at only in the default
// branch. Each case returns its own class with just its own keys read; the caller sets name,
// copies and content type afterwards, so they are still unset here.
std::unique_ptr<TJobFileInfo> CreateKind(const TJSONObject& json, int32_t fileType, const std::string& fileName)
{
    switch (fileType) {
    case 0:
        return std::make_unique<TJobFileImageInfo>();
    case 2:
        return std::make_unique<TJobFileDocumentGenericInfo>();
    case 3: {
        auto info = std::make_unique<TJobFileDOCInfo>();
        ReadDuplexable(json, *info);
        info->Password = JSONTextKey(json, "password");
        return info;
    }
    case 4: {
        auto info = std::make_unique<TJobFileXLSInfo>();
        info->Password = JSONTextKey(json, "password");
        // Both limits default to 0, which the Excel printing code takes as not given. No range is
        // checked here, and a negative value has the same effect as 0.
        info->FromPage = JSONInteger32Key(json, "from_page", 0);
        info->ToPage = JSONInteger32Key(json, "to_page", 0);
        return info;
    }
    case 5: {
        auto info = std::make_unique<TJobFilePDFInfo>();
        ReadDuplexable(json, *info);
        info->Password = JSONTextKey(json, "password");
        info->Grayscale = JSONBooleanKey(json, "grayscale", false);
        info->Annotations = JSONBooleanKey(json, "annotations", false);
        info->AutoRotate = JSONBooleanKey(json, "auto_rotate", false);
        info->AutoCenter = JSONBooleanKey(json, "auto_center", false);
        info->AutoCenterV = JSONBooleanKey(json, "auto_center_v", true);
        info->AutoCenterH = JSONBooleanKey(json, "auto_center_h", true);
        // The numbers after the key are the default, the lowest and the highest accepted value, so
        // a missing rotation is 0 while 4 raises the message.
        info->Rotation = JSONCheckedKey(json, "rotation", 0, 0, 3, "FileInfo invalid. PageRotation out of range");
        info->Sizing = JSONCheckedKey(json, "sizing", 0, 0, 1, "FileInfo invalid. Sizing out of range");
        // Defaults to 100 and must be at least 1, so a scale of 0 is refused; the upper bound is
        // just the limit of the field's type.
        info->Scale = JSONCheckedKey(json, "scale", 100, 1, kInt32Max, "FileInfo invalid. Scale out of range");
        return info;
    }
    case 6: {
        auto info = std::make_unique<TJobFileTXTInfo>();
        ReadDuplexable(json, *info);
        info->Alignment = JSONCheckedKey(json, "alignment", 0, 0, 4, "FileInfo invalid. Alignment out of range");
        info->Orientation = JSONCheckedKey(json, "orientation", 0, 0, 3, "FileInfo invalid. Orientation out of range");
        info->FontName = JSONTextKey(json, "font_name");
        info->FontSize = JSONInteger32Key(json, "font_size", 10);
        info->Bold = JSONBooleanKey(json, "bold", false);
        info->Italic = JSONBooleanKey(json, "italic", false);
        info->Underline = JSONBooleanKey(json, "underline", false);
        info->Strikethrough = JSONBooleanKey(json, "strikethrough", false);
        info->Color = JSONTextKey(json, "color", "#000000");
        info->MarginLeft = JSONNumberKey(json, "margin_left", 0.5);
        info->MarginTop = JSONNumberKey(json, "margin_top", 0.5);
        info->MarginRight = JSONNumberKey(json, "margin_right", 0.5);
        info->MarginBottom = JSONNumberKey(json, "margin_bottom", 0.5);
        return info;
    }
    case 7: {
        auto info = std::make_unique<TJobFileGroupInfo>();
        ReadDuplexable(json, *info);
        return info;
    }
    case 8: {
        auto info = std::make_unique<TJobFileTIFInfo>();
        ReadDuplexable(json, *info);
        info->Grayscale = JSONBooleanKey(json, "grayscale", false);
        info->AutoRotate = JSONBooleanKey(json, "auto_rotate", false);
        info->AutoCenter = JSONBooleanKey(json, "auto_center", false);
        info->Rotation = JSONCheckedKey(json, "rotation", 0, 0, 3, "FileInfo invalid. PageRotation out of range");
        info->Sizing = JSONCheckedKey(json, "sizing", 0, 0, 1, "FileInfo invalid. Sizing out of range");
        return info;
    }
    // "photo.JPG" becomes an image, "letter.docx" a generic document and "data.bin" a generic
    // file. The two lists share no extension, so the order of the tests does not matter. The
    // specific kinds need their number: a ".tif" name alone gives the image kind rather than the
    // one for 8, and ".xls" gives the generic document rather than the one for 4.
    default:
        // 1 and every other value: the kind comes from the name.
        if (TJobFileInfoFactory::FileIsImage(fileName))
            return std::make_unique<TJobFileImageInfo>();
        if (TJobFileInfoFactory::FileIsDocument(fileName))
            return std::make_unique<TJobFileDocumentGenericInfo>();
        return std::make_unique<TJobFileGenericInfo>();
    }
}

} // namespace

TJobFileInfoList TJobFileInfoFactory::GetJobFilesInfo(const std::string& json)
{
    TJSONObject parsed;
    try {
        parsed = ParsePageJSON(json);
    } catch (const std::exception& e) {
        // Parser errors are raised again as Exception with the same text, so callers meet the same
        // type as for the key checks.
        throw Exception(e.what());
    }
    return GetJobFilesInfo(parsed);
}

TJobFileInfoList TJobFileInfoFactory::GetJobFilesInfo(const TJSONObject& json)
{
    // Checked before the loop because iterating a JSON object would visit its values as if they
    // were elements. An empty array passes and gives an empty list.
    if (!json.is_array())
        throw Exception("FileInfo invalid. The file list must be a JSON array");
    TJobFileInfoList list;
    list.reserve(json.size());
    for (const TJSONObject& element : json)
        list.push_back(GetJobFileInfo(element));
    return list;
}

std::unique_ptr<TJobFileInfo> TJobFileInfoFactory::GetJobFileInfo(const TJSONObject& json)
{
    // Static because the reference below may be bound to it for the rest of the call. An element
    // such as 5 therefore ends in the missing file_name error.
    static const TJSONObject empty = TJSONObject::object();
    // An element that is not an object has none of the keys.
    const TJSONObject& object = json.is_object() ? json : empty;

    const std::string fileName = JSONTextKey(object, "file_name");
    const std::string docName = JSONTextKey(object, "doc_name");
    const int32_t contentType = JSONInteger32Key(object, "file_content_type", -1);
    // Read in 64 bits so that the limits are tested before the value is narrowed to int32_t below.
    // The default of 0 makes a missing key fail the same test as a count of zero or less.
    const int64_t copies = JSONInteger64Key(object, "copies", 0);
    if (fileName.empty())
        throw Exception("FileInfo invalid. Must have file_name property");
    if (copies <= 0)
        throw Exception("FileInfo invalid. Must have copies property and must be greater than 0");
    if (copies > kMaxCopies)
        throw Exception("FileInfo invalid. Copies out of range");

    // A missing file_type counts as 1, which leaves the choice to the file name.
    std::unique_ptr<TJobFileInfo> info = CreateKind(object, JSONInteger32Key(object, "file_type", 1), fileName);
    info->DocName = docName;
    info->FileName = fileName;
    info->Copies = static_cast<int32_t>(copies);
    info->FileContentType = contentType;
    return info;
}

bool TJobFileInfoFactory::FileIsDocument(const std::string& name)
{
    static const char* const kinds[] = {".doc", ".docx", ".rtf", ".xls", ".xlsx", ".ppt", ".pps", ".pptx", ".odt"};
    // A name without an extension gives an empty string, which equals no entry; the entries must
    // stay lower case and keep their dot to match.
    const std::string ext = LowerExtension(name);
    return std::any_of(std::begin(kinds), std::end(kinds), [&](const char* k) { return ext == k; });
}

bool TJobFileInfoFactory::FileIsImage(const std::string& name)
{
    // The extensions of the formats the image library can read.
    static const char* const kinds[] = {
        ".bmp", ".ico", ".jpg", ".jif", ".jpeg", ".jpe", ".jng", ".koa", ".iff", ".lbm", ".mng", ".pbm", ".pcd",
        ".pcx", ".pgm", ".png", ".ppm", ".ras", ".tga", ".targa", ".tif", ".tiff", ".wap", ".wbmp", ".wbm",
        ".psd", ".psb", ".cut", ".xbm", ".xpm", ".dds", ".gif", ".hdr", ".g3", ".sgi", ".rgb", ".rgba", ".bw",
        ".exr", ".j2k", ".j2c", ".jp2", ".pfm", ".pct", ".pict", ".pic", ".webp", ".jxr", ".wdp", ".hdp",
        ".3fr", ".arw", ".bay", ".bmq", ".cap", ".cine", ".cr2", ".crw", ".cs1", ".dc2", ".dcr", ".drf",
        ".dsc", ".dng", ".erf", ".fff", ".ia", ".iiq", ".k25", ".kc2", ".kdc", ".mdc", ".mef", ".mos", ".mrw",
        ".nef", ".nrw", ".orf", ".pef", ".ptx", ".pxn", ".qtk", ".raf", ".raw", ".rdc", ".rw2", ".rwl", ".rwz",
        ".sr2", ".srf", ".srw", ".sti", ".x3f"};
    const std::string ext = LowerExtension(name);
    return std::any_of(std::begin(kinds), std::end(kinds), [&](const char* k) { return ext == k; });
}

} // namespace orvn
