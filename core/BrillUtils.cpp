#include "core/BrillUtils.h"

#include "core/BrillResources.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string_view>
#include <thread>
#include <unordered_set>

#include <arpa/inet.h>
#include <execinfo.h>
#include <fcntl.h>
#include <dirent.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "Version.h"

extern char** environ;

namespace orvn {

namespace {

// The product identity the agent folder and the product-kind flags derive from.

// Application key of the device id: the id is derived from the machine id the
// way per-application machine ids are, so the raw machine id never leaves.
constexpr unsigned char kMachineIdAppKey[] = {0x6f, 0x72, 0x76, 0x6e, 0x2e, 0x64, 0x65, 0x76,
                                              0x69, 0x63, 0x65, 0x2d, 0x69, 0x64, 0x2e, 0x31,
                                              0x9c, 0x41, 0xe3, 0x57, 0x0b, 0xd8, 0x26, 0xa4,
                                              0x73, 0x5f, 0xc2, 0x18, 0x8e, 0x30, 0xb9, 0x6d};

// Trim of everything up to and including the space (control characters too),
// for sites read from outside.
std::string TrimControl(const std::string& s)
{
    size_t b = 0, e = s.size();
    while (b < e && static_cast<unsigned char>(s[b]) <= ' ')
        ++b;
    while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ')
        --e;
    return s.substr(b, e - b);
}

void AppendPadded(std::string& out, long value, int width)
{
    bool negative = value < 0;
    unsigned long v = negative ? 0UL - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    int len = static_cast<int>(res.ptr - buf);
    if (negative)
        out += '-';
    for (int i = len; i < width; ++i)
        out += '0';
    out.append(buf, res.ptr);
}

std::string ToHexUpper(const unsigned char* data, size_t n)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 0x0f];
    }
    return out;
}

// Lines separated by LF, CR LF or CR; a final line break ends the last line
// rather than starting an empty one.
std::vector<std::string> SplitLines(const std::string& content)
{
    std::vector<std::string> lines;
    std::string line;
    for (size_t i = 0; i < content.size(); ++i) {
        char c = content[i];
        if (c == '\r' || c == '\n') {
            lines.push_back(std::move(line));
            line.clear();
            if (c == '\r' && i + 1 < content.size() && content[i + 1] == '\n')
                ++i;
        } else {
            line += c;
        }
    }
    if (!line.empty())
        lines.push_back(std::move(line));
    return lines;
}

bool FileExists(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// Creates an empty 0600 file unless something is already there.
void CreateEmptyFile(const std::string& path)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == EEXIST)
            return;
        throw Exception("Cannot create " + path + ": " + ErrnoMessage(errno));
    }
    ::close(fd);
}


// PKEXEC_UID when running elevated through pkexec.
bool PkexecUid(uid_t& uid)
{
    if (::geteuid() != 0)
        return false;
    const char* v = std::getenv("PKEXEC_UID");
    if (!v || !*v)
        return false;
    unsigned long value = 0;
    const char* end = v + std::strlen(v);
    auto res = std::from_chars(v, end, value);
    if (res.ec != std::errc() || res.ptr != end || value > UINT_MAX - 1)
        return false;
    uid = static_cast<uid_t>(value);
    return true;
}

bool LookupUid(uid_t uid, std::string* name, std::string* home)
{
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    struct passwd pw;
    struct passwd* result = nullptr;
    while (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &result) == ERANGE && buf.size() < (1u << 20))
        buf.resize(buf.size() * 2);
    if (!result)
        return false;
    if (name)
        *name = pw.pw_name ? pw.pw_name : "";
    if (home)
        *home = pw.pw_dir ? pw.pw_dir : "";
    return true;
}

bool LookupUser(const std::string& user, uid_t& uid, gid_t& gid)
{
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    struct passwd pw;
    struct passwd* result = nullptr;
    while (::getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &result) == ERANGE && buf.size() < (1u << 20))
        buf.resize(buf.size() * 2);
    if (!result)
        return false;
    uid = pw.pw_uid;
    gid = pw.pw_gid;
    return true;
}

// Gives everything below the open folder dir to uid, deepest first. Each entry
// is reached by name inside its own open folder and never through a link, so a
// folder swapped for a link during the walk leads nowhere else; a folder
// changes hands only once everything in it has. Failures on single entries are
// ignored; the rest still changes hands.
void ChownBelow(int dir, uid_t uid, gid_t gid, int depth)
{
    if (depth > 64)
        return;
    const int listing = ::dup(dir);
    if (listing < 0)
        return;
    DIR* d = ::fdopendir(listing);
    if (!d) {
        ::close(listing);
        return;
    }
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        const int sub = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (sub >= 0) {
            ChownBelow(sub, uid, gid, depth + 1);
            (void)::fchown(sub, uid, gid);
            ::close(sub);
        } else {
            (void)::fchownat(dir, name.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW);
        }
    }
    ::closedir(d);
}

std::string ListPath(const char* name) { return AgentDirectory() + name; }

std::unordered_set<std::string> ReadList(const char* name)
{
    std::unordered_set<std::string> entries;
    for (auto& line : SplitLines(ReadWholeFile(ListPath(name)))) {
        // An empty line or a lone "*" stands for no site at all.
        if (line.empty() || line == "*")
            continue;
        entries.insert(AsciiLower(std::move(line)));
    }
    return entries;
}

TSiteTrust Lookup(const std::vector<std::string>& candidates)
{
    auto allow = ReadList("allow_list");
    auto block = ReadList("block_list");
    for (const auto& c : candidates) {
        if (allow.count(c))
            return stAllowed;
        if (block.count(c))
            return stBlocked;
    }
    return stNotListed;
}

void AddWildcards(std::vector<std::string>& out, const std::string& s, const std::string& suffix)
{
    if (s.empty() || s[0] == '.')
        return;
    for (size_t i = 1; i < s.size(); ++i)
        if (s[i] == '.')
            out.push_back("*" + s.substr(i) + suffix);
}

void MigrateList(const std::string& folder, const char* oldName, const char* newName)
{
    std::string oldPath = folder + oldName;
    std::string newPath = folder + newName;
    if (FileExists(oldPath) && !FileExists(newPath))
        WriteFileAtomically(newPath, ReadWholeFile(oldPath));
}

} // namespace

std::string AsciiLower(std::string s)
{
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

std::string ErrnoMessage(int err) { return std::strerror(err); }

size_t UTF8SequenceLength(const std::string& text, size_t i)
{
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char c = byte(i);
    size_t length = 0;
    uint32_t min = 0;
    uint32_t cp = 0;
    if (c < 0x80)
        return 1;
    if ((c & 0xE0) == 0xC0) {
        length = 2;
        cp = c & 0x1F;
        min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        length = 3;
        cp = c & 0x0F;
        min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        length = 4;
        cp = c & 0x07;
        min = 0x10000;
    } else {
        return 0;
    }
    if (i + length > text.size())
        return 0;
    for (size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80)
            return 0;
        cp = cp << 6 | (byte(i + k) & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return length;
}

std::string CutUTF8(const std::string& text, size_t maxBytes)
{
    std::string out;
    for (size_t i = 0; i < text.size();) {
        const size_t length = UTF8SequenceLength(text, i);
        if (length == 0) {
            ++i;
            continue;
        }
        if (out.size() + length > maxBytes)
            break;
        out.append(text, i, length);
        i += length;
    }
    return out;
}

void MakePrivateFolders(const std::string& folder)
{
    std::string path;
    size_t pos = 0;
    while (pos < folder.size()) {
        size_t next = folder.find('/', pos + 1);
        if (next == std::string::npos)
            next = folder.size();
        path = folder.substr(0, next);
        pos = next;
        if (path.empty() || path == "/")
            continue;
        if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
            throw Exception("Cannot create the folder \"" + path + "\": " + ErrnoMessage(errno));
    }
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        throw Exception("Cannot create the folder \"" + folder + "\": it is not a folder.");
}

// Reads the whole file; raises when it cannot be opened or read.
std::string ReadWholeFile(const std::string& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw Exception("Cannot open " + path + ": " + ErrnoMessage(errno));
    std::string content;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            int err = errno;
            ::close(fd);
            throw Exception("Cannot read " + path + ": " + ErrnoMessage(err));
        }
        if (n == 0)
            break;
        content.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return content;
}

// Replaces path by content through a temporary file in the same folder, so a
// reader never sees a half-written file.
void WriteFileAtomically(const std::string& path, const std::string& content, mode_t mode)
{
    std::string folder = path.substr(0, path.find_last_of('/') + 1);
    std::string name = path.substr(folder.size());
    std::string temp;
    int fd = -1;
    for (int attempt = 0; attempt < 10 && fd < 0; ++attempt) {
        temp = folder + "." + name + "." + GenerateTempFileName("") + ".tmp";
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0)
        throw Exception("Cannot write " + path + ": " + ErrnoMessage(errno));
    // The mode asked for, whatever the umask.
    int err = ::fchmod(fd, mode) == 0 ? 0 : errno;
    const char* p = content.data();
    size_t left = content.size();
    while (err == 0 && left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            err = errno;
            break;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    if (err == 0 && ::fsync(fd) != 0)
        err = errno;
    if (::close(fd) != 0 && err == 0)
        err = errno;
    if (err == 0 && ::rename(temp.c_str(), path.c_str()) != 0)
        err = errno;
    if (err != 0) {
        ::unlink(temp.c_str());
        throw Exception("Cannot write " + path + ": " + ErrnoMessage(err));
    }
    int dfd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
}

// ---- text and bytes ----

std::string TrimSPLeft(const std::string& s)
{
    size_t b = s.find_first_not_of(' ');
    return b == std::string::npos ? std::string() : s.substr(b);
}

std::string TrimSPRight(const std::string& s)
{
    size_t e = s.find_last_not_of(' ');
    return e == std::string::npos ? std::string() : s.substr(0, e + 1);
}

std::string TrimSP(const std::string& s) { return TrimSPLeft(TrimSPRight(s)); }

std::string SeparateLeft(const std::string& value, const std::string& delimiter)
{
    size_t pos = delimiter.empty() ? std::string::npos : value.find(delimiter);
    return pos == std::string::npos ? value : value.substr(0, pos);
}

std::string SeparateRight(const std::string& value, const std::string& delimiter)
{
    size_t pos = delimiter.empty() ? std::string::npos : value.find(delimiter);
    return pos == std::string::npos ? value : value.substr(pos + delimiter.size());
}

std::string FetchBin(std::string& value, const std::string& delimiter)
{
    std::string result = SeparateLeft(value, delimiter);
    std::string rest = SeparateRight(value, delimiter);
    value = rest == value ? std::string() : std::move(rest);
    return result;
}

std::string Fetch(std::string& value, const std::string& delimiter)
{
    std::string result = TrimSP(FetchBin(value, delimiter));
    value = TrimSP(value);
    return result;
}

std::string BoolToStr(bool b) { return b ? "true" : "false"; }

ByteArray Int64ToByte(int64_t v)
{
    ByteArray out(8);
    uint64_t u = static_cast<uint64_t>(v);
    for (int i = 0; i < 8; ++i)
        out[i] = static_cast<uint8_t>(u >> (8 * i));
    return out;
}

int32_t ConvertToInt(const ByteArray& bytes)
{
    if (bytes.size() != 4)
        return 0;
    uint32_t u = static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
                 static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
    return static_cast<int32_t>(u);
}

std::string FormatPrinterNameForCups(const std::string& name)
{
    std::string out = name;
    std::replace(out.begin(), out.end(), ' ', '_');
    return out;
}

namespace {
TDateTime FromTm(const std::tm& tm, long nanoseconds)
{
    return TDateTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min,         tm.tm_sec,     static_cast<int>(nanoseconds / 1000000)};
}
} // namespace

TDateTime NowLocal()
{
    struct timespec ts;
    ::clock_gettime(CLOCK_REALTIME, &ts);
    std::tm tm{};
    ::localtime_r(&ts.tv_sec, &tm);
    return FromTm(tm, ts.tv_nsec);
}

TDateTime NowUTC()
{
    struct timespec ts;
    ::clock_gettime(CLOCK_REALTIME, &ts);
    std::tm tm{};
    ::gmtime_r(&ts.tv_sec, &tm);
    return FromTm(tm, ts.tv_nsec);
}

std::string DateToISO8601(const TDateTime& dt, bool utc)
{
    std::string out;
    out.reserve(29);
    AppendPadded(out, dt.Year, 4);
    out += '-';
    AppendPadded(out, dt.Month, 2);
    out += '-';
    AppendPadded(out, dt.Day, 2);
    out += 'T';
    AppendPadded(out, dt.Hour, 2);
    out += ':';
    AppendPadded(out, dt.Minute, 2);
    out += ':';
    AppendPadded(out, dt.Second, 2);
    out += '.';
    AppendPadded(out, dt.Millisecond, 3);
    if (utc) {
        out += 'Z';
        return out;
    }
    // The offset of the local zone at that wall-clock time (daylight saving
    // decided by the zone's rules for that date).
    std::tm local{};
    local.tm_year = dt.Year - 1900;
    local.tm_mon = dt.Month - 1;
    local.tm_mday = dt.Day;
    local.tm_hour = dt.Hour;
    local.tm_min = dt.Minute;
    local.tm_sec = dt.Second;
    local.tm_isdst = -1;
    time_t t = ::mktime(&local);
    long offset = 0;
    if (t != static_cast<time_t>(-1)) {
        std::tm back{};
        if (::localtime_r(&t, &back)) {
            std::tm asUtc = back;
            offset = static_cast<long>(::timegm(&asUtc) - t);
        }
    }
    long minutes = (offset < 0 ? -offset : offset) / 60;
    if (minutes == 0) {
        out += 'Z';
        return out;
    }
    out += offset > 0 ? '+' : '-';
    AppendPadded(out, minutes / 60, 2);
    out += ':';
    AppendPadded(out, minutes % 60, 2);
    return out;
}

std::string URLExtractPath(const std::string& url)
{
    if (!url.empty() && url[0] == '/')
        return url;
    if (url.find_first_of("/:") == std::string::npos)
        return url;
    size_t start = 0;
    size_t scheme = url.find("://");
    if (scheme != std::string::npos)
        start = scheme + 3;
    else if (url.compare(0, 2, "//") == 0)
        start = 2;
    size_t pathStart = url.find_first_of("/?#", start);
    if (pathStart == std::string::npos || url[pathStart] != '/')
        return "/";
    size_t pathEnd = url.find_first_of("?#", pathStart);
    return url.substr(pathStart, pathEnd == std::string::npos ? std::string::npos : pathEnd - pathStart);
}

std::vector<std::string> ReadLines(const std::string& path)
{
    if (!FileExists(path))
        CreateEmptyFile(path);
    return SplitLines(ReadWholeFile(path));
}

std::string GenerateTempFileName(const std::string& prefix)
{
    unsigned char guid[16];
    size_t got = 0;
    while (got < sizeof guid) {
        ssize_t n = ::getrandom(guid + got, sizeof guid - got, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw Exception("Cannot create a GUID: " + ErrnoMessage(errno));
        }
        got += static_cast<size_t>(n);
    }
    // A version 4 (random) GUID.
    guid[6] = static_cast<unsigned char>((guid[6] & 0x0f) | 0x40);
    guid[8] = static_cast<unsigned char>((guid[8] & 0x3f) | 0x80);
    return (prefix.empty() ? std::string("tmp") : prefix) + ToHexUpper(guid, sizeof guid);
}

namespace {

bool IsUpperHex(std::string_view text)
{
    return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
}

// "<prefix><32 upper-case hex digits>", the names of GenerateTempFileName.
bool IsTempName(std::string_view name, std::string_view prefix)
{
    return name.size() == prefix.size() + 32 && name.substr(0, prefix.size()) == prefix &&
           IsUpperHex(name.substr(prefix.size()));
}

// "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX.raw" or ".pdf": a printer's spool file.
bool IsSpoolName(std::string_view name)
{
    if (name.size() != 40 || (name.substr(36) != ".raw" && name.substr(36) != ".pdf"))
        return false;
    for (size_t i = 0; i < 36; ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? name[i] != '-' : !IsUpperHex(name.substr(i, 1)))
            return false;
    }
    return true;
}

// "orvnconv.XXXXXX" of mkdtemp: a document conversion's folder.
bool IsConversionName(std::string_view name)
{
    constexpr std::string_view prefix = "orvnconv.";
    return name.size() == prefix.size() + 6 && name.substr(0, prefix.size()) == prefix;
}

} // namespace

int32_t RemoveTempLeftovers()
{
    namespace fs = std::filesystem;
    std::vector<std::string> folders;
    // The folder of the binary messages (TMPDIR, else /tmp) and the one the
    // job readers and printers use; mostly the same.
    const char* tmpdir = std::getenv("TMPDIR");
    folders.push_back(tmpdir && *tmpdir ? tmpdir : "/tmp");
    std::error_code ec;
    const std::string system = fs::temp_directory_path(ec).string();
    if (!ec && !system.empty() && fs::path(system) != fs::path(folders.front()))
        folders.push_back(system);

    const time_t started = std::time(nullptr);
    int32_t removed = 0;
    for (const std::string& folder : folders) {
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            struct stat st {};
            // Never through a link, never another user's, never one made after this start.
            if (::lstat(it->path().c_str(), &st) != 0 || st.st_uid != ::geteuid() || st.st_mtime > started)
                continue;
            const bool file = S_ISREG(st.st_mode) && (IsTempName(name, "tmp") || IsSpoolName(name));
            const bool dir = S_ISDIR(st.st_mode) && (IsTempName(name, "pfg") || IsConversionName(name));
            if (!file && !dir)
                continue;
            std::error_code gone;
            if (file ? fs::remove(it->path(), gone) : fs::remove_all(it->path(), gone) > 0)
                ++removed;
        }
        ec.clear();
    }
    return removed;
}

std::string DumpExceptionCallStack(const std::exception* e)
{
    std::string out = "Stacktrace:\n\n";
    if (e) {
        out += "Exception class: " + ExceptionKindName(*e) + "\n";
        out += "Message: " + std::string(e->what()) + "\n";
    }
    void* frames[64];
    int count = ::backtrace(frames, 64);
    char** names = ::backtrace_symbols(frames, count);
    // Frame 0 is this function itself.
    for (int i = 1; i < count; ++i) {
        out += "\n";
        if (names && names[i]) {
            out += names[i];
        } else {
            char buf[2 + 2 * sizeof(void*) + 1];
            auto res = std::to_chars(buf + 2, buf + sizeof buf, reinterpret_cast<uintptr_t>(frames[i]), 16);
            buf[0] = '0';
            buf[1] = 'x';
            out.append(buf, res.ptr);
        }
    }
    std::free(names);
    return out;
}

// ---- recognizers ----

bool IsIP(const std::string& s)
{
    size_t start = 0;
    for (int part = 0; part < 4; ++part) {
        size_t dot = s.find('.', start);
        if ((part < 3) != (dot != std::string::npos))
            return false;
        std::string field = TrimSP(s.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (field.empty())
            return false;
        unsigned value = 0;
        for (char c : field) {
            if (c < '0' || c > '9')
                return false;
            value = value * 10 + static_cast<unsigned>(c - '0');
            if (value > 255)
                return false;
        }
        start = dot + 1;
    }
    return true;
}

bool ValidateBluetoothAddressFormat(const std::string& s)
{
    // Six hex pairs joined by ":" anywhere in the text, in either case; one
    // pass, as the address comes from a page.
    constexpr size_t kLength = 17;
    auto isHex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); };
    auto matchesAt = [&](size_t at) {
        for (size_t i = 0; i < kLength; ++i) {
            const char c = s[at + i];
            if (i % 3 == 2 ? c != ':' : !isHex(c))
                return false;
        }
        return true;
    };
    for (size_t at = 0; at + kLength <= s.size(); ++at) {
        if (matchesAt(at))
            return true;
    }
    return false;
}

// ---- version and application information ----

std::string GetVersionInfo()
{
    // "+ 0" keeps an empty part (a version without all four numbers) at 0.
    return std::to_string(ORVN_VERSION_MAJOR + 0) + "." + std::to_string(ORVN_VERSION_MINOR + 0) + "." +
           std::to_string(ORVN_VERSION_PATCH + 0) + "." + std::to_string(ORVN_VERSION_TWEAK + 0);
}

std::string GetMajorVersion()
{
    return std::to_string(ORVN_VERSION_MAJOR + 0) + "." + std::to_string(ORVN_VERSION_MINOR + 0);
}

TJSONObject GetAppInfo()
{
    TJSONObject info = TJSONObject::object();
    info["version"] = GetVersionInfo();
    info["os"] = "Linux";
    info["arch"] = ORVN_ARCH;
    return info;
}

// ---- folders and product kind ----

std::string HomeDirectory()
{
    uid_t uid;
    std::string home;
    // pkexec resets HOME to root's: the folders stay those of the invoking user.
    if (PkexecUid(uid) && LookupUid(uid, nullptr, &home) && !home.empty())
        return home;
    if (const char* h = std::getenv("HOME"); h && *h)
        return h;
    if (LookupUid(::geteuid(), nullptr, &home))
        return home;
    return {};
}

std::string LocalAppDataDirectory() { return HomeDirectory(); }

std::string GetBaseDir()
{
    return "/." + AsciiLower(ORVNSHORTCOMPANYNAME) + "/" + AsciiLower(ORVNINTERNALNAME) + "/";
}

std::string AgentDirectory()
{
    std::string base = LocalAppDataDirectory();
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    return base + GetBaseDir();
}

std::string ResourcesDirectory()
{
    std::vector<char> buf(PATH_MAX);
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    std::filesystem::path exe = n > 0 ? std::string(buf.data(), static_cast<size_t>(n)) : std::string();
    std::string dir = exe.parent_path().string();
    std::string result = std::filesystem::path(dir + "/../share/orvn/").lexically_normal().string();
    if (result.empty() || result.back() != '/')
        result += '/';
    return result;
}

bool IsORVN() { return ORVNPRODUCTNAME.rfind("Orvane", 0) == 0; }

bool IsTessaline() { return ORVNPRODUCTNAME.rfind("Tessaline", 0) == 0; }

// ---- user, privileges, system ----

bool IsRoot() { return ::geteuid() == 0; }

std::string GetUserName()
{
    uid_t uid;
    std::string name;
    if (PkexecUid(uid))
        return LookupUid(uid, &name, nullptr) ? name : std::string();
    if (LookupUid(::geteuid(), &name, nullptr))
        return name;
    const char* u = std::getenv("USER");
    return u ? u : "";
}

void ChangeOwnership(const std::string& path, const std::string& user, bool recursive)
{
    if (!IsRoot() || path.empty() || user.empty())
        return;
    uid_t uid;
    gid_t gid;
    if (!LookupUser(user, uid, gid))
        return;
    const int top = recursive ? ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC) : -1;
    if (top < 0) {
        (void)::lchown(path.c_str(), uid, gid);
        return;
    }
    ChangeOwnershipOf(top, user);
    ::close(top);
}

void ChangeOwnershipOf(int folder, const std::string& user)
{
    uid_t uid;
    gid_t gid;
    if (!IsRoot() || folder < 0 || !LookupUser(user, uid, gid))
        return;
    ChownBelow(folder, uid, gid, 0);
    (void)::fchown(folder, uid, gid);
}

std::string GetTheComputerName()
{
    char buf[256];
    if (::gethostname(buf, sizeof buf) != 0)
        return {};
    buf[sizeof buf - 1] = '\0';
    return buf;
}

std::vector<std::string> GetLocalIPs()
{
    std::vector<std::string> ips;
    struct ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return ips;
    for (auto* ifa = list; ifa; ifa = ifa->ifa_next) {
        if (!ifa->ifa_addr || ifa->ifa_addr->sa_family != AF_INET)
            continue;
        char text[INET_ADDRSTRLEN];
        auto* sin = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr);
        if (!::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text))
            continue;
        if (std::strcmp(text, "127.0.0.1") != 0)
            ips.emplace_back(text);
    }
    ::freeifaddrs(list);
    return ips;
}

void WaitToPortAvailable(uint16_t port)
{
    if (port == 0)
        return;
    // Probes the way the listener binds (address reuse on), so a port that
    // holds only closing connections counts as free. About one second in all:
    // the listener falls back to another port after that.
    for (int attempt = 0; attempt < 10; ++attempt) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return;
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        int err = errno;
        ::close(fd);
        if (rc == 0 || err != EADDRINUSE)
            return;
        if (attempt < 9)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

std::string MachineIDFromFile(const std::string& path)
{
    static const std::string none = "DEVICE_ID_NOT_AVAILABLE";
    std::string id;
    try {
        id = TrimControl(ReadWholeFile(path));
    } catch (const std::exception&) {
        return none;
    }
    if (id.empty())
        return none;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!HMAC(EVP_sha256(), kMachineIdAppKey, sizeof kMachineIdAppKey,
              reinterpret_cast<const unsigned char*>(id.data()), id.size(), digest, &len) ||
        len != 32)
        return none;
    return ToHexUpper(digest, len);
}

std::string GetMachineID() { return MachineIDFromFile("/etc/machine-id"); }

// ---- site trust ----

TSiteParts SplitSite(const std::string& site)
{
    std::string s = TrimControl(site);
    if (s.compare(0, 2, "./") == 0)
        s.erase(0, 2);
    if (size_t scheme = s.find("://"); scheme != std::string::npos)
        s.erase(0, scheme + 3);
    else if (s.compare(0, 2, "//") == 0)
        s.erase(0, 2);
    // User information: the last "@" of the authority.
    size_t slash = s.find('/');
    size_t at = s.rfind('@', slash == std::string::npos ? std::string::npos : slash);
    if (at != std::string::npos && (slash == std::string::npos || at < slash))
        s.erase(0, at + 1);

    TSiteParts parts;
    std::string rest;
    bool bracketed = !s.empty() && s[0] == '[';
    if (bracketed) {
        size_t close = s.find(']');
        if (close == std::string::npos)
            throw Exception("Invalid host: " + site, "EConvertError");
        parts.Host = s.substr(1, close - 1);
        rest = s.substr(close + 1);
    } else {
        rest = s;
    }
    if (size_t cut = rest.find_first_of("#?"); cut != std::string::npos)
        rest.erase(cut);

    slash = rest.find('/');
    size_t colon = rest.find(':');
    if (colon != std::string::npos && (slash == std::string::npos || colon < slash)) {
        if (!bracketed)
            parts.Host = rest.substr(0, colon);
        size_t portLen = slash == std::string::npos ? std::string::npos : slash - colon - 1;
        std::string portText = rest.substr(colon + 1, portLen);
        uint64_t port = 0;
        const char* b = portText.data();
        const char* e = b + portText.size();
        auto res = std::from_chars(b, e, port);
        if (portText.empty() || res.ec != std::errc() || res.ptr != e)
            throw Exception("'" + portText + "' is not a valid integer value", "EConvertError");
        if (port > 65535)
            throw Exception("'" + portText + "' is not a valid port number", "EConvertError");
        parts.Port = static_cast<uint32_t>(port);
    } else if (!bracketed) {
        parts.Host = rest.substr(0, slash);
    }
    return parts;
}

std::vector<std::string> SiteTrustCandidates(const std::string& site)
{
    if (ValidateBluetoothAddressFormat(site))
        return {AsciiLower(site)};
    TSiteParts parts = SplitSite(site);
    std::string host = AsciiLower(parts.Host);
    std::string hostport = parts.Port != 0 ? host + ":" + std::to_string(parts.Port) : host;
    if (hostport.empty()) {
        std::string whole = AsciiLower(site);
        return whole.empty() ? std::vector<std::string>{} : std::vector<std::string>{whole};
    }
    // A host written with a wildcard is no real site: it must not meet the
    // wildcard entries as if it were one of them.
    if (host.find('*') != std::string::npos)
        return {};
    std::vector<std::string> out{hostport, host + ":*"};
    AddWildcards(out, hostport, "");
    AddWildcards(out, host, ":*");
    return out;
}

TSiteTrust CheckSiteTrust(const std::string& site)
{
    try {
        NormalizeAllowBlockLists();
        auto candidates = SiteTrustCandidates(site);
        if (candidates.empty())
            return stNotListed;
        return Lookup(candidates);
    } catch (...) {
        return stNotListed;
    }
}

TSiteTrust CheckLocalResourceTrust(const std::string& resource)
{
    try {
        if (resource.empty() || resource == "*")
            return stNotListed;
        NormalizeAllowBlockLists();
        return Lookup({AsciiLower(resource)});
    } catch (...) {
        return stNotListed;
    }
}

void SitesManagerAdd(const std::string& site, bool allow)
{
    // A line break would store several entries in place of the one given.
    if (site.find_first_of("\r\n") != std::string::npos)
        throw Exception("Invalid site: line breaks are not allowed");
    std::string folder = AgentDirectory();
    MakePrivateFolders(folder.substr(0, folder.size() - 1));
    std::string path = folder + (allow ? "allow_list" : "block_list");
    CreateEmptyFile(path);
    // The file is replaced rather than written in place, so a list the user
    // made read-only would otherwise be overwritten anyway.
    if (::access(path.c_str(), W_OK) != 0)
        throw Exception("Cannot write " + path + ": " + ErrnoMessage(errno));
    std::string content;
    for (const auto& line : SplitLines(ReadWholeFile(path)))
        content += line + "\n";
    content += site + "\n";
    WriteFileAtomically(path, content);
}

void NormalizeAllowBlockLists()
{
    std::string folder = AgentDirectory();
    auto step = [](auto&& fn) {
        try {
            fn();
        } catch (...) {
            // Reports nothing: the files stay as they were.
        }
    };
    step([&] { MakePrivateFolders(folder.substr(0, folder.size() - 1)); });
    step([&] { MigrateList(folder, "white_list", "allow_list"); });
    step([&] { MigrateList(folder, "black_list", "block_list"); });
    step([&] { CreateEmptyFile(folder + "allow_list"); });
    step([&] { CreateEmptyFile(folder + "block_list"); });
}

} // namespace orvn
