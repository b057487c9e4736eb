// The Windows bodies of the shared utilities: folders from the environment,
// UTF-8 paths through the W functions, the atomic replace, the user, the
// elevation check, the network and the machine id.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <filesystem>
#include <optional>
#include <regex>
#include <thread>

#include <shlobj.h>

#include "Version.h"
#include "core/AtomicFile.h"
#include "core/BrillFileStream.h"
#include "core/BrillUtils.h"
#include "core/KnownFolders_win.h"
#include "core/NetUtils.h"
#include "core/SESHA256.h"
#include "core/UIUtils.h"
#include "core/WinText.h"
#include "tests/support/TcpPeer.h"
#include "tests/support/TestEnv.h"

using namespace orvn;
using orvn::test::IsUpperHex;
using orvn::test::ReadFile;
using orvn::test::TempDir;
using orvn::test::TempHome;
using orvn::test::WriteFile;

namespace {

// Greek, CJK and an emoji: none of them is in any ANSI code page together.
const std::string kNonAnsi = "\xCE\xB1\xCE\xB2\xCE\xB3-\xE6\x97\xA5\xE6\x9C\xAC-\xF0\x9F\x96\xA8";

std::string Env(const wchar_t* name)
{
    wchar_t buf[4096];
    const DWORD n = ::GetEnvironmentVariableW(name, buf, 4096);
    return n > 0 && n < 4096 ? WideToUtf8(std::wstring_view(buf, n)) : std::string();
}

} // namespace

TEST(BrillUtilsWin, FoldersComeFromTheUsersEnvironment)
{
    TempHome home;
    const std::string dir = PathUtf8(home.Path());
    EXPECT_EQ(LocalAppDataDirectory(), dir);
    EXPECT_EQ(HomeDirectory(), dir);
    EXPECT_EQ(GetBaseDir(), "\\.brillane\\orvn\\");
    EXPECT_EQ(AgentDirectory(), dir + "\\.brillane\\orvn\\");
    EXPECT_EQ(Utf8Path(AgentDirectory()), home.AgentDir() / "");
    EXPECT_FALSE(ProgramDataDirectory().empty());
    EXPECT_EQ(ProgramDataDirectory(), Env(L"PROGRAMDATA"));

    // The agent folder is made with its parents and the lists work in it.
    NormalizeAllowBlockLists();
    EXPECT_TRUE(std::filesystem::exists(home.AgentDir() / "allow_list"));
    SitesManagerAdd("example.com", true);
    SitesManagerAdd("*.example.org:*", true);
    EXPECT_EQ(CheckSiteTrust("https://example.com"), stAllowed);
    EXPECT_EQ(CheckSiteTrust("https://www.example.org:8443/x"), stAllowed);
    // Lines written on Windows end with CR LF.
    EXPECT_EQ(ReadFile(home.AgentDir() / "allow_list"), "example.com\r\n*.example.org:*\r\n");

    std::string res = ResourcesDirectory();
    ASSERT_FALSE(res.empty());
    EXPECT_EQ(res.back(), '\\');
    EXPECT_EQ(res.find("\\.."), std::string::npos) << res;
    wchar_t exe[MAX_PATH];
    ASSERT_GT(::GetModuleFileNameW(nullptr, exe, MAX_PATH), 0u);
    EXPECT_EQ(Utf8Path(res), (std::filesystem::path(exe).parent_path().parent_path() / "share" / "orvn" / ""));
}

TEST(BrillUtilsWin, AFolderWithNonAnsiCharactersHoldsTheAgentFiles)
{
    TempHome home;
    const std::string folder = PathUtf8(home.Path()) + "\\" + kNonAnsi + "\\sub/deeper";
    MakePrivateFolders(folder);
    EXPECT_TRUE(std::filesystem::is_directory(Utf8Path(folder)));
    MakePrivateFolders(folder + "\\"); // already there: nothing to do

    const std::string file = folder + "\\" + kNonAnsi + ".txt";
    EXPECT_EQ(ReadLines(file), std::vector<std::string>{});
    ASSERT_TRUE(std::filesystem::exists(Utf8Path(file)));
    WriteFileAtomically(file, "one\r\ntwo\n" + kNonAnsi);
    EXPECT_EQ(ReadWholeFile(file), "one\r\ntwo\n" + kNonAnsi);
    EXPECT_EQ(ReadLines(file), (std::vector<std::string>{"one", "two", kNonAnsi}));
    // The same name seen by the system: the text was not turned into '?'.
    EXPECT_EQ(PathUtf8(Utf8Path(file).filename()), kNonAnsi + ".txt");
    bool listed = false;
    for (const auto& e : std::filesystem::directory_iterator(Utf8Path(folder)))
        listed = listed || e.path().filename().wstring() == Utf8ToWide(kNonAnsi + ".txt");
    EXPECT_TRUE(listed);

    EXPECT_THROW(ReadWholeFile(folder + "\\missing"), Exception);
    EXPECT_THROW(ReadLines(folder + "\\no\\such\\file"), Exception);
    // A file in the way is not a folder.
    EXPECT_THROW(MakePrivateFolders(file), Exception);
    EXPECT_THROW(MakePrivateFolders(file + "\\below"), Exception);
}

TEST(BrillUtilsWin, AtomicWriteReplacesTheFileAndLeavesNoTemporary)
{
    TempDir dir;
    const std::string path = dir.Str() + "\\orvn.config";
    WriteFile(dir.Path() / "orvn.config", std::string(100000, 'o'));
    WriteFileAtomically(path, "new");
    EXPECT_EQ(ReadFile(dir.Path() / "orvn.config"), "new");
    WriteFileAtomically(path, "newer");
    EXPECT_EQ(ReadFile(dir.Path() / "orvn.config"), "newer");
    int files = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.Path()))
        files += e.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, 1) << "a temporary file was left behind";

    // A read-only file is not replaced behind the user's back.
    ASSERT_TRUE(::SetFileAttributesW((dir.Path() / "orvn.config").c_str(), FILE_ATTRIBUTE_READONLY));
    EXPECT_THROW(WriteFileAtomically(path, "lost"), Exception);
    EXPECT_EQ(ReadFile(dir.Path() / "orvn.config"), "newer");
    ::SetFileAttributesW((dir.Path() / "orvn.config").c_str(), FILE_ATTRIBUTE_NORMAL);
    EXPECT_THROW(WriteFileAtomically(dir.Str() + "\\missing\\file", "x"), Exception);
}

TEST(BrillUtilsWin, AReaderOfTheAgentDoesNotStopTheReplace)
{
    if (::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version"))
        GTEST_SKIP() << "Wine refuses to rename over a file that is open, even when shared for deleting";
    TempDir dir;
    const std::string path = dir.Str() + "\\orvn.config";
    WriteFileAtomically(path, "old");
    // The agent's own readers share deleting: one holding the old file open
    // does not stop the replace, and goes on reading the old content.
    std::unique_ptr<THandleStream> reader = THandleStream::OpenRead(path);
    WriteFileAtomically(path, "new");
    char c = 0;
    EXPECT_EQ(reader->Read(&c, 1), 1);
    EXPECT_EQ(c, 'o');
    EXPECT_EQ(ReadWholeFile(path), "new");
}

TEST(BrillUtilsWin, ASitesListTheUserMadeReadOnlyIsRefused)
{
    TempHome home;
    NormalizeAllowBlockLists();
    const auto list = home.AgentDir() / "block_list";
    ASSERT_TRUE(::SetFileAttributesW(list.c_str(), FILE_ATTRIBUTE_READONLY));
    EXPECT_THROW(SitesManagerAdd("https://example.org", false), Exception);
    ::SetFileAttributesW(list.c_str(), FILE_ATTRIBUTE_NORMAL);
    EXPECT_EQ(ReadFile(list), "");
}

TEST(BrillUtilsWin, TemporaryLeftoversOfEarlierRunsAreRemovedByExactName)
{
    TempHome home; // TEMP points into the test's folder
    const auto temp = home.Path();
    const std::string tmpName = GenerateTempFileName("");
    const std::string jobFolder = GenerateTempFileName("pfg");
    WriteFile(temp / tmpName, "x");
    WriteFile(temp / jobFolder / "file.pdf", "x");
    WriteFile(temp / "0F8FAD5B-D9CB-469F-A165-70867728950E.raw", "x");
    WriteFile(temp / "orvnconv.a1B2c3" / "out.pdf", "x");
    WriteFile(temp / "tmp0123", "x");                            // not a full name
    WriteFile(temp / ("tmp" + std::string(32, 'a')), "x");        // lower case: not ours
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(RemoveTempLeftovers(), 4);
    EXPECT_FALSE(std::filesystem::exists(temp / tmpName));
    EXPECT_FALSE(std::filesystem::exists(temp / jobFolder));
    EXPECT_TRUE(std::filesystem::exists(temp / "tmp0123"));
    EXPECT_TRUE(std::filesystem::exists(temp / ("tmp" + std::string(32, 'a'))));
}

TEST(BrillUtilsWin, UserComputerAndElevation)
{
    wchar_t name[257];
    DWORD size = 257;
    ASSERT_TRUE(::GetUserNameW(name, &size));
    EXPECT_EQ(GetUserName(), WideToUtf8(name));
    EXPECT_FALSE(GetUserName().empty());
    EXPECT_FALSE(GetTheComputerName().empty());
    EXPECT_LE(GetTheComputerName().size(), 255u);
    // The shell's own answer to "is this an elevated administrator".
    EXPECT_EQ(IsRoot(), ::IsUserAnAdmin() != FALSE);
    // Nothing to hand over on Windows; it must not fail.
    ChangeOwnership(".", GetUserName(), true);
}

TEST(BrillUtilsWin, AppInfoSaysWindows)
{
    const std::string v = GetVersionInfo();
    EXPECT_EQ(JSONToText(GetAppInfo()),
              std::string(R"({"version":")") + v + R"(","os":"Windows","arch":")" + ORVN_ARCH + "\"}");
}

TEST(BrillUtilsWin, BluetoothAddressIsUpperCaseOnly)
{
    EXPECT_TRUE(ValidateBluetoothAddressFormat("00:1A:7D:DA:71:13"));
    EXPECT_FALSE(ValidateBluetoothAddressFormat("00:1a:7d:da:71:13"));
    // So a lower-case address is no Bluetooth address: its split fails and
    // the entry that would match it does not.
    TempHome home;
    WriteFile(home.AgentDir() / "allow_list", "aa:bb:cc:dd:ee:ff\n");
    WriteFile(home.AgentDir() / "block_list", "");
    EXPECT_EQ(CheckSiteTrust("AA:BB:CC:DD:EE:FF"), stAllowed);
    EXPECT_EQ(CheckSiteTrust("aa:bb:cc:dd:ee:ff"), stNotListed);
}

TEST(BrillUtilsWin, LocalTimeCarriesTheZonesOffset)
{
    const TDateTime winter{2024, 1, 31, 13, 45, 0, 123};
    EXPECT_EQ(DateToISO8601(winter, true), "2024-01-31T13:45:00.123Z");
    // January is standard time in the northern zones and daylight time in the
    // southern ones: the offset of that date, from the zone's own rules.
    SYSTEMTIME local{2024, 1, 0, 31, 13, 45, 0, 123}, utc{};
    ASSERT_TRUE(::TzSpecificLocalTimeToSystemTime(nullptr, &local, &utc));
    FILETIME l{}, u{};
    ASSERT_TRUE(::SystemTimeToFileTime(&local, &l) && ::SystemTimeToFileTime(&utc, &u));
    const auto ticks = [](const FILETIME& f) { return (static_cast<int64_t>(f.dwHighDateTime) << 32) | f.dwLowDateTime; };
    const int minutes = static_cast<int>((ticks(l) - ticks(u)) / 600000000);
    const std::string text = DateToISO8601(winter, false);
    if (minutes == 0) {
        EXPECT_EQ(text, "2024-01-31T13:45:00.123Z");
    } else {
        char sign = minutes > 0 ? '+' : '-';
        const int m = minutes < 0 ? -minutes : minutes;
        char expected[8];
        std::snprintf(expected, sizeof expected, "%c%02d:%02d", sign, m / 60, m % 60);
        EXPECT_EQ(text, std::string("2024-01-31T13:45:00.123") + expected);
    }
    const TDateTime now = NowUTC();
    EXPECT_GE(now.Year, 2024);
    EXPECT_LT(now.Millisecond, 1000);
}

TEST(BrillUtilsWin, DumpEndsLinesWithCRLF)
{
    Exception e("boom", "EConvertError");
    const std::string dump = DumpExceptionCallStack(&e);
    const std::string head = "Stacktrace:\r\n\r\nException class: EConvertError\r\nMessage: boom\r\n\r\n";
    EXPECT_EQ(dump.substr(0, head.size()), head);
    // Frames name the module they are in.
    EXPECT_NE(dump.find(".exe+0x"), std::string::npos) << dump;
}

TEST(BrillUtilsWin, NetworkFactsArePlausible)
{
    for (const auto& ip : GetLocalIPs()) {
        EXPECT_NE(ip, "127.0.0.1");
        EXPECT_TRUE(IsIP(ip)) << ip;
    }
    const std::string mac = TNetUtils::GetMacAddress();
    if (!mac.empty()) {
        EXPECT_TRUE(std::regex_match(mac, std::regex("([0-9A-F]{2}:){5}[0-9A-F]{2}"))) << mac;
    }

    // A port someone listens on is waited for only briefly; a free one not at all.
    std::optional<orvn::test::TcpPeer> listener(std::in_place, 1);
    const uint16_t port = listener->Port();
    auto start = std::chrono::steady_clock::now();
    WaitToPortAvailable(port);
    const auto busy = std::chrono::steady_clock::now() - start;
    EXPECT_GE(busy, std::chrono::milliseconds(500)) << "a held port counted as free";
    EXPECT_LT(busy, std::chrono::seconds(5));
    listener.reset();
    start = std::chrono::steady_clock::now();
    WaitToPortAvailable(port);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
}

TEST(BrillUtilsWin, MachineIdIsTheHashOfTheMachineGuid)
{
    wchar_t value[128];
    DWORD size = sizeof value;
    const bool present = ::RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", L"MachineGuid",
                                        RRF_RT_REG_SZ | RRF_SUBKEY_WOW6464KEY, nullptr, value, &size) == ERROR_SUCCESS;
    const std::string id = GetMachineID();
    if (!present) {
        EXPECT_EQ(id, "DEVICE_ID_NOT_AVAILABLE");
        return;
    }
    ASSERT_EQ(id.size(), 64u);
    EXPECT_TRUE(IsUpperHex(id)) << id;
    EXPECT_EQ(id, SHA256ToStr(CalcSHA256(WideToUtf8(value))));
    EXPECT_EQ(GetMachineID(), id);
}

TEST(BrillUtilsWin, InterfaceLanguageIsATwoLetterCode)
{
    const std::string lang = GetOSLanguage();
    ASSERT_EQ(lang.size(), 2u) << lang;
    EXPECT_TRUE(std::islower(static_cast<unsigned char>(lang[0])) && std::islower(static_cast<unsigned char>(lang[1])))
        << lang;
}
