// The Linux bodies: time zones from TZ, POSIX modes, the password database,
// ownership, sockets and /etc/machine-id.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include "Version.h"
#include "core/BrillUtils.h"
#include "tests/support/TcpPeer.h"
#include "tests/support/TestEnv.h"

using namespace orvn;
using orvn::test::IsUpperHex;
using orvn::test::ReadFile;
using orvn::test::TempDir;
using orvn::test::TempHome;
using orvn::test::WriteFile;

namespace {

// Sets TZ for one test and puts the old value back.
class ScopedTZ {
public:
    explicit ScopedTZ(const char* tz)
    {
        // The old value is copied before setenv, which may invalidate the pointer getenv returned.
        if (const char* old = std::getenv("TZ")) {
            had_ = true;
            old_ = old;
        }
        setenv("TZ", tz, 1);
        // The C library keeps the zone it has parsed, and localtime_r need not look at TZ again,
        // so a change counts for sure only after tzset.
        tzset();
    }
    ~ScopedTZ()
    {
        // Unset and empty are kept apart: an empty TZ means UTC, while without TZ the system's own
        // zone applies.
        if (had_)
            setenv("TZ", old_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    bool had_ = false;
    std::string old_;
};

// Does for any variable what ScopedTZ does for TZ, without the tzset. Scopes of the same variable
// can be nested, since the inner one puts back the value the outer one set.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name)
    {
        if (const char* old = std::getenv(name)) {
            had_ = true;
            old_ = old;
        }
        setenv(name, value, 1);
    }
    ~ScopedEnv()
    {
        if (had_)
            setenv(name_.c_str(), old_.c_str(), 1);
        else
            unsetenv(name_.c_str());
    }

private:
    std::string name_;
    bool had_ = false;
    std::string old_;
};

} // namespace

TEST(BrillUtils, DateToISO8601)
{
    const TDateTime winter{2024, 1, 31, 13, 45, 0, 123};
    const TDateTime summer{2024, 7, 1, 8, 5, 9, 7};
    struct Case {
        const char* tz;
        TDateTime dt;
        bool utc;
        const char* expected;
    };
    // POSIX zone texts count hours west of Greenwich, so the sign turns round: XYZ-2 is +02:00 and
    // NST3:30 is -03:30. The utc flag converts nothing, it only chooses the suffix: 13:45 stays
    // 13:45 in the first two rows. A local offset of zero is also written as Z, and the year 987
    // is padded to four digits.
    const Case cases[] = {
        {"XYZ-2", winter, true, "2024-01-31T13:45:00.123Z"},
        {"XYZ-2", winter, false, "2024-01-31T13:45:00.123+02:00"},
        {"UTC0", winter, false, "2024-01-31T13:45:00.123Z"},
        {"IST-5:30", winter, false, "2024-01-31T13:45:00.123+05:30"},
        {"NPT-5:45", summer, false, "2024-07-01T08:05:09.007+05:45"},
        // Behind UTC, and the daylight-saving offset of the date itself.
        {"EST5EDT,M3.2.0,M11.1.0", winter, false, "2024-01-31T13:45:00.123-05:00"},
        {"EST5EDT,M3.2.0,M11.1.0", summer, false, "2024-07-01T08:05:09.007-04:00"},
        {"NST3:30", summer, false, "2024-07-01T08:05:09.007-03:30"},
        {"XYZ-2", TDateTime{987, 3, 4, 0, 0, 0, 0}, true, "0987-03-04T00:00:00.000Z"},
    };
    for (const auto& c : cases) {
        ScopedTZ tz(c.tz);
        EXPECT_EQ(DateToISO8601(c.dt, c.utc), c.expected) << c.tz;
    }
}

TEST(BrillUtils, NowLocalAndUTCDifferByTheZoneOffset)
{
    ScopedTZ tz("XYZ-3");
    TDateTime utc = NowUTC();
    TDateTime local = NowLocal();
    // Another day means that local time is past midnight already: 22:30 UTC is 01:30 in this zone,
    // and 24 + 1 - 22 = 3. Comparing the days for inequality only keeps this right at the end of a
    // month. If the hour turns between the calls, 22:59 and then 02:00 give 4.
    int diff = ((local.Day != utc.Day) ? 24 : 0) + local.Hour - utc.Hour;
    // Only a change of the hour between the two calls can make it differ.
    EXPECT_TRUE(diff == 3 || diff == 4) << diff;
    EXPECT_GE(local.Millisecond, 0);
    EXPECT_LT(local.Millisecond, 1000);
}

TEST(BrillUtils, ReadLinesCreatesTheFileAndSplitsEveryLineEnd)
{
    TempDir dir;
    std::string path = (dir.Path() / "san").string();
    // Reading a missing file gives no lines but creates it, with access for its owner only.
    EXPECT_TRUE(ReadLines(path).empty());
    ASSERT_TRUE(std::filesystem::exists(path));
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // CR LF is one line end, and so is a lone CR or LF. An end closes its line and opens no
    // further one, so "\n" is one empty line and "a\n" has no empty line after it. Spaces are
    // kept.
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        {"a\nb\n", {"a", "b"}},
        {"a\r\nb\r\n", {"a", "b"}},
        {"a\rb", {"a", "b"}},
        {"a\n\nb", {"a", "", "b"}},
        {"a\r\n\r\nb\r", {"a", "", "b"}},
        {" a \n", {" a "}},
        {"\n", {""}},
    };
    for (const auto& [content, lines] : cases) {
        WriteFile(path, content);
        EXPECT_EQ(ReadLines(path), lines);
    }
    // Only the file is created, not its parent folder.
    EXPECT_THROW(ReadLines((dir.Path() / "missing" / "san").string()), Exception);
}

TEST(BrillUtils, DumpExceptionCallStack)
{
    Exception e("boom", "EConvertError");
    std::string dump = DumpExceptionCallStack(&e);
    const std::string head = "Stacktrace:\n\nException class: EConvertError\nMessage: boom\n\n";
    EXPECT_EQ(dump.substr(0, head.size()), head);
    // The frames differ from build to build, so the test only asks that something follows the
    // head.
    EXPECT_GT(dump.size(), head.size());

    std::string bare = DumpExceptionCallStack(nullptr);
    EXPECT_EQ(bare.substr(0, 14), "Stacktrace:\n\n\n");
    EXPECT_EQ(bare.find("Exception class"), std::string::npos);

    // An exception from outside the Exception class is reported under the name "Exception", not
    // under its C++ type.
    std::runtime_error std("plain");
    EXPECT_NE(DumpExceptionCallStack(&std).find("Exception class: Exception\nMessage: plain\n"), std::string::npos);
}

TEST(BrillUtils, VersionAndAppInfo)
{
    EXPECT_EQ(GetVersionInfo(), ORVN_VERSION_TEXT);
    EXPECT_TRUE(std::regex_match(GetVersionInfo(), std::regex("[0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+")));
    std::string v = GetVersionInfo();
    EXPECT_EQ(GetMajorVersion(), v.substr(0, v.find('.', v.find('.') + 1)));
    EXPECT_EQ(JSONToText(GetAppInfo()),
              std::string(R"({"version":")") + v + R"(","os":"Linux","arch":")" + ORVN_ARCH + "\"}");
}

TEST(BrillUtils, FoldersAndProductKind)
{
    TempHome home;
    EXPECT_EQ(HomeDirectory(), home.Path().string());
    EXPECT_EQ(LocalAppDataDirectory(), home.Path().string());
    EXPECT_EQ(GetBaseDir(), "/.brillane/orvn/");
    EXPECT_EQ(AgentDirectory(), home.AgentDir().string() + "/");
    {
        // A HOME that ends with a slash must not lead to a double slash, as GetBaseDir begins with
        // one.
        ScopedEnv slash("HOME", (home.Path().string() + "/").c_str());
        EXPECT_EQ(AgentDirectory(), home.AgentDir().string() + "/");
    }
    EXPECT_TRUE(IsORVN());
    EXPECT_FALSE(IsTessaline());

    std::string res = ResourcesDirectory();
    EXPECT_EQ(res.back(), '/');
    EXPECT_EQ(res.find("/.."), std::string::npos) << res;
    char exe[4096];
    // readlink writes no terminating zero, so the path below is built from the returned length.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    std::filesystem::path exeDir = std::filesystem::path(std::string(exe, n)).parent_path();
    // For a program in /opt/x/bin the resources are in /opt/x/share/orvn/, with the ".." already
    // resolved.
    EXPECT_EQ(res, (exeDir.parent_path() / "share" / "orvn").string() + "/");
}

TEST(BrillUtils, UserAndSystemFacts)
{
    EXPECT_EQ(IsRoot(), geteuid() == 0);
    // A user id can lack an entry in the password database, for example in a container; the name
    // is then not checked.
    struct passwd* pw = getpwuid(geteuid());
    if (pw) {
        EXPECT_EQ(GetUserName(), pw->pw_name);
    }
    // The zeroed buffer and the size less one keep the name terminated even if gethostname cuts
    // it.
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    EXPECT_EQ(GetTheComputerName(), host);
    for (const auto& ip : GetLocalIPs()) {
        EXPECT_NE(ip, "127.0.0.1");
        EXPECT_TRUE(IsIP(ip)) << ip;
    }
}

TEST(BrillUtils, ElevatedRunActsForTheInvokingUser)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root: the invoking user only counts under pkexec";
    struct passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr) << "the test needs the user nobody";
    // getpwnam returns static storage that a later lookup may overwrite, so both texts are copied
    // before the functions under test run.
    std::string name = nobody->pw_name, dir = nobody->pw_dir;
    ScopedEnv uid("PKEXEC_UID", std::to_string(nobody->pw_uid).c_str());
    // HOME names root's folder here, so the expected folder can only come from the password entry
    // of PKEXEC_UID.
    ScopedEnv home("HOME", "/root");
    EXPECT_EQ(GetUserName(), name);
    EXPECT_EQ(HomeDirectory(), dir);
    // A home of "/" is dropped before the base folder is added, which gives "/.brillane/orvn/" and
    // not two slashes at the start.
    EXPECT_EQ(AgentDirectory(), (dir == "/" ? std::string() : dir) + "/.brillane/orvn/");
    {
        // An id that is not wholly a number does not count, and HOME decides again.
        ScopedEnv bad("PKEXEC_UID", "12x");
        EXPECT_EQ(HomeDirectory(), "/root");
    }
}

TEST(BrillUtils, ChangeOwnershipNeverFollowsLinks)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root: ownership only changes hands as root";
    struct passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr) << "the test needs the user nobody";
    TempDir dir;
    auto tree = dir.Path() / "tree";
    WriteFile(tree / "sub" / "file", "x");
    WriteFile(dir.Path() / "outside", "y");
    std::filesystem::create_symlink(dir.Path() / "outside", tree / "link");

    // Without the recursive flag only the named folder changes hands; the file below stays with
    // root, who created it.
    ChangeOwnership(tree.string(), "nobody", false);
    struct stat st;
    ASSERT_EQ(stat((tree / "sub" / "file").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    ASSERT_EQ(stat(tree.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, nobody->pw_uid);

    ChangeOwnership(tree.string(), "nobody", true);
    ASSERT_EQ(stat((tree / "sub" / "file").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, nobody->pw_uid);
    EXPECT_EQ(st.st_gid, nobody->pw_gid);
    // lstat looks at the link itself, where stat would report the file outside the tree.
    ASSERT_EQ(lstat((tree / "link").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, nobody->pw_uid);
    ASSERT_EQ(stat((dir.Path() / "outside").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u) << "the link's target changed hands";

    // An unknown user is ignored without an exception, and the owner set by the call before stays.
    ChangeOwnership(tree.string(), "no-such-user-orvn", true);
    ASSERT_EQ(stat(tree.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, nobody->pw_uid);
}

TEST(BrillUtils, WaitToPortAvailableIsBounded)
{
    // The optional lets the test close the listener halfway, by reset, and go on with the same
    // port number.
    std::optional<orvn::test::TcpPeer> listener(std::in_place, 1);
    const uint16_t port = listener->Port();

    // A port that stays busy: the wait gives up instead of blocking the listener.
    auto start = std::chrono::steady_clock::now();
    WaitToPortAvailable(port);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    listener.reset();
    WaitToPortAvailable(port);
    // Port 0 names no real port; the call only has to return.
    WaitToPortAvailable(0);
}

TEST(BrillUtils, MachineIdIsAKeyedHashOfTheTrimmedId)
{
    TempDir dir;
    auto file = dir.Path() / "machine-id";
    WriteFile(file, "0123456789abcdef0123456789abcdef\n");
    std::string id = MachineIDFromFile(file.string());
    EXPECT_EQ(id.size(), 64u);
    EXPECT_TRUE(IsUpperHex(id)) << id;
    EXPECT_EQ(id.find("0123456789ABCDEF0123456789ABCDEF"), std::string::npos) << "raw id exposed";
    // A plain SHA-256 of the id would let anyone match it against the raw id.
    const std::string raw = "0123456789abcdef0123456789abcdef";
    unsigned char digest[32];
    unsigned int dlen = 0;
    ASSERT_EQ(EVP_Digest(raw.data(), raw.size(), digest, &dlen, EVP_sha256(), nullptr), 1);
    std::string plain;
    for (unsigned i = 0; i < dlen; ++i) {
        static const char hex[] = "0123456789ABCDEF";
        // The high half of the byte comes first, so 0xA7 becomes "A7", the same upper-case form as
        // the id it is compared with.
        plain += hex[digest[i] >> 4];
        plain += hex[digest[i] & 15];
    }
    EXPECT_NE(id, plain);

    // The line end is not part of the id: the file without it gives the same hash.
    WriteFile(file, "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(MachineIDFromFile(file.string()), id);
    WriteFile(file, "fedcba9876543210fedcba9876543210\n");
    EXPECT_NE(MachineIDFromFile(file.string()), id);

    // A file with nothing left after trimming is treated like a missing one and gives the fixed
    // text, not the hash of an empty string.
    for (const char* content : {"", " \n\t\n"}) {
        WriteFile(file, content);
        EXPECT_EQ(MachineIDFromFile(file.string()), "DEVICE_ID_NOT_AVAILABLE");
    }
    EXPECT_EQ(MachineIDFromFile((dir.Path() / "none").string()), "DEVICE_ID_NOT_AVAILABLE");

    // The machine running the test may have no usable id, so both outcomes are accepted.
    std::string real = GetMachineID();
    EXPECT_TRUE(real == "DEVICE_ID_NOT_AVAILABLE" || (real.size() == 64 && IsUpperHex(real))) << real;
}

TEST(BrillUtils, BluetoothAddressIgnoresCase)
{
    EXPECT_TRUE(ValidateBluetoothAddressFormat("00:1a:7d:da:71:13"));
    // The address is found inside a longer text, so the words before it and the full stop after it
    // do no harm.
    EXPECT_TRUE(ValidateBluetoothAddressFormat("at 0a:Bc:7D:dA:71:13."));
}
