#include "server/CertFiles.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "core/BrillUtils.h"

namespace orvn::certfiles {

// The size test keeps "/" whole: "///" becomes "/" and "/a//" becomes "/a".
std::string StripSlash(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

bool PathExists(const std::string& path)
{
    // A dangling link counts as present here, while IsFolder follows it and answers false.
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

bool IsFolder(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string MakeFolders(const std::string& folder, unsigned mode)
{
    std::string path = StripSlash(folder);
    if (path.empty() || IsFolder(path))
        return {};
    std::vector<std::string> missing;
    // Collects from the deepest folder upwards: for "/a/b/c" with only "/a" present, missing holds
    // "/a/b/c" and then "/a/b".
    for (std::string p = path; !p.empty() && p != "/" && !IsFolder(p);) {
        missing.push_back(p);
        size_t slash = p.find_last_of('/');
        if (slash == std::string::npos)
            break;
        p = slash == 0 ? std::string("/") : p.substr(0, slash);
    }
    // Backwards, so parents come first. EEXIST is tolerated because another process may have made
    // the folder meanwhile; the IsFolder test then catches a plain file.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST)
            throw Exception("Cannot create the folder " + *it + ": " + ErrnoMessage(errno));
        if (!IsFolder(*it))
            throw Exception("Cannot create the folder " + *it + ": a file of that name is in the way");
    }
    return missing.empty() ? std::string() : missing.back();
}

void HandOver(const std::string& path, bool recursive)
{
    if (!path.empty() && IsRoot())
        ChangeOwnership(StripSlash(path), GetUserName(), recursive);
}

bool RenameOver(const std::string& from, const std::string& to) { return ::rename(from.c_str(), to.c_str()) == 0; }

void RemoveFile(const std::string& path) { ::unlink(path.c_str()); }

std::string LastFileError() { return ErrnoMessage(errno); }

} // namespace orvn::certfiles
