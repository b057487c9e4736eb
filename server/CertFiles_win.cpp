#include "server/CertFiles.h"

#include <ctime>
#include <vector>

#include "core/BrillUtils.h"
#include "core/WinText.h"

namespace orvn::certfiles {

namespace {

// Set by RenameOver when it fails and kept apart from GetLastError, which later Win32 calls may
// overwrite.
thread_local DWORD lastError = 0;

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

DWORD Attributes(const std::string& path) { return ::GetFileAttributesW(Utf8ToWide(path).c_str()); }

} // namespace

// Either kind of slash is dropped, so "C:\ca\/" becomes "C:\ca".
std::string StripSlash(std::string path)
{
    // "C:\" and "\" stay whole.
    while (path.size() > 1 && IsSeparator(path.back()) && !(path.size() == 3 && path[1] == ':'))
        path.pop_back();
    return path;
}

bool PathExists(const std::string& path) { return Attributes(path) != INVALID_FILE_ATTRIBUTES; }

bool IsFolder(const std::string& path)
{
    const DWORD a = Attributes(path);
    // INVALID_FILE_ATTRIBUTES has all its bits set, so the directory bit alone would make a
    // missing path look like a folder.
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

std::string MakeFolders(const std::string& folder, unsigned)
{
    std::string path = StripSlash(folder);
    if (path.empty() || IsFolder(path))
        return {};
    std::vector<std::string> missing;
    // Collects from the deepest folder upwards and stops below the drive: "C:\a\b" gives "C:\a\b"
    // and then "C:\a", whose separator is at index 2.
    for (std::string p = path; !p.empty() && !IsFolder(p);) {
        missing.push_back(p);
        const size_t sep = p.find_last_of("\\/");
        if (sep == std::string::npos || sep == 0 || (sep == 2 && p[1] == ':'))
            break;
        p = p.substr(0, sep);
    }
    // Backwards, so that each parent exists before its child. A folder made meanwhile by another
    // process is accepted, a file of that name is not.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (!::CreateDirectoryW(Utf8ToWide(*it).c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS)
            throw Exception("Cannot create the folder " + *it + ": " + Win32ErrorText(::GetLastError()));
        if (!IsFolder(*it))
            throw Exception("Cannot create the folder " + *it + ": a file of that name is in the way");
    }
    return missing.empty() ? std::string() : missing.back();
}

// Windows has no owner to hand back: what an administrator writes in the
// user's folders stays readable by the user through the folders' inherited rights.
void HandOver(const std::string&, bool) {}

bool RenameOver(const std::string& from, const std::string& to)
{
    if (::MoveFileExW(Utf8ToWide(from).c_str(), Utf8ToWide(to).c_str(),
                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return true;
    lastError = ::GetLastError();
    return false;
}

void RemoveFile(const std::string& path) { ::DeleteFileW(Utf8ToWide(path).c_str()); }

std::string LastFileError() { return Win32ErrorText(lastError); }

} // namespace orvn::certfiles
