#include "ui/win/WinFonts.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "server/MiscHandler.h"

namespace orvn {
namespace {

// Each family once, in order, and no vertical "@" variant; Wine brings fonts
// of its own, so the list is never empty there.
TEST(WinFonts, TheInstalledFamiliesAreListedSortedAndOnce)
{
    const std::vector<std::string> names = InstalledFontFamilies();
    ASSERT_FALSE(names.empty());
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
    for (const std::string& name : names) {
        EXPECT_FALSE(name.empty());
        EXPECT_NE(name.front(), '@') << name;
    }
}

} // namespace
} // namespace orvn
