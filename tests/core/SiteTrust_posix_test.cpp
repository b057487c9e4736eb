// Site trust on POSIX: private modes, and Bluetooth addresses in any case.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "core/BrillUtils.h"
#include "tests/support/TestEnv.h"

namespace orvn {
namespace {

unsigned Mode(const std::filesystem::path& p)
{
    // Zeroed first, so that a failed stat yields mode 0 and a plain mismatch instead of an
    // undefined value.
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // Drops the file type bits and keeps the permissions, so a folder compares as 0700.
    return st.st_mode & 0777;
}

TEST(SiteTrustPosix, ListsAndTheirFolderArePrivate)
{
    test::TempHome home;
    // Nothing has made the folder yet: this check creates it and the lists whose modes are read
    // next.
    EXPECT_EQ(CheckSiteTrust("https://example.com"), stNotListed);
    EXPECT_EQ(Mode(home.AgentDir() / "allow_list"), 0600u);
    EXPECT_EQ(Mode(home.AgentDir()), 0700u);
    SitesManagerAdd("c.com", false);
    EXPECT_EQ(Mode(home.AgentDir() / "block_list"), 0600u);
}

TEST(SiteTrustPosix, ALowerCaseBluetoothAddressMatchesItsEntry)
{
    test::TempHome home;
    test::WriteFile(home.AgentDir() / "allow_list", "aa:bb:cc:dd:ee:ff\n");
    test::WriteFile(home.AgentDir() / "block_list", "");
    EXPECT_EQ(CheckSiteTrust("aa:bb:cc:dd:ee:ff"), stAllowed);
}

} // namespace
} // namespace orvn
