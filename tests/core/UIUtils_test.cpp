#include "core/UIUtils.h"

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/BrillTypes.h"
#include "tests/support/TestEnv.h"

namespace {

namespace fs = std::filesystem;
using orvn::test::TempDir;
using orvn::test::WriteFile;

// Points the caption loader at an empty temporary folder, so that a test sees only the files it
// writes itself.
class UIUtilsTest : public ::testing::Test {
protected:
    // Each test starts as the program does: nothing loaded yet.
    void SetUp() override
    {
        // With true, the status captions keep their "[PORT]" markers, as before any loading.
        // Without it they already hold "%s".
        orvn::ResetUICaptions(true);
        orvn::SetCaptionsFolder(dir_.Str());
    }
    void TearDown() override
    {
        // The folder setting is global and outlives the fixture, while dir_ is removed after this
        // method.
        orvn::SetCaptionsFolder("");
        orvn::ResetUICaptions();
    }
    // Writes the file under the name the loader looks for: "de" becomes orvn_ui.de.json.
    void WriteCaptions(const std::string& lang, const std::string& json)
    {
        WriteFile(dir_.Path() / ("orvn_ui." + lang + ".json"), json);
    }

    TempDir dir_;
};

TEST_F(UIUtilsTest, WithoutACaptionFileTheEnglishTextsStayWithPortMarkers)
{
    orvn::LoadUICaptions("xx");
    for (const auto& row : orvn::UICaptionTable()) {
        std::string expected = row.English;
        if (row.Value == &orvn::sysMenuWSSPort || row.Value == &orvn::sysMenuWSSWaiting)
            expected.replace(expected.find("[PORT]"), 6, "%s");
        EXPECT_EQ(*row.Value, expected) << row.Key;
    }
    EXPECT_EQ(orvn::sysMenuWSSPort, "WSS Port: %s");
    EXPECT_EQ(orvn::sysMenuWSSWaiting, "WSS is waiting for port %s to be ready...");
    EXPECT_FALSE(orvn::LangIsRTL);
    EXPECT_EQ(orvn::UICaptionTable().size(), 62u);
}

TEST_F(UIUtilsTest, OnlyTheExactPathsOfTheFileReplaceCaptions)
{
    // Most entries miss their caption by one detail: the case of the key, the group, or the level
    // of nesting. Those captions must stay English, and none of these entries is an error.
    WriteCaptions("de", R"json({
        "main": {"sysMenuQuit": "Beenden", "SysMenuAbout": "wrong case", "lblProxyHost": "wrong group",
                 "sysMenuWSSPort": "WSS-Port: [PORT] ([PORT])", "sysMenuVersion": 42, "unknownKey": "x"},
        "settings": {
            "tabProxy": {"lblProxyHost": "Rechner", "msgInvalidURL": "wrong group"},
            "lblProxyPort": "wrong group",
            "msgInvalidURL": "Ungültige URL:",
            "tabAdvOptions": {"chkUseSSLCaption": true}
        },
        "tabProxy": {"lblProxyUser": "wrong group"}
    })json");
    orvn::LoadUICaptions("de");
    EXPECT_EQ(orvn::sysMenuQuit, "Beenden");
    EXPECT_EQ(orvn::sysMenuAbout, "About");
    EXPECT_EQ(orvn::lblProxyHost, "Rechner");
    EXPECT_EQ(orvn::lblProxyPort, "Port");
    EXPECT_EQ(orvn::lblProxyUser, "Username");
    EXPECT_EQ(orvn::msgInvalidURL, "Ungültige URL:");
    EXPECT_EQ(orvn::sysMenuVersion, "42"); // a number is taken as its text
    EXPECT_EQ(orvn::chkUseSSLCaption, "true");
    // Each marker in a text is replaced, not just the first.
    EXPECT_EQ(orvn::sysMenuWSSPort, "WSS-Port: %s (%s)");
    // The file has no entry for this one, yet its built-in text gets "%s" as well.
    EXPECT_EQ(orvn::sysMenuWSSWaiting, "WSS is waiting for port %s to be ready...");
    EXPECT_FALSE(orvn::LangIsRTL);
}

TEST_F(UIUtilsTest, RightToLeftOnlyForHebrewAndArabicByExactCode)
{
    const struct {
        const char* Lang;
        bool Rtl;
    } cases[] = {{"he", true}, {"ar", true}, {"HE", false}, {"de", false}};
    for (const auto& c : cases) {
        // Clears the caption and the layout left by the row before, so that a row cannot pass on
        // an older result.
        orvn::ResetUICaptions(true);
        WriteCaptions(c.Lang, R"({"main": {"sysMenuQuit": "Q"}})");
        orvn::LoadUICaptions(c.Lang);
        EXPECT_EQ(orvn::LangIsRTL, c.Rtl) << c.Lang;
        EXPECT_EQ(orvn::sysMenuQuit, "Q") << c.Lang;
        // A caption that the file lacks stays English.
        EXPECT_EQ(orvn::sysMenuSettings, "Settings...") << c.Lang;
    }
    // A later language without a file keeps the layout already chosen.
    orvn::LoadUICaptions("ar");
    orvn::LoadUICaptions("zz");
    EXPECT_TRUE(orvn::LangIsRTL);
}

TEST_F(UIUtilsTest, ABrokenFileRaisesAndKeepsWhatWasReadBeforeIt)
{
    // The first three files parse, so captions are set one after another until the null, object or
    // array raises, and "A1" remains. The last three do not parse, and the failure comes before
    // any caption is set.
    const struct {
        const char* Json;
        bool AboutLoaded; // sysMenuAbout precedes the bad value
    } cases[] = {
        {R"({"main": {"sysMenuAbout": "A1", "sysMenuQuit": null}})", true},
        {R"({"main": {"sysMenuAbout": "A1", "sysMenuQuit": {"x": 1}}})", true},
        {R"({"main": {"sysMenuAbout": "A1", "sysMenuQuit": ["x"]}})", true},
        {R"({"main": {"sysMenuAbout": "A1", )", false},
        {"\xFF\xFE not json", false},
        {R"({"main": {"sysMenuAbout": "bad \xC3 utf-8"}})", false},
    };
    for (const auto& c : cases) {
        orvn::ResetUICaptions(true);
        WriteCaptions("de", c.Json);
        EXPECT_THROW(orvn::LoadUICaptions("de"), orvn::Exception) << c.Json;
        EXPECT_EQ(orvn::sysMenuAbout, c.AboutLoaded ? "A1" : "About") << c.Json;
        EXPECT_EQ(orvn::sysMenuSettings, "Settings...");
        // The failure came before the status captions were looked up.
        EXPECT_EQ(orvn::sysMenuWSSPort, "WSS Port: [PORT]");
    }

    // A folder in place of the file cannot be read.
    fs::create_directory(dir_.Path() / "orvn_ui.fr.json");
    EXPECT_THROW(orvn::LoadUICaptions("fr"), orvn::Exception);

    // The main form then falls back to the built-in captions.
    orvn::ResetUICaptions();
    EXPECT_EQ(orvn::sysMenuAbout, "About");
    // Reset without an argument gives texts ready for use, with "%s" in place of the marker that
    // the failed loads left standing.
    EXPECT_EQ(orvn::sysMenuWSSPort, "WSS Port: %s");
    EXPECT_FALSE(orvn::LangIsRTL);
}

TEST(UIUtils, FillPortReplacesTheMarkerAsText)
{
    EXPECT_EQ(orvn::FillPort("WSS Port: %s", "28443"), "WSS Port: 28443");
    EXPECT_EQ(orvn::FillPort("%s..%s", "1"), "1..1");
    // Other markers in a translation are plain text, never format directives.
    EXPECT_EQ(orvn::FillPort("%d %n %x 100% [%s]", "80"), "%d %n %x 100% [80]");
    // The inserted text is not searched again; otherwise a value holding the marker would be
    // replaced without end.
    EXPECT_EQ(orvn::FillPort("port %s", "%s"), "port %s");
}

// The caption files shipped with the agent.
TEST(UIUtils, ShippedCaptionFilesTranslateEveryCaption)
{
    // The path comes from the build, so the test finds the files whatever the working directory
    // is.
    const fs::path langs = fs::path(ORVN_SOURCE_DIR) / "resources" / "langs";
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(langs)) {
        const std::string name = entry.path().filename().string();
        if (entry.path().extension() != ".json")
            continue;
        // Stops on an unexpected name, since the next lines cut the language code out by position.
        ASSERT_EQ(name.rfind("orvn_ui.", 0), 0u) << name;
        ASSERT_EQ(name.size(), std::string("orvn_ui.xx.json").size()) << name;
        // "orvn_ui." has 8 characters and the length check leaves exactly two for the code, so
        // "orvn_ui.de.json" gives "de".
        const std::string lang = name.substr(8, 2);
        found.push_back(lang);

        nlohmann::json root = nlohmann::json::parse(orvn::test::ReadFile(entry.path()));
        for (const auto& row : orvn::UICaptionTable()) {
            // Turns group and key into a JSON pointer by changing dots to slashes: "main." and
            // "sysMenuQuit" give "/main/sysMenuQuit". Nothing is put between the two, so the dot
            // has to be part of the group.
            std::string pointer = "/";
            for (char ch : std::string(row.Group) + row.Key)
                pointer += ch == '.' ? '/' : ch;
            ASSERT_TRUE(root.contains(nlohmann::json::json_pointer(pointer))) << name << " lacks " << pointer;
            const auto& v = root.at(nlohmann::json::json_pointer(pointer));
            ASSERT_TRUE(v.is_string()) << name << " " << pointer;
            const std::string text = v.get<std::string>();
            EXPECT_FALSE(text.empty()) << name << " " << pointer;
            const bool status = row.Value == &orvn::sysMenuWSSPort || row.Value == &orvn::sysMenuWSSWaiting;
            // The marker must be there in the two status captions, or the port would not be shown,
            // and nowhere else.
            EXPECT_EQ(text.find("[PORT]") != std::string::npos, status) << name << " " << pointer;
            // A "%s" written in a translation would be taken for the port after loading, so files
            // may not use the sign at all.
            EXPECT_EQ(text.find('%'), std::string::npos) << name << " " << pointer;
        }

        orvn::SetCaptionsFolder(langs.string());
        // Each file starts from the unloaded texts, so the "%s" found below comes from loading
        // this one.
        orvn::ResetUICaptions(true);
        EXPECT_NO_THROW(orvn::LoadUICaptions(lang)) << name;
        EXPECT_NE(orvn::sysMenuWSSPort.find("%s"), std::string::npos) << name;
        EXPECT_EQ(orvn::LangIsRTL, lang == "he" || lang == "ar") << name;
    }
    // This test has no fixture to restore the globals, so it does so itself.
    orvn::SetCaptionsFolder("");
    orvn::ResetUICaptions();
    // Without files the loop would pass unchecked. Two known languages, one of them written right
    // to left, show that the folder was really read.
    EXPECT_NE(std::find(found.begin(), found.end(), "de"), found.end());
    EXPECT_NE(std::find(found.begin(), found.end(), "he"), found.end());
}

} // namespace
