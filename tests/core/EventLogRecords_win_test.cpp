// The event-log reader's Windows parts: the system's date and time formats,
// the SID lookup, and reading back a record this test writes (real Windows
// only: Wine's event log keeps nothing).
#include "core/EventLogRecords_win.h"

#include <gtest/gtest.h>

#include "core/EventLog.h"
#include "core/WinText.h"

namespace orvn::eventlog {
namespace {

// Wine's ntdll exports wine_get_version and the one in Windows does not, so finding it tells the
// two apart.
bool UnderWine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

// Returns the SID in its binary form, not as S-1- text, since that is what LookupSid is given.
std::string CurrentUserSid()
{
    HANDLE token = nullptr;
    EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    DWORD size = 0;
    // With no buffer this call fails by design and only reports the size needed.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::string buffer(size, '\0');
    EXPECT_TRUE(GetTokenInformation(token, TokenUser, buffer.data(), size, &size));
    CloseHandle(token);
    PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
    // The SID lies inside buffer, so it is copied out before that goes. Its length must be given,
    // as the bytes may include zeros.
    return std::string(static_cast<const char*>(sid), GetLengthSid(sid));
}

TEST(EventLogRecordsWin, TheSystemFormatsAndTheSidLookup)
{
    const TRecordFormat format = SystemRecordFormat();
    const TRecordTime t = RecordTime(1798280430); // 2026-12-26 10:20:30
    const std::string date = format.Date(t), time = format.Time(t);
    EXPECT_NE(date.find("26"), std::string::npos) << date;
    EXPECT_NE(time.find("20"), std::string::npos) << time;

    std::string user, domain;
    ASSERT_TRUE(format.LookupSid(CurrentUserSid(), user, domain));
    wchar_t name[256];
    DWORD size = 256;
    ASSERT_TRUE(GetUserNameW(name, &size));
    EXPECT_EQ(user, WideToUtf8(name));
    // The second byte claims nine sub-authorities, which would take 8 + 9 * 4 = 44 bytes, but the
    // text has nine.
    EXPECT_FALSE(format.LookupSid(std::string("\x01\x09garbage"), user, domain));
}

TEST(EventLogRecordsWin, ARecordWrittenIsReadBack)
{
    if (UnderWine())
        GTEST_SKIP() << "Wine's event log only traces ReportEventW and cannot be read back";
    // The process id keeps records of other test processes running now out of the count below.
    const std::string source = "orvn-test-" + std::to_string(GetCurrentProcessId());
    {
        // The inner block ends the log's life before the reading starts.
        auto log = OpenSystemLog(source);
        ASSERT_TRUE(log);
        log->Write(TEventType::etWarning, "read back Zo\xC3\xAB");
    }
    const auto lines = ReadSystemEventLog("Application", source, 10);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("  Type: Warning "), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(" Data: read back Zo\xC3\xAB;\r\n"), std::string::npos) << lines[0];
}

} // namespace
} // namespace orvn::eventlog
