// The WMI reader against the classes Wine's WMI serves.
#include <gtest/gtest.h>

#include <objbase.h>

#include "core/WmiQuery.h"

using namespace orvn;

namespace {

class WmiQueryWin : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))); }
    void TearDown() override { ::CoUninitialize(); }
};

} // namespace

TEST_F(WmiQueryWin, ReadsRowsInTheOrderAsked)
{
    const TWmiRows rows = WmiQuery("Win32_OperatingSystem", {"Caption", "OSType", "Primary", "Name"}, "", "x", true);
    ASSERT_EQ(rows.size(), 1u);
    const TWmiRow& row = rows[0];
    ASSERT_EQ(row.size(), 4u);
    EXPECT_EQ(row[0].rfind("Caption=", 0), 0u);
    EXPECT_EQ(row[1].rfind("OSType=", 0), 0u);
    EXPECT_FALSE(WmiValue(row, "Caption").empty());
    // OSType 18 is "WINNT"; Booleans read as True/False.
    EXPECT_EQ(WmiValue(row, "OSType"), "18");
    EXPECT_EQ(WmiValue(row, "Primary"), "True");
    EXPECT_EQ(WmiValue(row, "ErrorDescription"), "");
}

TEST_F(WmiQueryWin, ConditionFiltersRows)
{
    const TWmiRows none = WmiQuery("Win32_OperatingSystem", {"Caption"}, "OSType = 1", "x", true);
    EXPECT_TRUE(none.empty());
    const TWmiRows one = WmiQuery("Win32_OperatingSystem", {"Caption"}, "OSType = 18", "x", true);
    EXPECT_EQ(one.size(), 1u);
}

TEST_F(WmiQueryWin, FailureGivesTheErrorRowOnlyWhenAsked)
{
    const std::vector<std::string> properties{"Name", "ErrorDescription", "PortName"};
    // A condition WQL cannot parse fails the query.
    const TWmiRows rows = WmiQuery("Win32_OperatingSystem", properties, "OSType = = 1", "laser", true);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(WmiValue(rows[0], "Name"), "laser");
    EXPECT_NE(WmiValue(rows[0], "ErrorDescription"), "");
    EXPECT_NE(WmiValue(rows[0], "ErrorDescription"), "<null>");
    EXPECT_EQ(WmiValue(rows[0], "PortName"), "<null>");
    EXPECT_TRUE(WmiQuery("Win32_OperatingSystem", properties, "OSType = = 1", "laser", false).empty());
    // A property the class does not have fails the query the same way.
    const TWmiRows bad = WmiQuery("Win32_OperatingSystem", {"Name", " Caption"}, "", "os", true);
    ASSERT_EQ(bad.size(), 1u);
    EXPECT_EQ(WmiValue(bad[0], "Name"), "os");
}

TEST_F(WmiQueryWin, MissingClass)
{
    // Windows refuses the class (the error row); Wine answers no rows.
    const TWmiRows rows = WmiQuery("Win32_NoSuchClass", {"Name", "ErrorDescription"}, "", "laser", true);
    ASSERT_LE(rows.size(), 1u);
    if (!rows.empty()) {
        EXPECT_EQ(WmiValue(rows[0], "Name"), "laser");
        EXPECT_NE(WmiValue(rows[0], "ErrorDescription"), "<null>");
    }
}
