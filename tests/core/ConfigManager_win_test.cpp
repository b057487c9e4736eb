// The settings file on Windows: in %LOCALAPPDATA%\.brillane\orvn\.
#include "core/ConfigManager.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "core/BrillUtils.h"
#include "tests/core/ConfigManagerFixture.h"

namespace {

using orvn::TConfigManager;
using orvn::test::ConfigManagerTest;

TEST_F(ConfigManagerTest, TheFileLivesInLocalAppDataAndIsMadeByTheFirstWrite)
{
    TConfigManager::Init();
    // The expected path is built as UTF-8, since path::string() on Windows would give the system's
    // narrow encoding and could differ for a home with other letters in it.
    EXPECT_EQ(TConfigManager::Config_FullPath(), orvn::PathUtf8(home_.Path()) + "\\.brillane\\orvn\\orvn.config");
    EXPECT_TRUE(std::filesystem::is_directory(home_.AgentDir()));
    EXPECT_FALSE(std::filesystem::exists(ConfigPath()));
    TConfigManager::InsertOrUpdate("ProxyHost", "proxy.example");
    const std::string text = orvn::test::ReadFile(ConfigPath());
    EXPECT_NE(text.find("<CONFIG ProxyHost=\"proxy.example\""), std::string::npos) << text;
    // One entry is the settings file itself, so the write left no temporary file beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home_.AgentDir()), std::filesystem::directory_iterator()), 1);
    Reopen();
    EXPECT_EQ(TConfigManager::Get("ProxyHost", ""), "proxy.example");
}

} // namespace
