#include "core/SecretStore.h"

#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "core/BrillTypes.h"
#include "tests/support/TestEnv.h"

namespace {

using orvn::TSecretResult;
using orvn::test::TempHome;

#define REQUIRE_SECRET_SERVICE()                                                                                     \
    if (!orvn::test::SecretServiceAvailable())                                                                       \
    FAIL() << "No Secret Service on the session bus: run the tests through scripts/test.sh, which starts "         \
              "gnome-keyring in a private D-Bus session"

TEST(SecretStore, StoresReplacesAndDeletesOneItemPerKey)
{
    REQUIRE_SECRET_SERVICE();
    TempHome home;
    auto store = orvn::CreateSecretStore();

    EXPECT_EQ(store->Get("ProxyPass").State, TSecretResult::NotFound);

    store->Set("ProxyPass", "first");
    store->Set("ProxyPass", "p\xC3\xA4ss w\"rd"); // replaces, UTF-8 kept
    store->Set("VaultPassword", "");             // an empty secret is a value
    TSecretResult r = store->Get("ProxyPass");
    ASSERT_EQ(r.State, TSecretResult::Found) << r.Error;
    EXPECT_EQ(r.Value, "p\xC3\xA4ss w\"rd");
    r = store->Get("VaultPassword");
    ASSERT_EQ(r.State, TSecretResult::Found) << r.Error;
    EXPECT_EQ(r.Value, "");

    // A fresh store (another process) sees the same item.
    EXPECT_EQ(orvn::CreateSecretStore()->Get("ProxyPass").Value, "p\xC3\xA4ss w\"rd");

    store->Delete("ProxyPass");
    EXPECT_EQ(store->Get("ProxyPass").State, TSecretResult::NotFound);
    EXPECT_NO_THROW(store->Delete("ProxyPass")); // already gone
    EXPECT_EQ(store->Get("VaultPassword").State, TSecretResult::Found);
    store->Delete("VaultPassword");
}

TEST(SecretStore, ItemsBelongToOneAgentFolder)
{
    REQUIRE_SECRET_SERVICE();
    auto store = orvn::CreateSecretStore();
    {
        TempHome first;
        store->Set("VaultPassword", "of-the-first");
        {
            TempHome second;
            EXPECT_EQ(store->Get("VaultPassword").State, TSecretResult::NotFound);
            store->Set("VaultPassword", "of-the-second");
            store->Delete("VaultPassword");
        }
        TSecretResult r = store->Get("VaultPassword");
        EXPECT_EQ(r.State, TSecretResult::Found) << r.Error;
        EXPECT_EQ(r.Value, "of-the-first");
        store->Delete("VaultPassword");
    }
}

// Run in a child process: the session bus connection of this process must
// not be reused.
TEST(SecretStoreDeathTest, WithoutASessionBusReadsAnswerNoServiceAndWritesRaise)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempHome home;
    EXPECT_EXIT(
        {
            setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/orvn-no-bus", 1);
            auto store = orvn::CreateSecretStore();
            TSecretResult r = store->Get("ProxyPass");
            std::fprintf(stderr, "state=%d error=%s\n", static_cast<int>(r.State), r.Error.empty() ? "none" : "set");
            int thrown = 0;
            try {
                store->Set("ProxyPass", "x");
            } catch (const orvn::Exception& e) {
                thrown += std::string(e.what()).find("secret") != std::string::npos;
            }
            try {
                store->Delete("ProxyPass");
            } catch (const orvn::Exception&) {
                ++thrown;
            }
            std::fprintf(stderr, "thrown=%d\n", thrown);
            std::fflush(stderr);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "state=2 error=set\nthrown=2");
}

} // namespace
