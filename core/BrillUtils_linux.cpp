// The Linux bodies of BrillUtils: files and folders through POSIX calls, the
// user from the password database (pkexec's invoking user when elevated),
// the network from getifaddrs and the machine id from /etc/machine-id.
#include "core/BrillUtils.h"

#include "core/BrillUtilsPlatform.h"
#include "core/LocalTime.h"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <thread>

#include <arpa/inet.h>
#include <dirent.h>
#include <execinfo.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace orvn {

const char kPathDelimiter = '/';
const char* const kLineEnd = "\n";
const char* const kSystemName = "Linux";

bool IsPathDelimiter(char c) { return c == '/'; }

namespace detail {

const bool kBluetoothAddressAnyCase = true;

// Follows links and is true for folders too. Any failure of stat counts as absent, so a dangling
// link or a path that may not be searched gives false.
bool FileExists(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

void CreateEmptyFile(const std::string& path)
{
    // O_EXCL lets the call either create the file or report that the name is taken, with no gap
    // between a check and the creation. An existing file is left with its content.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == EEXIST)
            return;
        throw Exception("Cannot create " + path + ": " + ErrnoMessage(errno));
    }
    ::close(fd);
}

// Tests permission without opening or changing anything; a path that does not exist raises as
// well.
void CheckWritable(const std::string& path)
{
    if (::access(path.c_str(), W_OK) != 0)
        throw Exception("Cannot write " + path + ": " + ErrnoMessage(errno));
}

void RandomBytes(unsigned char* out, size_t count)
{
    size_t got = 0;
    while (got < count) {
        // A call may deliver fewer bytes than asked, so the loop goes on from where the last one
        // ended. An interruption by a signal is no failure.
        ssize_t n = ::getrandom(out + got, count - got, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw Exception("Cannot create a GUID: " + ErrnoMessage(errno));
        }
        got += static_cast<size_t>(n);
    }
}

long LocalUtcOffsetSeconds(const TDateTime& dt)
{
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
    const time_t t = ::mktime(&local);
    std::tm back{};
    return t == static_cast<time_t>(-1) ? 0 : LocalTimeOf(t, back);
}

} // namespace detail

namespace {

// Application key of the device id: the id is derived from the machine id the
// way per-application machine ids are, so the raw machine id never leaves.
constexpr unsigned char kMachineIdAppKey[] = {0x6f, 0x72, 0x76, 0x6e, 0x2e, 0x64, 0x65, 0x76,
                                              0x69, 0x63, 0x65, 0x2d, 0x69, 0x64, 0x2e, 0x31,
                                              0x9c, 0x41, 0xe3, 0x57, 0x0b, 0xd8, 0x26, 0xa4,
                                              0x73, 0x5f, 0xc2, 0x18, 0x8e, 0x30, 0xb9, 0x6d};

// PKEXEC_UID when running elevated through pkexec.
bool PkexecUid(uid_t& uid)
{
    // Without root's effective id the variable is ignored, whatever it holds.
    if (::geteuid() != 0)
        return false;
    const char* v = std::getenv("PKEXEC_UID");
    if (!v || !*v)
        return false;
    unsigned long value = 0;
    const char* end = v + std::strlen(v);
    auto res = std::from_chars(v, end, value);
    // The whole text must be a number: "1000" passes, "1000x" does not. UINT_MAX is refused
    // because as a uid_t it is -1, which the ownership calls read as "leave unchanged".
    if (res.ec != std::errc() || res.ptr != end || value > UINT_MAX - 1)
        return false;
    uid = static_cast<uid_t>(value);
    return true;
}

// Either of name and home may be null when the caller does not want it. False means no entry or a
// failed lookup.
bool LookupUid(uid_t uid, std::string* name, std::string* home)
{
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    struct passwd pw;
    struct passwd* result = nullptr;
    // ERANGE means the entry did not fit, so the buffer is doubled until it does or reaches 1 MiB.
    while (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &result) == ERANGE && buf.size() < (1u << 20))
        buf.resize(buf.size() * 2);
    if (!result)
        return false;
    // The fields of pw point into buf, so they are copied before it is freed.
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
    // uid and gid are left as they were when the user is not found.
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
    // Bounds the recursion and the descriptors it holds, two for each level that is open.
    if (depth > 64)
        return;
    // fdopendir takes over its descriptor and closedir closes it. The walk runs on a duplicate so
    // that dir stays open for openat and for the caller, who closes it.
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
        // Fails for files and links, which then take the other branch; there a link itself changes
        // hands, not its target.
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

} // namespace

// Creates each missing level in turn: "/a/b/c" makes "/a", "/a/b" and "/a/b/c". Levels that
// already exist keep their mode; new ones are open to their owner only.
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
    // EEXIST is also what mkdir reports when a plain file has the name, so the end result is
    // checked. An empty folder name raises here too.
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
        // Reads until the end instead of asking for the size first, so files that report size 0,
        // as those under /proc do, are read whole.
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // Kept because close may change errno.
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

namespace {
TDateTime FromTm(const std::tm& tm, long nanoseconds)
{
    // std::tm counts years from 1900 and months from 0. Nanoseconds are cut, not rounded:
    // 987654321 becomes 987 ms.
    return TDateTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min,         tm.tm_sec,     static_cast<int>(nanoseconds / 1000000)};
}
} // namespace

TDateTime NowLocal()
{
    struct timespec ts;
    ::clock_gettime(CLOCK_REALTIME, &ts);
    std::tm tm{};
    LocalTimeOf(ts.tv_sec, tm);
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
            // Name and kind must both fit: a folder with a temporary file's name stays, as does a
            // file with a temporary folder's name.
            const bool file = S_ISREG(st.st_mode) && (detail::IsTempName(name, "tmp") || detail::IsSpoolName(name));
            const bool dir = S_ISDIR(st.st_mode) && (detail::IsTempName(name, "pfg") || detail::IsConversionName(name));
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
    // Returns one block holding the array and its strings, so a single free is enough. It may be
    // null, and then the bare addresses are printed.
    char** names = ::backtrace_symbols(frames, count);
    // Frame 0 is this function itself.
    for (int i = 1; i < count; ++i) {
        out += "\n";
        if (names && names[i]) {
            out += names[i];
        } else {
            // Room for "0x", two digits for each byte of a pointer and one spare: 19 characters
            // with 8-byte pointers.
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

// Tries the user who invoked pkexec, then HOME, then the password database entry of the effective
// user; the result is empty when none of them answers.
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

std::string ResourcesDirectory()
{
    std::vector<char> buf(PATH_MAX);
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    // readlink writes no terminating null, so the length it returns marks the end.
    std::filesystem::path exe = n > 0 ? std::string(buf.data(), static_cast<size_t>(n)) : std::string();
    std::string dir = exe.parent_path().string();
    // From "/usr/bin/app" this gives "/usr/share/orvn/": the "bin/.." pair is removed as text,
    // without looking at the disk.
    std::string result = std::filesystem::path(dir + "/../share/orvn/").lexically_normal().string();
    if (result.empty() || result.back() != '/')
        result += '/';
    return result;
}

bool IsRoot() { return ::geteuid() == 0; }

std::string GetUserName()
{
    uid_t uid;
    std::string name;
    // Under pkexec a failed lookup gives an empty name and does not fall back to root's. USER is
    // read only when the effective user has no password database entry.
    if (PkexecUid(uid))
        return LookupUid(uid, &name, nullptr) ? name : std::string();
    if (LookupUid(::geteuid(), &name, nullptr))
        return name;
    const char* u = std::getenv("USER");
    return u ? u : "";
}

void ChangeOwnership(const std::string& path, const std::string& user, bool recursive)
{
    // Does nothing, without an error, unless running as root; an unknown user is passed over just
    // as quietly.
    if (!IsRoot() || path.empty() || user.empty())
        return;
    uid_t uid;
    gid_t gid;
    if (!LookupUser(user, uid, gid))
        return;
    // The open fails for a plain file or a link, and then only that entry changes hands, just as
    // without recursive. For a link that is the link itself.
    const int top = recursive ? ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC) : -1;
    if (top < 0) {
        (void)::lchown(path.c_str(), uid, gid);
        return;
    }
    ChangeOwnershipOf(top, user);
    ::close(top);
}

// Works on a folder the caller has open and leaves it open. The folder itself changes hands last,
// after everything below it.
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
    // A name too long for the buffer may be cut without a terminating null.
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
        // Interfaces without an address have a null pointer here. Only IPv4 is listed, and an
        // interface with several addresses appears once for each.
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
    // Port 0 asks the system for any free port, so there is nothing to wait for.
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
        // Saved before close can change it.
        int err = errno;
        ::close(fd);
        // Only a port in use can become free by waiting; any other error ends the wait. The caller
        // is not told which case it was.
        if (rc == 0 || err != EADDRINUSE)
            return;
        // No pause after the last attempt: nine pauses of 100 ms make 900 ms.
        if (attempt < 9)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// Gives the same id for the same file content and the fixed text in none when the file cannot be
// read, is empty or cannot be hashed. Changing kMachineIdAppKey would change the id of every
// device.
std::string MachineIDFromFile(const std::string& path)
{
    static const std::string none = "DEVICE_ID_NOT_AVAILABLE";
    std::string id;
    try {
        id = detail::TrimControl(ReadWholeFile(path));
    } catch (const std::exception&) {
        return none;
    }
    if (id.empty())
        return none;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // HMAC-SHA-256 yields 32 bytes; another length is treated as a failure.
    if (!HMAC(EVP_sha256(), kMachineIdAppKey, sizeof kMachineIdAppKey,
              reinterpret_cast<const unsigned char*>(id.data()), id.size(), digest, &len) ||
        len != 32)
        return none;
    return detail::ToHexUpper(digest, len);
}

std::string GetMachineID() { return MachineIDFromFile("/etc/machine-id"); }

} // namespace orvn
