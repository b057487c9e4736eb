#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "core/AtomicFile.h"
#include "tests/support/TestEnv.h"

namespace orvn {
namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;

// A link planted where the agent keeps a file (a settings file, a list, the
// certificate copy) must not make it write into the file the link names.
TEST(AtomicFilePosix, APlantedLinkIsReplacedNotFollowed)
{
    TempDir dir;
    const std::filesystem::path victim = dir.Path() / "victim";
    WriteFile(victim, "untouched");
    const std::filesystem::path link = dir.Path() / "orvn.config";
    std::filesystem::create_symlink(victim, link);

    WriteFileAtomically(link.string(), "settings");

    EXPECT_EQ(ReadFile(victim), "untouched");
    EXPECT_FALSE(std::filesystem::is_symlink(link));
    EXPECT_EQ(ReadFile(link), "settings");
}

TEST(AtomicFilePosix, TheModeAskedForHoldsWhateverTheUmask)
{
    TempDir dir;
    const std::string path = dir.Str() + "/ca.crt";
    const mode_t old = ::umask(0077);
    WriteFileAtomically(path, "public", 0644);
    ::umask(0);
    WriteFileAtomically(dir.Str() + "/secret", "private", 0600);
    ::umask(old);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    ASSERT_EQ(::stat((dir.Str() + "/secret").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

} // namespace
} // namespace orvn
