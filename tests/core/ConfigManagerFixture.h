// The settings store's test fixture: a fresh home and a store read anew.
#pragma once

#include <filesystem>

#include <gtest/gtest.h>

#include "core/ConfigManager.h"
#include "core/SecretStore.h"
#include "tests/support/TestEnv.h"

namespace orvn::test {

#define REQUIRE_SECRET_SERVICE()                                                                                     \
    if (!orvn::test::SecretServiceAvailable())                                                           \
    FAIL() << "No Secret Service on the session bus: run the tests through scripts/test.sh, which starts "         \
              "gnome-keyring in a private D-Bus session"

class ConfigManagerTest : public ::testing::Test {
protected:
    void SetUp() override { orvn::TConfigManager::Reset(); }
    void TearDown() override
    {
        orvn::TConfigManager::Reset();
        orvn::SetSecretStore(nullptr);
    }
    std::filesystem::path ConfigPath() const { return home_.AgentDir() / "orvn.config"; }
    // A new process: the document is read from the file again.
    static void Reopen()
    {
        orvn::TConfigManager::Reset();
        orvn::TConfigManager::Init();
    }

    TempHome home_;
};

} // namespace orvn::test
