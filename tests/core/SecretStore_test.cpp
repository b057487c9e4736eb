/*
 * Drives the platform's secret store through reading, writing, replacing and deleting, and checks
 * that an item belongs to the agent folder in force when the call is made. Both tests first
 * require a reachable store, then work under temporary homes, so that items of the real agent
 * folder stay out of play. Reads answer with a state beside the value, which keeps a missing item
 * apart from an empty one.
 */
#include "core/SecretStore.h"

#include <gtest/gtest.h>

#include "core/BrillTypes.h"
#include "tests/support/TestEnv.h"

namespace {

using orvn::TSecretResult;
using orvn::test::TempHome;

// The platform's store: the Secret Service on Linux (started by the test
// script), DPAPI files in the agent folder on Windows (always there).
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
    // Stops here on a failed read, since the value is worth comparing only when the state is
    // Found.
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
    // Deleting one key must leave the others: the empty secret stored above is still there.
    EXPECT_EQ(store->Get("VaultPassword").State, TSecretResult::Found);
    store->Delete("VaultPassword");
}

TEST(SecretStore, ItemsBelongToOneAgentFolder)
{
    REQUIRE_SECRET_SERVICE();
    // The store is made before either home and serves both, so the test also requires the folder
    // to be looked up at each call and not once at creation.
    auto store = orvn::CreateSecretStore();
    {
        TempHome first;
        store->Set("VaultPassword", "of-the-first");
        {
            // The inner home replaces the first one until the end of this block. The read after
            // the block relies on the first being in force again.
            TempHome second;
            EXPECT_EQ(store->Get("VaultPassword").State, TSecretResult::NotFound);
            store->Set("VaultPassword", "of-the-second");
            store->Delete("VaultPassword");
        }
        TSecretResult r = store->Get("VaultPassword");
        EXPECT_EQ(r.State, TSecretResult::Found) << r.Error;
        EXPECT_EQ(r.Value, "of-the-first");
        // Removes the item while its own home is still in force; after the block the same key
        // would mean an item of another folder.
        store->Delete("VaultPassword");
    }
}

} // namespace
