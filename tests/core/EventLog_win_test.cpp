// The Windows event-log writer. Wine's ReportEventW keeps nothing, so the
// calls are recorded through the writer's call table; one test also makes the
// real calls.
#include "core/EventLog_win.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orvn {
namespace {

// One ReportEventW call. The texts are copied, because the pointers passed in need to last only
// for the call.
struct TReport {
    WORD Type;
    WORD Category;
    DWORD Id;
    bool HasUser;
    std::vector<std::wstring> Strings;
};

// Global because the fakes are plain functions in a call table and get no context pointer. SetUp
// empties it before each fixture test.
struct TCalls {
    std::vector<std::wstring> Registered;
    std::vector<TReport> Reports;
    int Deregistered = 0;
} g_calls;

// Any non-null value serves: the fakes only compare it and nothing looks behind it.
HANDLE g_source = reinterpret_cast<HANDLE>(0x1234);

HANDLE WINAPI FakeRegister(LPCWSTR server, LPCWSTR source)
{
    EXPECT_EQ(server, nullptr); // the local computer
    g_calls.Registered.push_back(source);
    return g_source;
}

BOOL WINAPI FakeReport(HANDLE log, WORD type, WORD category, DWORD id, PSID user, WORD numStrings, DWORD dataSize,
                       LPCWSTR* strings, LPVOID)
{
    EXPECT_EQ(log, g_source);
    EXPECT_EQ(dataSize, 0u);
    // The user SID is reduced to whether one was passed.
    TReport r{type, category, id, user != nullptr, {}};
    for (WORD i = 0; i < numStrings; ++i)
        r.Strings.push_back(strings[i]);
    g_calls.Reports.push_back(r);
    return TRUE;
}

BOOL WINAPI FakeDeregister(HANDLE log)
{
    EXPECT_EQ(log, g_source);
    ++g_calls.Deregistered;
    return TRUE;
}

// Puts the fakes into the writer's shared call table for one test. TearDown must put the saved
// entries back, or the test of the real calls would reach the fakes.
class EventLogWin : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_ = eventlog::EventLogApi();
        eventlog::EventLogApi() = {FakeRegister, FakeReport, FakeDeregister};
        g_calls = {};
    }
    void TearDown() override { eventlog::EventLogApi() = saved_; }

private:
    eventlog::TEventLogApi saved_;
};

TEST_F(EventLogWin, EachLevelIsOneRecordUnderTheLogName)
{
    {
        // The inner scope ends the writer, which gives its handle back. No deregistration may come
        // before that, so one handle serves all four writes.
        auto log = OpenSystemLog("orvn1");
        ASSERT_TRUE(log);
        log->Write(TEventType::etDebug, "d");
        log->Write(TEventType::etInfo, "Zo\xC3\xAB \xE6\x97\xA5\xE6\x9C\xAC");
        log->Write(TEventType::etWarning, "w");
        log->Write(TEventType::etError, "e");
        EXPECT_EQ(g_calls.Deregistered, 0);
    }
    EXPECT_EQ(g_calls.Registered, std::vector<std::wstring>{L"orvn1"});
    EXPECT_EQ(g_calls.Deregistered, 1);
    ASSERT_EQ(g_calls.Reports.size(), 4u);
    // Windows has no debug type, so etDebug and etInfo both become information records.
    const WORD types[] = {EVENTLOG_INFORMATION_TYPE, EVENTLOG_INFORMATION_TYPE, EVENTLOG_WARNING_TYPE,
                          EVENTLOG_ERROR_TYPE};
    // The UTF-8 text must arrive as UTF-16: the six bytes of the two Japanese characters become
    // two units.
    const std::wstring texts[] = {L"d", L"Zo\u00eb \u65e5\u672c", L"w", L"e"};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(g_calls.Reports[i].Type, types[i]);
        EXPECT_EQ(g_calls.Reports[i].Category, 0);
        EXPECT_FALSE(g_calls.Reports[i].HasUser);
        EXPECT_EQ(g_calls.Reports[i].Strings, std::vector<std::wstring>{texts[i]});
    }
}

TEST_F(EventLogWin, AMessageLongerThanARecordStringKeepsItsStart)
{
    auto log = OpenSystemLog("orvn1");
    // ReportEventW takes at most 31839 characters a string. After 31838 x's one unit is left, but
    // the next character needs two, so the cut comes before it and the y's go too.
    std::string message(31838, 'x');
    message += "\xF0\x9F\x96\xA8"; // a surrogate pair across the limit is not split
    message += std::string(100, 'y');
    log->Write(TEventType::etError, message);
    ASSERT_EQ(g_calls.Reports.size(), 1u);
    EXPECT_EQ(g_calls.Reports[0].Strings.at(0), std::wstring(31838, L'x'));
}

TEST_F(EventLogWin, NoSourceNoWriter)
{
    // Stands for a failed registration. It changes only this entry, and TearDown restores it.
    eventlog::EventLogApi().RegisterSource = [](LPCWSTR, LPCWSTR) -> HANDLE { return nullptr; };
    EXPECT_EQ(OpenSystemLog("orvn1"), nullptr);
}

// A plain TEST, not the fixture, so the table still holds the real functions. It shows only that
// the source opens and the write returns.
TEST(EventLogWinReal, TheRealCallsAccept)
{
    auto log = OpenSystemLog("orvn1-test");
    ASSERT_TRUE(log) << "RegisterEventSourceW failed";
    log->Write(TEventType::etInfo, "test record");
}

} // namespace
} // namespace orvn
