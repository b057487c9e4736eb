/*
 * Checks that a file is replaced as a whole or not at all, by the one-call write and by the two
 * steps of staging and committing. Each test works in a temporary folder of its own and judges the
 * result by the target's content and by the number of entries beside it. A staged temporary lives
 * in the target's folder until it is committed or its object is destroyed.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/AtomicFile.h"
#include "core/BrillTypes.h"
#include "tests/support/TestEnv.h"

namespace orvn {
namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;

int EntriesIn(const std::filesystem::path& folder)
{
    int n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder))
        ++n;
    return n;
}

TEST(AtomicFile, ReplacesTheWholeFileAndLeavesNoTemporary)
{
    TempDir dir;
    const std::filesystem::path file = dir.Path() / "orvn.config";
    const std::string path = dir.Str() + "/orvn.config";
    WriteFileAtomically(path, "first");
    EXPECT_EQ(ReadFile(file), "first");
    // The long old content shows a write that does not truncate: "new" would then be followed by
    // 99,997 old bytes.
    WriteFile(file, std::string(100000, 'o'));
    WriteFileAtomically(path, "new");
    EXPECT_EQ(ReadFile(file), "new");
    WriteFileAtomically(path, "");
    EXPECT_EQ(ReadFile(file), "");
    EXPECT_EQ(EntriesIn(dir.Path()), 1) << "a temporary was left behind";
    EXPECT_THROW(WriteFileAtomically(dir.Str() + "/missing/file", "x"), Exception);
}

TEST(AtomicFile, AStagedFileReplacesNothingUntilCommitted)
{
    TempDir dir;
    const std::filesystem::path file = dir.Path() / "vault.db";
    const std::string path = dir.Str() + "/vault.db";
    WriteFile(file, "old");
    {
        // Leaving this block without Commit destroys the object, and its temporary must go with
        // it.
        TStagedFile staged(path, "abandoned");
        ASSERT_TRUE(std::filesystem::exists(std::filesystem::u8path(staged.TempPath())));
        EXPECT_EQ(std::filesystem::u8path(staged.TempPath()).parent_path(), file.parent_path())
            << "the temporary must be in the same folder for the rename to be one step";
        EXPECT_EQ(ReadFile(std::filesystem::u8path(staged.TempPath())), "abandoned");
        EXPECT_EQ(ReadFile(file), "old");
    }
    EXPECT_EQ(ReadFile(file), "old");
    EXPECT_EQ(EntriesIn(dir.Path()), 1) << "an abandoned temporary stayed";

    TStagedFile staged(path, "new");
    staged.Commit();
    EXPECT_EQ(ReadFile(file), "new");
    // A staged file can be committed once; the second call throws and leaves the target as the
    // first one made it.
    EXPECT_THROW(staged.Commit(), Exception);
    EXPECT_EQ(ReadFile(file), "new");
}

TEST(AtomicFile, AFailedReplaceLeavesTheOldFileWhole)
{
    TempDir dir;
    const std::filesystem::path file = dir.Path() / "allow.list";
    const std::string path = dir.Str() + "/allow.list";
    WriteFile(file, "example.org\n");
    TStagedFile staged(path, "lost");
    // The temporary taken away: the rename fails.
    std::filesystem::remove(std::filesystem::u8path(staged.TempPath()));
    try {
        staged.Commit();
        ADD_FAILURE() << "the commit of a missing temporary succeeded";
    } catch (const Exception& e) {
        // rfind from position 0 is a prefix test, so the system's own error text after the colon
        // is not compared.
        EXPECT_EQ(std::string(e.what()).rfind("Cannot write " + path + ": ", 0), 0u) << e.what();
    }
    EXPECT_EQ(ReadFile(file), "example.org\n");
    EXPECT_EQ(EntriesIn(dir.Path()), 1);
}

} // namespace
} // namespace orvn
