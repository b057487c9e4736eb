// The settings store on Linux: private modes, the file's identity, and the
// secrets in the Secret Service on the session bus.
#include "core/ConfigManager.h"

#include <cstdlib>
#include <filesystem>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/BrillTypes.h"
#include "core/SecretStore.h"
#include "tests/core/ConfigManagerFixture.h"
#include "tests/support/TestEnv.h"

namespace {

namespace fs = std::filesystem;
using orvn::TConfigManager;
using orvn::TSecretResult;
using orvn::test::ConfigManagerTest;
using orvn::test::ReadFile;
using orvn::test::TempHome;
using orvn::test::WriteFile;

// The mask 07777 keeps the setuid, setgid and sticky bits as well, so a result of 0700 also says
// that none of those is set. If stat fails, the test is marked as failed and goes on.
unsigned Mode(const fs::path& p)
{
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// Gives 0 for a path that cannot be examined, without failing the test. Two equal results
// therefore prove something only while the file is known to exist.
ino_t Inode(const fs::path& p)
{
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST_F(ConfigManagerTest, ReadsCreateNothingAndTheFirstWriteMakesThePrivateFile)
{
    // The modes are checked before any setting is written, so both folders have to be private by
    // the time Init returns.
    TConfigManager::Init();
    EXPECT_EQ(TConfigManager::Config_FullPath(), ConfigPath().string());
    EXPECT_EQ(Mode(home_.AgentDir()), 0700u);
    EXPECT_EQ(Mode(home_.Path() / ".brillane"), 0700u);

    // With no file there is nothing to read, so each getter hands back the caller's default. The
    // check for the file afterwards shows that a default is not stored by being asked for.
    EXPECT_EQ(TConfigManager::Get("ProxyHost", ""), "");
    EXPECT_EQ(TConfigManager::GetInteger("Port", 28443), 28443);
    EXPECT_TRUE(TConfigManager::GetBoolean("AutoRestart", true));
    EXPECT_FALSE(fs::exists(ConfigPath()));

    TConfigManager::InsertOrUpdate("ProxyHost", "proxy.example");
    ASSERT_TRUE(fs::exists(ConfigPath()));
    EXPECT_EQ(Mode(ConfigPath()), 0600u);
    const std::string text = ReadFile(ConfigPath());
    EXPECT_NE(text.find("<CONFIG ProxyHost=\"proxy.example\""), std::string::npos) << text;
    // The temporary file of the atomic write is gone.
    EXPECT_EQ(std::distance(fs::directory_iterator(home_.AgentDir()), fs::directory_iterator()), 1);
}

TEST_F(ConfigManagerTest, WritesThatChangeNothingLeaveTheFileAlone)
{
    TConfigManager::Init();
    TConfigManager::Delete("ProxyHost"); // absent key, no file yet
    EXPECT_FALSE(fs::exists(ConfigPath()));

    TConfigManager::InsertOrUpdate("ProxyHost", "h");
    const ino_t before = Inode(ConfigPath());
    // Two writes without effect on an existing file: the value that is already there, and the
    // removal of a key that was never set.
    TConfigManager::InsertOrUpdate("ProxyHost", "h");
    TConfigManager::Delete("ProxyUser");
    EXPECT_EQ(Inode(ConfigPath()), before); // an atomic rewrite would give a new inode

    // The counterpart that gives the equality above its meaning: a real change must yield another
    // inode. A store that rewrote the file in place would keep the number and pass the earlier
    // check for the wrong reason.
    TConfigManager::InsertOrUpdate("ProxyHost", "h2");
    EXPECT_NE(Inode(ConfigPath()), before);
}

TEST_F(ConfigManagerTest, AnOlderFileIsReadAndRewrittenPrivately)
{
    // The file has to be in place before Init, which reads the document.
    WriteFile(ConfigPath(),
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<!-- kept -->\n<CONFIG Port=\"29001\" UseSSL=\"false\" "
        "Extra=\"x\"/>\n");
    // Set explicitly, so that the starting mode does not depend on the umask, and the 0600
    // expected later can only come from the store's own write.
    fs::permissions(ConfigPath(), fs::perms(0644));
    TConfigManager::Init();
    EXPECT_EQ(TConfigManager::GetInteger("Port", 28443), 29001);
    EXPECT_FALSE(TConfigManager::GetBoolean("UseSSL", true));

    TConfigManager::InsertOrUpdate("ProxyHost", "p");
    EXPECT_EQ(Mode(ConfigPath()), 0600u);
    // Drops the document in memory, so the values below come from the rewritten file. The
    // attribute Extra and the comment outside the root element must both survive: a write changes
    // one attribute and carries over the rest.
    Reopen();
    EXPECT_EQ(TConfigManager::Get("Extra", ""), "x");
    EXPECT_EQ(TConfigManager::Get("ProxyHost", ""), "p");
    EXPECT_NE(ReadFile(ConfigPath()).find("<!-- kept -->"), std::string::npos);
}

TEST_F(ConfigManagerTest, SecretKeysLiveInTheSecretStoreAndReplaceAnOlderPlainValue)
{
    // FAIL returns from the test body, so without the service nothing below runs and the test
    // counts as failed, not as skipped.
    REQUIRE_SECRET_SERVICE();
    WriteFile(ConfigPath(), "<CONFIG ProxyHost=\"h\" ProxyPass=\"old-plain\"/>");
    TConfigManager::Init();
    // The secret store holds no ProxyPass yet, so the plain attribute answers. Once the store has
    // a value, that one takes its place.
    EXPECT_EQ(TConfigManager::Get("ProxyPass", ""), "old-plain");

    TConfigManager::InsertOrUpdate("ProxyPass", "s3cr3t-value");
    TConfigManager::InsertOrUpdate("VaultPassword", "vault-s3cr3t");
    const std::string text = ReadFile(ConfigPath());
    EXPECT_EQ(text.find("ProxyPass"), std::string::npos) << text;
    EXPECT_EQ(text.find("VaultPassword"), std::string::npos) << text;
    // "s3cr3t" is part of both new values, so this one search would also find either of them under
    // some other attribute name.
    EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text;
    EXPECT_NE(text.find("ProxyHost=\"h\""), std::string::npos) << text;

    Reopen();
    EXPECT_EQ(TConfigManager::Get("ProxyPass", ""), "s3cr3t-value");
    EXPECT_EQ(TConfigManager::Get("VaultPassword", ""), "vault-s3cr3t");
    // Asks the store directly: the setting's key is also the name under which the secret is held.
    EXPECT_EQ(orvn::GetSecretStore().Get("ProxyPass").Value, "s3cr3t-value");

    TConfigManager::Delete("ProxyPass");
    TConfigManager::Delete("VaultPassword");
    // The default comes back only if neither the store nor the file has a value left, so this
    // covers both places at once.
    EXPECT_EQ(TConfigManager::Get("ProxyPass", "gone"), "gone");
    EXPECT_EQ(orvn::GetSecretStore().Get("VaultPassword").State, TSecretResult::NotFound);
}

TEST_F(ConfigManagerTest, DeletingASecretKeyRemovesAnOlderPlainValueToo)
{
    REQUIRE_SECRET_SERVICE();
    WriteFile(ConfigPath(), "<CONFIG VaultPassword=\"old-plain\"/>");
    TConfigManager::Init();
    // This test put no such secret into the store, so Delete has to go on to the plain attribute
    // even when the store has nothing to remove.
    TConfigManager::Delete("VaultPassword");
    EXPECT_EQ(ReadFile(ConfigPath()).find("old-plain"), std::string::npos);
    EXPECT_EQ(TConfigManager::Get("VaultPassword", ""), "");
}

// In a child process, so that no bus connection of this process is reused.
TEST_F(ConfigManagerTest, WithoutASessionBusASecretWriteRaisesAndLeavesNoAttribute)
{
    // In this style the child is a new start of the test binary, not a bare fork, which would
    // inherit the open connections of this process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The new start runs the fixture and this line again, so in the child the path comes from the
    // child's own home_.
    const std::string path = ConfigPath().string();
    // The parent sees only the child's exit code and its stderr, so the findings are printed there
    // and matched by the pattern; a failed EXPECT inside the child would go unnoticed. _Exit ends
    // the child without running destructors or exit handlers.
    EXPECT_EXIT(
        {
            setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/orvn-no-bus", 1);
            TConfigManager::Init();
            TConfigManager::InsertOrUpdate("ProxyHost", "h");
            bool raised = false;
            try {
                // ProxyHost was written first, so there is a file to search afterwards, and
                // "attribute=0" cannot be owed to a file that was never made.
                TConfigManager::InsertOrUpdate("ProxyPass", "s3cr3t");
            } catch (const orvn::Exception& e) {
                raised = true;
                std::fprintf(stderr, "%s\n", e.what());
            }
            const std::string text = ReadFile(path);
            std::fprintf(stderr, "raised=%d attribute=%d value=%s\n", raised,
                text.find("ProxyPass") != std::string::npos, TConfigManager::Get("ProxyPass", "dflt").c_str());
            std::fflush(stderr);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "raised=1 attribute=0 value=dflt");
}

} // namespace
