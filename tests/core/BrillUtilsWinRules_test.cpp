// Which jobs a user's "printer_delete_jobs" cancels, and a printer driver's
// version from Win32_PrinterDriver rows.
#include <gtest/gtest.h>

#include "core/BrillUtilsWinRules.h"

using namespace orvn;

TEST(BrillUtilsWinRules, OnlyTheUsersOwnJobs)
{
    const std::vector<TSpoolerJob> jobs{{4, "alice"}, {5, "bob"}, {6, "ALICE"}, {7, ""}, {8, "alice2"}};
    EXPECT_EQ(OwnJobIds(jobs, "Alice"), (std::vector<uint32_t>{4, 6}));
    EXPECT_EQ(OwnJobIds(jobs, "carol"), std::vector<uint32_t>{});
    // An unknown user owns nothing, not the jobs without an owner.
    EXPECT_EQ(OwnJobIds(jobs, ""), std::vector<uint32_t>{});
}

TEST(BrillUtilsWinRules, DriverVersion)
{
    const TWmiRows rows{{"Name=Laser Pro XL,3,Windows x64"}, {"Name=Laser Pro,4,Windows x64"},
                        {"Name=Laser Pro,3,Windows NT x86"}};
    EXPECT_EQ(DriverVersionFromRows(rows, "Laser Pro"), 4);
    EXPECT_EQ(DriverVersionFromRows(rows, "Laser Pro XL"), 3);
    EXPECT_EQ(DriverVersionFromRows(rows, "Other"), 3);
    EXPECT_EQ(DriverVersionFromRows({}, ""), 3);
    try {
        DriverVersionFromRows({{"Name=Odd,x,Windows x64"}}, "Odd");
        FAIL() << "a letter is no version";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "\"x\" is an invalid integer");
    }
}
