// Files and folders shared by the certificate, vault and trust-store sources
// (not for use elsewhere); over POSIX in CertFiles_posix.cpp, Win32 in
// CertFiles_win.cpp.
#pragma once

#include <string>

#include "server/SSLUtils.h"

namespace orvn::certfiles {

std::string StripSlash(std::string path);
bool PathExists(const std::string& path); // without following a final link
bool IsFolder(const std::string& path);
// Creates folder and its missing parents with mode; answers the top-most
// folder it created (empty when all existed), so it can be handed over.
std::string MakeFolders(const std::string& folder, unsigned mode);
// Gives what this process made in the user's folders to the invoking user
// when it runs elevated (does nothing otherwise).
void HandOver(const std::string& path, bool recursive);
// Moves from over to (replacing it); false with the error kept for LastFileError.
bool RenameOver(const std::string& from, const std::string& to);
void RemoveFile(const std::string& path); // quietly, when it exists
std::string LastFileError();              // the text of the last failed file call
bool ReadWholeFile(const std::string& path, std::string& out);
// The local date ("yyyymmdd"), with the time ("hhnnss") when withTime.
std::string LocalStamp(bool withTime);
void Report(const TCertLogSink& log, const std::string& message);

} // namespace orvn::certfiles
