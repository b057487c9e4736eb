// The Windows store: DPAPI files in the agent folder, never the value in the clear.
#include "core/SecretStore.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "core/BrillTypes.h"
#include "core/BrillUtils.h"
#include "tests/support/TestEnv.h"

namespace {

using orvn::TSecretResult;
namespace fs = std::filesystem;

// Rebuilds the path where the store is expected to keep a key. Nothing is put between the folder
// and the key, so AgentDirectory() has to end with a separator. The text is taken as UTF-8,
// whatever the system code page.
fs::path SecretFile(const std::string& key) { return fs::u8path(orvn::AgentDirectory() + key + ".secret"); }

TEST(SecretStoreWin, TheFileHoldsNoClearText)
{
    orvn::test::TempHome home;
    auto store = orvn::CreateSecretStore();
    const std::string value = "plain-Secret-\xC3\xA4-value";
    store->Set("ProxyPass", value);
    const std::string bytes = orvn::test::ReadFile(SecretFile("ProxyPass"));
    // An empty read would let both searches below pass without proving anything.
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(bytes.find("plain-Secret"), std::string::npos);
    // Windows text is often held as UTF-16, so the value is also searched for in that form: 12
    // characters of two bytes each, 24 bytes in all. The ASCII start of the value is enough for
    // both searches.
    const std::wstring wide = L"plain-Secret";
    EXPECT_EQ(bytes.find(std::string(reinterpret_cast<const char*>(wide.data()), wide.size() * 2)),
              std::string::npos);
    EXPECT_EQ(store->Get("ProxyPass").Value, value);
    store->Delete("ProxyPass");
    EXPECT_FALSE(fs::exists(SecretFile("ProxyPass")));
}

TEST(SecretStoreWin, ADamagedOrMovedFileIsAFailureNotAValue)
{
    orvn::test::TempHome home;
    auto store = orvn::CreateSecretStore();
    store->Set("ProxyPass", "proxy");
    // The blob is bound to its key: copied under another name it does not open.
    fs::copy_file(SecretFile("ProxyPass"), SecretFile("VaultPassword"));
    // The file exists but cannot be opened under this key, so the answer is Failed and not
    // NotFound, with no part of the value handed out.
    TSecretResult r = store->Get("VaultPassword");
    EXPECT_EQ(r.State, TSecretResult::Failed);
    EXPECT_FALSE(r.Error.empty());
    EXPECT_TRUE(r.Value.empty());

    orvn::test::WriteFile(SecretFile("ProxyPass"), "damaged");
    r = store->Get("ProxyPass");
    EXPECT_EQ(r.State, TSecretResult::Failed);
    // The message has to name the key, so that a user can tell which secret must be entered again.
    EXPECT_NE(r.Error.find("ProxyPass"), std::string::npos) << r.Error;
    store->Set("ProxyPass", "again"); // a new value replaces the damaged one
    EXPECT_EQ(store->Get("ProxyPass").Value, "again");
}

TEST(SecretStoreWin, KeysNeverNameAPathOutsideTheAgentFolder)
{
    orvn::test::TempHome home;
    auto store = orvn::CreateSecretStore();
    // Each key would leave the folder or change the file meant: ".." climbs out, "a:b" names a
    // stream of the file "a" on NTFS, and an empty key leaves only the extension. Get reports the
    // refusal through its state, while Set and Delete raise.
    for (const std::string key : {"..\\outside", "../outside", "a:b", "", "C:\\x"}) {
        EXPECT_EQ(store->Get(key).State, TSecretResult::Failed) << key;
        EXPECT_THROW(store->Set(key, "v"), orvn::Exception) << key;
        EXPECT_THROW(store->Delete(key), orvn::Exception) << key;
    }
    EXPECT_FALSE(fs::exists(fs::u8path(orvn::AgentDirectory() + "../outside.secret")));
}

} // namespace
