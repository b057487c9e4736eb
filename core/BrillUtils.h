// Shared helpers: text and bytes, dates, version and folders, user and system
// facts, and the allow/block lists of sites and local resources.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "core/AsciiCase.h"
#include "core/BrillTypes.h"

namespace orvn {

// ---- text and bytes ----
// Trimming removes the space character only.
std::string TrimSPLeft(const std::string& s);
std::string TrimSPRight(const std::string& s);
std::string TrimSP(const std::string& s);
// Part before the first delimiter (the whole value when absent).
std::string SeparateLeft(const std::string& value, const std::string& delimiter);
// Part after the first delimiter (the whole value when absent).
std::string SeparateRight(const std::string& value, const std::string& delimiter);
// Removes and answers the part before the first delimiter; the rest stays in
// value (value becomes empty when the delimiter is absent). FetchBin keeps the
// parts as they are, Fetch trims both.
std::string FetchBin(std::string& value, const std::string& delimiter);
std::string Fetch(std::string& value, const std::string& delimiter);
std::string BoolToStr(bool b); // "true"/"false"
ByteArray Int64ToByte(int64_t v); // 8 bytes, least significant first
int32_t ConvertToInt(const ByteArray& bytes); // exactly 4 bytes little endian, else 0
std::string FormatPrinterNameForCups(const std::string& name);
// The system's text for an errno value.
std::string ErrnoMessage(int err);
// Length of the valid UTF-8 sequence at text[i]; 0 when none starts there.
size_t UTF8SequenceLength(const std::string& text, size_t i);
// text cut to at most maxBytes octets without splitting a UTF-8 sequence;
// invalid sequences are dropped.
std::string CutUTF8(const std::string& text, size_t maxBytes);

// Plain wall-clock fields.
struct TDateTime {
    int Year, Month, Day, Hour, Minute, Second, Millisecond;
};
TDateTime NowLocal();
TDateTime NowUTC();
// "yyyy-mm-ddThh:nn:ss.zzzZ" when utc, else the local time with its "+hh:mm" offset.
std::string DateToISO8601(const TDateTime& dt, bool utc);
std::string URLExtractPath(const std::string& url);
// A path from UTF-8 text and back: the core's paths are UTF-8 on every
// platform (a narrow path means the ANSI code page to the Windows runtime).
std::filesystem::path Utf8Path(const std::string& text);
std::string PathUtf8(const std::filesystem::path& path);
// Lines of a text file (LF, CR LF or CR); creates an empty file when missing.
std::vector<std::string> ReadLines(const std::string& path);
// The text of a list file: each line ended by the platform's line end (CR LF
// on Windows, LF elsewhere), as every writer of the agent's lists ends them.
std::string JoinLines(const std::vector<std::string>& lines);
// The whole file; raises orvn::Exception when it cannot be read.
std::string ReadWholeFile(const std::string& path);
// Creates the folder and its missing parents, each 0700 (on Windows with the
// access list of the user's folder they are made in; existing ones stay as
// they are); raises orvn::Exception when one cannot be made or the path is no folder.
void MakePrivateFolders(const std::string& folder);
// prefix ("tmp" when empty) followed by 32 upper-case hex digits of a random GUID.
std::string GenerateTempFileName(const std::string& prefix);
// Removes what a crashed or killed run of this agent left in the system
// temporary folder: binary-message files, job and conversion folders and
// spool files, recognised by their exact names, owned by this user and older
// than this call. Answers how many were removed.
int32_t RemoveTempLeftovers();
std::string DumpExceptionCallStack(const std::exception* e);

// ---- recognizers ----
bool IsIP(const std::string& s);
bool ValidateBluetoothAddressFormat(const std::string& s);

// ---- version and application information ----
std::string GetVersionInfo();  // "1.0.0.1"
std::string GetMajorVersion(); // "1.0"
TJSONObject GetAppInfo();      // {"version","os","arch"}

// ---- folders and product kind ----
// Windows: %USERPROFILE% and %LOCALAPPDATA% (the known folders when unset).
std::string HomeDirectory();
std::string LocalAppDataDirectory();
// This system's folder delimiter ('\\' on Windows, '/' elsewhere), line end
// ("\r\n", "\n") and name ("Windows", "Linux").
extern const char kPathDelimiter;
extern const char* const kLineEnd;
extern const char* const kSystemName;
// '/', and on Windows '\\' too: a character that ends a folder's name.
bool IsPathDelimiter(char c);
std::string GetBaseDir();     // "/.brillane/orvn/" ("\.brillane\orvn\" on Windows)
std::string AgentDirectory(); // LocalAppDataDirectory() + GetBaseDir(), ends with the delimiter
std::string ResourcesDirectory(); // <dir of the executable>/../share/orvn/ (ends with a delimiter)
bool IsORVN();
bool IsTessaline();

// ---- user, privileges, system ----
bool IsRoot();
std::string GetUserName();
// Gives path (and, when recursive, everything below it, links themselves not
// followed) to user; does nothing unless running as root.
void ChangeOwnership(const std::string& path, const std::string& user, bool recursive);
// The same, recursive, for the folder open at folder (a descriptor): nothing is
// looked up by a path outside it.
void ChangeOwnershipOf(int folder, const std::string& user);
std::string GetTheComputerName();
std::vector<std::string> GetLocalIPs(); // IPv4 of every interface except 127.0.0.1
void WaitToPortAvailable(uint16_t port); // bounded wait (about a second)
std::string GetMachineID(); // 64 upper hex, or "DEVICE_ID_NOT_AVAILABLE"
// The same keyed hash over the id held in the file at path.
std::string MachineIDFromFile(const std::string& path);

// ---- site trust (list files in AgentDirectory()) ----
struct TSiteParts {
    std::string Host;
    uint32_t Port = 0;
};
// Host (as written, brackets of an IPv6 address removed) and port (0 = none)
// of an origin, URL, "host:port" or single name. Raises orvn::Exception on a
// non-numeric port, a port above 65535 or an unclosed "[".
TSiteParts SplitSite(const std::string& site);
// The names CheckSiteTrust looks for, most specific first (lower case).
std::vector<std::string> SiteTrustCandidates(const std::string& site);
// Origins, with host and port wildcards; never raises.
TSiteTrust CheckSiteTrust(const std::string& site);
// Local resources: only an exact entry matches; never raises.
TSiteTrust CheckLocalResourceTrust(const std::string& resource);
// The longest list entry the agent writes.
constexpr size_t kMaxSiteLength = 255;
// The list entry a site text stands for, in one of the forms the lists hold:
// host, host:port, host:*, *.domain, *.domain:port, *.domain:*, an IPv6
// address in brackets with those ports, a Bluetooth address, or a local
// resource's own name (text that is no host, without ":" or "*", kept as
// given: "/dev/ttyUSB0", "HD Webcam (USB)"). An origin or
// URL gives its host and port (lower case; the scheme's default port, which
// browsers leave out of an origin, dropped; path and query ignored). Raises
// orvn::Exception with the reason for any other text: longer than
// kMaxSiteLength, a control character, user information, a bad port, a
// wildcard elsewhere than a leading "*." or as the port.
std::string NormalizeSite(const std::string& site);
// Appends site to the allow or block list as one line unless the list already
// holds it (letter case ignored, as the lists match); raises orvn::Exception
// on failure (also for a site longer than kMaxSiteLength or holding a control
// character, or a read-only list).
void SitesManagerAdd(const std::string& site, bool allow);
// Copies the lists' older file names to the current ones when those are
// missing and makes sure both list files exist; reports nothing.
void NormalizeAllowBlockLists();

} // namespace orvn
