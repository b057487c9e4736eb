/*
 * Drives the settings store through its static interface against a file in a temporary home:
 * values go in, Reopen drops the document held in memory, and what comes back has to be from the
 * file. The store's state is shared by the whole process, so the fixture resets it around each
 * test, and a test that supplies its own settings file writes it before calling Init. Refused
 * values and failed writes must raise orvn::Exception and leave the old value readable. The
 * handling of secrets is tested with a store that fails on purpose, which TearDown takes out
 * again.
 */
#include "core/ConfigManager.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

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

TEST_F(ConfigManagerTest, ValuesSurviveAReopenWithTheirExactText)
{
    TConfigManager::Init();
    // The quote, the angle brackets and the ampersand need escaping in an XML attribute. Tab and
    // newline are the harder part: a parser turns raw ones in an attribute value into spaces, so
    // they survive only as character references. The last two bytes are one letter in UTF-8.
    const std::string tricky = "a\"b<c>&d'e\tf\ng \xC3\xA9";
    TConfigManager::InsertOrUpdate("Port", "29000");
    TConfigManager::InsertOrUpdate("UseSSL", false);
    TConfigManager::InsertOrUpdate("AutoRestart", true);
    TConfigManager::InsertOrUpdate("VaultFilePath", tricky);
    EXPECT_EQ(TConfigManager::GetInteger("Port", 28443), 29000); // seen at once

    Reopen();
    EXPECT_EQ(TConfigManager::GetInteger("Port", 28443), 29000);
    // Booleans are stored as text with a capital letter, and Get shows that text as it stands.
    EXPECT_EQ(TConfigManager::Get("UseSSL", ""), "False");
    EXPECT_EQ(TConfigManager::Get("AutoRestart", ""), "True");
    EXPECT_EQ(TConfigManager::Get("VaultFilePath", ""), tricky);

    TConfigManager::Delete("VaultFilePath");
    Reopen();
    EXPECT_EQ(TConfigManager::Get("VaultFilePath", "none"), "none");
    EXPECT_EQ(TConfigManager::Get("UseSSL", ""), "False");
}

TEST_F(ConfigManagerTest, WrongTextFallsBackToTheCallersDefault)
{
    WriteFile(ConfigPath(), "<?xml version=\"1.0\"?>\n<CONFIG/>");
    TConfigManager::Init();
    // Each text is read as an integer with default 7 and as a boolean with both defaults. "1" is
    // the integer 1 but no boolean, so GetBoolean gives back whichever default it was passed.
    // "2147483648" is one more than int32_t can hold and gives 7.
    const struct {
        const char* Text;
        int32_t Integer; // default 7
        int Boolean;     // default true; -1: the default
    } cases[] = {
        {"29000", 29000, -1}, {"-5", -5, -1}, {"0", 0, -1}, {"2147483647", 2147483647, -1},
        {"abc", 7, -1}, {"", 7, -1}, {"12abc", 7, -1}, {" 5", 7, -1}, {"+5", 7, -1}, {"2147483648", 7, -1},
        {"1.5", 7, -1}, {"true", 7, 1}, {"FALSE", 7, 0}, {"False", 7, 0}, {"tRuE", 7, 1}, {"no", 7, -1},
        {"1", 1, -1}, {"true ", 7, -1},
    };
    for (const auto& c : cases) {
        // The key is one without a rule of its own; under "Port" a text such as "abc" would be
        // refused before it could be read back.
        TConfigManager::InsertOrUpdate("Value", c.Text);
        EXPECT_EQ(TConfigManager::GetInteger("Value", 7), c.Integer) << '"' << c.Text << '"';
        EXPECT_EQ(TConfigManager::GetBoolean("Value", true), c.Boolean == -1 ? true : c.Boolean == 1)
            << '"' << c.Text << '"';
        // The second default is needed to tell a text that was read as true from one that merely
        // fell back to true.
        EXPECT_EQ(TConfigManager::GetBoolean("Value", false), c.Boolean == -1 ? false : c.Boolean == 1)
            << '"' << c.Text << '"';
    }
}

TEST_F(ConfigManagerTest, InitRaisesOnAFileItCannotRead)
{
    // Three kinds of damage: XML that breaks off, text that is no XML, and well-formed XML whose
    // root element is not CONFIG.
    const char* broken[] = {"<CONFIG Port=\"1\"", "not xml at all", "<OTHER Port=\"1\"/>"};
    for (const char* text : broken) {
        WriteFile(ConfigPath(), text);
        TConfigManager::Reset();
        EXPECT_THROW(TConfigManager::Init(), orvn::Exception) << text;
        EXPECT_EQ(ReadFile(ConfigPath()), text); // left for the user, not overwritten
    }
    // An empty file (left by a crash of an older version) holds no settings.
    WriteFile(ConfigPath(), "");
    TConfigManager::Reset();
    EXPECT_NO_THROW(TConfigManager::Init());
    EXPECT_EQ(TConfigManager::Get("Port", "d"), "d");

    // The agent folder cannot be made: a file stands in its place.
    TempHome other;
    WriteFile(other.Path() / ".brillane", "file");
    TConfigManager::Reset();
    EXPECT_THROW(TConfigManager::Init(), orvn::Exception);
}

TEST_F(ConfigManagerTest, PortOutsideItsRangeIsRefused)
{
    TConfigManager::Init();
    // 0 and 65536 lie just outside the range, "80x" and " 80" contain a number but are not one as
    // a whole, and "99999999999" does not fit into 32 bits.
    for (const char* bad : {"0", "65536", "-1", "abc", "", "80x", " 80", "99999999999"}) {
        const std::string why = TConfigManager::ValidateSetting("Port", bad);
        EXPECT_EQ(why, std::string("Invalid value for Port: \"") + bad + "\". The port must be a number from 1 to 65535.");
        try {
            TConfigManager::InsertOrUpdate("Port", bad);
            ADD_FAILURE() << "accepted " << bad;
        } catch (const orvn::Exception& e) {
            // The exception carries the very text that ValidateSetting returns, so a caller that
            // checks first shows the same message as one that just writes.
            EXPECT_EQ(e.what(), why);
        }
    }
    // A refused value is turned away before the file is made, so after all these attempts there is
    // still none.
    EXPECT_FALSE(fs::exists(ConfigPath()));
    for (const char* good : {"1", "65535", "29000"}) {
        EXPECT_EQ(TConfigManager::ValidateSetting("Port", good), "");
        TConfigManager::InsertOrUpdate("Port", good);
        EXPECT_EQ(TConfigManager::Get("Port", ""), good);
    }
    // An empty result means that the value is accepted; the range applies to Port and not to this
    // key.
    EXPECT_EQ(TConfigManager::ValidateSetting("ProxyHost", "anything"), "");
}

TEST_F(ConfigManagerTest, AFailedWriteRaisesAndKeepsTheOldValue)
{
    TConfigManager::Init();
    TConfigManager::InsertOrUpdate("ProxyHost", "old");
    // The rename onto the file cannot succeed while a folder stands there.
    fs::remove(ConfigPath());
    // The folder gets a child so that it is not empty and a plain remove cannot clear it out of
    // the way either.
    fs::create_directories(ConfigPath() / "x");
    EXPECT_THROW(TConfigManager::InsertOrUpdate("ProxyHost", "new"), orvn::Exception);
    // The path now holds a folder, so this value comes from memory: a write that fails must also
    // undo its change to the document there. The same is checked below for a key that was being
    // added and for one that was being deleted.
    EXPECT_EQ(TConfigManager::Get("ProxyHost", ""), "old");
    EXPECT_THROW(TConfigManager::InsertOrUpdate("ProxyUser", "u"), orvn::Exception);
    EXPECT_EQ(TConfigManager::Get("ProxyUser", "none"), "none");
    EXPECT_THROW(TConfigManager::Delete("ProxyHost"), orvn::Exception);
    EXPECT_EQ(TConfigManager::Get("ProxyHost", ""), "old");
    // No temporary file is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(home_.AgentDir()), fs::directory_iterator()), 1);
}

TEST_F(ConfigManagerTest, KeysThatCannotBeAttributeNamesAreRefused)
{
    TConfigManager::Init();
    // Each key breaks the rules for XML names: nothing at all, a space, a digit in front, or a
    // markup character.
    for (const char* key : {"", "two words", "1st", "a<b", "x\"y"})
        EXPECT_THROW(TConfigManager::InsertOrUpdate(key, "v"), orvn::Exception) << key;
    EXPECT_FALSE(fs::exists(ConfigPath()));
}

TEST_F(ConfigManagerTest, WritersOnSeveralThreadsLoseNothing)
{
    TConfigManager::Init();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 20; ++i) {
                // Every thread has its own keys, K0_0 to K3_19, 80 in all. No thread overwrites
                // another's value, so a missing key can only be a lost update.
                TConfigManager::InsertOrUpdate("K" + std::to_string(t) + "_" + std::to_string(i), std::to_string(i));
                (void)TConfigManager::GetInteger("K0_0", 0);
            }
        });
    for (auto& th : threads)
        th.join();
    // The check is made on the file. A writer that saved an older document over a newer one would
    // show up here as -1 for the keys it dropped.
    Reopen();
    for (int t = 0; t < 4; ++t)
        for (int i = 0; i < 20; ++i)
            EXPECT_EQ(TConfigManager::GetInteger("K" + std::to_string(t) + "_" + std::to_string(i), -1), i);
}

// ---- secret keys ----

class FailingStore : public orvn::SecretStore {
public:
    // Reports the failure as a state and does not raise, unlike Set and Delete, so a read can go
    // on to the plain value or the default.
    TSecretResult Get(const std::string&) override
    {
        ++Reads;
        TSecretResult r;
        r.State = TSecretResult::NoService;
        r.Error = "no service";
        return r;
    }
    void Set(const std::string&, const std::string&) override { throw orvn::Exception("the keyring is locked"); }
    void Delete(const std::string&) override { throw orvn::Exception("the keyring is locked"); }
    // Lets a test show that the store was really asked before the fallback was used.
    int Reads = 0;
};

TEST_F(ConfigManagerTest, SecretKeysAreOnlyTheTwoPasswords)
{
    EXPECT_TRUE(TConfigManager::IsSecretKey("VaultPassword"));
    EXPECT_TRUE(TConfigManager::IsSecretKey("ProxyPass"));
    // The comparison is case-sensitive: "proxypass" is an ordinary key.
    for (const char* key : {"proxypass", "ProxyUser", "VaultFilePath", ""})
        EXPECT_FALSE(TConfigManager::IsSecretKey(key)) << key;
    // The order of the list counts here too. VaultPassword is a secret key but not in the list,
    // while ProxyPass is both.
    EXPECT_EQ(TConfigManager::TParameters(), (std::vector<std::string>{"ProxyHost", "ProxyPort", "ProxyUser",
                                                  "ProxyPass", "ProxyAuth", "Port", "ProxyAutoDetect"}));
}

TEST_F(ConfigManagerTest, WithoutAWorkingSecretStoreSecretWritesRaiseAndNothingIsWrittenInTheClear)
{
    FailingStore store;
    // Installed before Init, so the failing store is the one in use from the first access on.
    orvn::SetSecretStore(&store);
    WriteFile(ConfigPath(), "<CONFIG ProxyHost=\"h\" ProxyPass=\"old-plain\"/>");
    TConfigManager::Init();

    // Reads fall back to the older plain value, else to the default.
    EXPECT_EQ(TConfigManager::Get("ProxyPass", ""), "old-plain");
    EXPECT_EQ(TConfigManager::Get("VaultPassword", "dflt"), "dflt");
    // At least one read for each of the two secret keys; further reads are allowed.
    EXPECT_GE(store.Reads, 2);

    try {
        TConfigManager::InsertOrUpdate("VaultPassword", "new-secret");
        ADD_FAILURE() << "a secret write without a store succeeded";
    } catch (const orvn::Exception& e) {
        // The store's own reason must reach the caller, though the message may have more text
        // around it.
        EXPECT_NE(std::string(e.what()).find("the keyring is locked"), std::string::npos) << e.what();
    }
    EXPECT_THROW(TConfigManager::InsertOrUpdate("ProxyPass", "new-secret"), orvn::Exception);
    // ProxyPass still has its plain attribute, and a failed secret write must not fall back to
    // updating it.
    EXPECT_EQ(ReadFile(ConfigPath()).find("new-secret"), std::string::npos);
    EXPECT_EQ(TConfigManager::Get("ProxyPass", ""), "old-plain");

    // A delete still removes the plain copy, and reports the store's failure.
    EXPECT_THROW(TConfigManager::Delete("ProxyPass"), orvn::Exception);
    // The plain copy is gone although Delete raised, so an exception from it does not mean that
    // nothing was changed.
    EXPECT_EQ(ReadFile(ConfigPath()).find("ProxyPass"), std::string::npos);
    EXPECT_EQ(TConfigManager::Get("ProxyHost", ""), "h");
}

} // namespace
