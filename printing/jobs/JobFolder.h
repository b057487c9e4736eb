// The private folders print jobs write their files into, on this platform's
// file system: made for the user alone, names resolved only inside them,
// files created exclusively and never through a link.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace orvn {

// A UTF-8 path as the file system library takes it (its narrow strings are
// the ANSI code page on Windows).
inline std::filesystem::path Utf8Path(const std::string& path)
{
    return std::filesystem::path(reinterpret_cast<const char8_t*>(path.c_str()));
}
// Removes path with everything in it; nothing when it is not there.
inline void RemoveFolderTree(const std::string& path)
{
    std::error_code ec;
    std::filesystem::remove_all(Utf8Path(path), ec);
}

// The system temporary folder in UTF-8, ending with a separator.
std::string SystemTempFolder();
// Makes the folder path for the user alone; it must not exist yet. False
// with the system's text in error when it cannot.
bool MakePrivateFolder(const std::string& path, std::string& error);
// A new private folder in the system temporary folder for one document
// conversion; raises with the system's text when none can be made.
std::string MakeConversionFolder();
// Bytes the user may still write on the volume holding path; -1 when unknown.
int64_t FreeDiskBytes(const std::string& path);
// True when path is a plain file (not a link, not a folder); size is its length.
bool PlainFileSize(const std::string& path, int64_t& size);
// True when a ZIP entry's external attributes (Unix mode in the high half)
// mark a symbolic link or a folder.
inline bool ZipModeIsLinkOrFolder(uint32_t attributes)
{
    const uint32_t type = (attributes >> 16) & 0170000;
    return type == 0120000 || type == 0040000;
}
inline bool ZipModeIsLink(uint32_t attributes)
{
    return ((attributes >> 16) & 0170000) == 0120000;
}

// A job folder held open; the names given to it are safe names (see
// IsSafeJobFileName) and resolve inside it.
class TJobFolder {
public:
    // Opens path. With remake, a folder removed meanwhile (an earlier job's
    // end) is made again as private as before. Raises "Cannot open the job
    // folder ..." or "The job folder ... is not the agent's own".
    TJobFolder(const std::string& path, bool remake);
    ~TJobFolder();
    TJobFolder(const TJobFolder&) = delete;
    TJobFolder& operator=(const TJobFolder&) = delete;

    // Creates name with its folders (private), the file exclusively and
    // replacing one left by an earlier extraction; answers the open file
    // (a C runtime descriptor the caller owns). Raises "Cannot write <name>: ...".
    int CreateFile(const std::string& name);
    // Removes the file name, if it is there.
    void Remove(const std::string& name);

private:
    struct TImpl;
    std::unique_ptr<TImpl> impl_;
};

} // namespace orvn
