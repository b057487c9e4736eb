// The job folders on this platform's file system: private folders made
// exclusively, files created inside them and never over what is there.
#include "printing/jobs/JobFolder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "core/BrillTypes.h"
#include "tests/support/TestEnv.h"

using namespace orvn;
namespace fs = std::filesystem;

namespace {

// fdopen takes over the descriptor, so fclose closes both and the caller must not close fd again.
// The ASSERT leaves only this helper, not the test that called it.
void WriteAndClose(int fd, const std::string& text)
{
    std::FILE* file = ::fdopen(fd, "wb");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(std::fwrite(text.data(), 1, text.size(), file), text.size());
    std::fclose(file);
}

class JobFolderTest : public ::testing::Test {
protected:
    // root_ is only a name at this point; each test decides whether and how the folder gets made.
    // It lies inside folder_, so TearDown removes it too.
    void SetUp() override
    {
        folder_ = MakeConversionFolder();
        root_ = folder_ + "/job";
    }
    void TearDown() override { RemoveFolderTree(folder_); }

    std::string folder_;
    std::string root_;
};

} // namespace

TEST_F(JobFolderTest, PrivateFoldersAreMadeOnlyWhereNothingIs)
{
    const std::string temp = SystemTempFolder();
    ASSERT_FALSE(temp.empty());
    EXPECT_TRUE(temp.back() == '/' || temp.back() == '\\');
    EXPECT_EQ(folder_.rfind(temp, 0), 0u) << folder_ << " is not in " << temp;
    EXPECT_TRUE(fs::is_directory(Utf8Path(folder_)));

    std::string error;
    EXPECT_TRUE(MakePrivateFolder(root_, error)) << error;
    // The same call again must fail, even though the folder there is its own.
    EXPECT_FALSE(MakePrivateFolder(root_, error));
    EXPECT_FALSE(error.empty());
    // Missing parents are not created.
    EXPECT_FALSE(MakePrivateFolder(folder_ + "/missing/below", error));

    EXPECT_GT(FreeDiskBytes(folder_), 0);
    // -1 tells a failed query apart from a full disk, which would be 0.
    EXPECT_EQ(FreeDiskBytes(folder_ + "/missing"), -1);
}

TEST_F(JobFolderTest, FilesAreCreatedInsideWithTheirFoldersAndReplaceEarlierOnes)
{
    std::string error;
    ASSERT_TRUE(MakePrivateFolder(root_, error)) << error;
    TJobFolder folder(root_, false);
    WriteAndClose(folder.CreateFile("a/b/page.txt"), "first");
    WriteAndClose(folder.CreateFile("a/b/page.txt"), "second");
    EXPECT_EQ(test::ReadFile(Utf8Path(root_ + "/a/b/page.txt")), "second");

    int64_t size = 0;
    EXPECT_TRUE(PlainFileSize(root_ + "/a/b/page.txt", size));
    EXPECT_EQ(size, 6);
    EXPECT_FALSE(PlainFileSize(root_ + "/a/b", size)) << "a folder is no plain file";
    EXPECT_FALSE(PlainFileSize(root_ + "/a/none.txt", size));

    // A folder where the file should go is not replaced.
    EXPECT_THROW(folder.CreateFile("a/b"), Exception);
    EXPECT_TRUE(fs::is_directory(Utf8Path(root_ + "/a/b")));

    folder.Remove("a/b/page.txt");
    EXPECT_FALSE(fs::exists(Utf8Path(root_ + "/a/b/page.txt")));
    folder.Remove("a/b/page.txt");
}

TEST_F(JobFolderTest, AFolderRemovedMeanwhileIsMadeAgainOnlyWhenAskedFor)
{
    try {
        TJobFolder missing(root_, false);
        FAIL() << "opened a missing folder";
    } catch (const Exception& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Cannot open the job folder " + root_ + ": ", 0), 0u) << e.what();
    }
    TJobFolder remade(root_, true);
    EXPECT_TRUE(fs::is_directory(Utf8Path(root_)));
    WriteAndClose(remade.CreateFile("data.bin"), std::string("\0\xff", 2));
    EXPECT_EQ(test::ReadFile(Utf8Path(root_ + "/data.bin")), std::string("\0\xff", 2));
}
