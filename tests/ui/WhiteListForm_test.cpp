/*
 * Checks the form that asks whether a website may connect, using a desktop that answers from a
 * preset value and keeps what it was asked. A test sets Answer, runs Execute with an origin, then
 * looks at the recorded questions and boxes and at the allow_list and block_list files in a
 * temporary agent folder. The fixture registers the desktop globally for the length of a test,
 * which is how the form reaches it without being handed it. Failure cases put a folder or a
 * read-only file where the allow list belongs.
 */
#include "ui/WhiteListForm.h"

#include <filesystem>
#include <string>
#include <vector>


#include <gtest/gtest.h>

#include "core/BrillResources.h"
#include "core/BrillTypes.h"
#include "core/Desktop.h"
#include "core/UIUtils.h"
#include "tests/support/PlatformExpectations.h"
#include "tests/support/StubDesktop.h"
#include "tests/support/TestEnv.h"

namespace orvn {
namespace {

namespace fs = std::filesystem;

// Answers the ask dialog as told and records what was shown.
class FakeDesktop : public test::StubDesktop {
public:
    struct Asked {
        std::string Site;
        bool Known;
    };
    struct Box {
        std::string Caption, Text;
        TMsgDlgType Type;
        TMsgDlgButtons Buttons;
    };

    // Refuses without remembering unless a test says otherwise, which is why the origin table can
    // expect false from every Execute without setting an answer.
    TAskSiteAnswer Answer{mrNo, false};
    std::vector<Asked> AskedSites;
    std::vector<Box> Boxes;

    TModalResult MessageBox(const std::string& caption, const std::string& text, TMsgDlgType type,
                            TMsgDlgButtons buttons) override
    {
        Boxes.push_back({caption, text, type, buttons});
        return mrOk;
    }
    TAskSiteAnswer AskSite(const std::string& site, bool siteKnown) override
    {
        AskedSites.push_back({site, siteKnown});
        return Answer;
    }
};

class WhiteListFormTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The folder has to exist first, because some tests place their own allow_list in it
        // before the form runs.
        fs::create_directories(home_.AgentDir());
        SetDesktop(&desktop_);
    }
    // The global pointer refers to a member of the fixture, so it is cleared before that member is
    // destroyed.
    void TearDown() override { SetDesktop(nullptr); }

    // The list file's text; empty when it was never written.
    std::string List(const char* name) const
    {
        const fs::path p = home_.AgentDir() / name;
        // A missing file and an empty one give the same result, so a comparison with "" cannot
        // tell them apart.
        return fs::exists(p) ? test::ReadFile(p) : std::string();
    }

    test::TempHome home_;
    FakeDesktop desktop_;
};

TEST_F(WhiteListFormTest, ShowsTheLowerCaseHostAndPortAndKnowsWhichCanBeRemembered)
{
    struct Case {
        const char* Origin;
        const char* Shown;
        bool Known;
    };
    const Case cases[] = {
        {"https://Shop.Example.COM:8443", "shop.example.com:8443", true},
        {"http://LOCALHOST", "localhost", true},
        {"https://user@Host.Example:443/path?q=1#f", "host.example:443", true},
        {"null", "null", false}, // opaque origin: shown, never remembered
        {"NULL", "null", false},
        {"", "", false}, // no host: the unknown-website caption
    };
    for (const Case& c : cases) {
        // One desktop serves all rows; without the clearing, the second row would find two
        // questions and the size check would fail.
        desktop_.AskedSites.clear();
        EXPECT_FALSE(TWhiteListAskForm().Execute(c.Origin)) << c.Origin;
        ASSERT_EQ(desktop_.AskedSites.size(), 1u) << c.Origin;
        EXPECT_EQ(desktop_.AskedSites[0].Site, c.Shown) << c.Origin;
        EXPECT_EQ(desktop_.AskedSites[0].Known, c.Known) << c.Origin;
    }
}

TEST_F(WhiteListFormTest, AnswerAndRememberedEntryFollowTheButtonPressed)
{
    struct Case {
        const char* Name;
        const char* Origin;
        TAskSiteAnswer Answer;
        bool Allowed;
        const char* AllowList; // the one entry written, or none
        const char* BlockList;
    };
    // Builds the expected file text: "shop.example.com:8443" gains the platform's line end, while
    // "" stays "" and so stands for a list with no entry.
    auto file = [](const std::string& entry) { return entry.empty() ? entry : entry + test::ThisPlatform().ListLineEnd; };
    const Case cases[] = {
        {"allow, remembered", "https://Shop.Example.COM:8443", {mrYes, true}, true, "shop.example.com:8443", ""},
        {"block, remembered", "https://Shop.Example.COM:8443", {mrNo, true}, false, "", "shop.example.com:8443"},
        // Closing the window refuses this connection only.
        {"closed, box checked", "https://Shop.Example.COM:8443", {mrClose, true}, false, "", ""},
        {"allow, not remembered", "https://shop.example.com", {mrYes, false}, true, "", ""},
        {"block, not remembered", "https://shop.example.com", {mrNo, false}, false, "", ""},
        // Even a desktop that reports the disabled box as checked cannot remember these.
        {"null origin", "null", {mrYes, true}, true, "", ""},
        {"no host", "", {mrNo, true}, false, "", ""},
    };
    for (const Case& c : cases) {
        // Entries left by the previous row would be read as this row's result. Removing a file
        // that does not exist is no error here.
        fs::remove(home_.AgentDir() / "allow_list");
        fs::remove(home_.AgentDir() / "block_list");
        desktop_.Answer = c.Answer;
        EXPECT_EQ(TWhiteListAskForm().Execute(c.Origin), c.Allowed) << c.Name;
        EXPECT_EQ(List("allow_list"), file(c.AllowList)) << c.Name;
        EXPECT_EQ(List("block_list"), file(c.BlockList)) << c.Name;
        EXPECT_TRUE(desktop_.Boxes.empty()) << c.Name;
    }
}

TEST_F(WhiteListFormTest, PortThatIsNoNumberFailsBeforeTheDialog)
{
    // The "x" in 84x3 makes the port invalid, and the exception leaves Execute before AskSite is
    // called, so no question is recorded.
    EXPECT_THROW(TWhiteListAskForm().Execute("https://shop.example.com:84x3"), Exception);
    EXPECT_TRUE(desktop_.AskedSites.empty());
}

TEST_F(WhiteListFormTest, FailedListWriteShowsTheErrorBoxAndTheAnswerHolds)
{
    // A folder where the allow list belongs: no user, root included, can write it.
    const fs::path allow = home_.AgentDir() / "allow_list";
    // The inner folder makes allow_list a directory that is not empty, so a plain remove cannot
    // clear it out of the way either; the last check confirms it is still there.
    fs::create_directories(allow / "kept");
    desktop_.Answer = {mrYes, true};

    EXPECT_TRUE(TWhiteListAskForm().Execute("https://shop.example.com"));

    ASSERT_EQ(desktop_.Boxes.size(), 1u);
    const FakeDesktop::Box& box = desktop_.Boxes[0];
    EXPECT_EQ(box.Caption, ORVNPRODUCTNAME);
    EXPECT_EQ(box.Type, TMsgDlgType::mtError);
    EXPECT_EQ(box.Buttons, static_cast<TMsgDlgButtons>(mbOK));
    const std::string prefix = msgAllowBlockListError + " ";
    EXPECT_EQ(box.Text.substr(0, prefix.size()), prefix);
    EXPECT_GT(box.Text.size(), prefix.size()) << "the failure's message follows the caption";
    EXPECT_TRUE(fs::is_directory(allow / "kept"));
}

TEST_F(WhiteListFormTest, ReadOnlyListIsNotWritten)
{
    const fs::path allow = home_.AgentDir() / "allow_list";
    test::WriteFile(allow, "kept.example\n");
    fs::permissions(allow, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    desktop_.Answer = {mrYes, true};

    // Root writes read-only files: the case runs as an unprivileged user.
    const int rc = test::RunAsTestUser(home_.Path(), [&] {
        // The result is a bit per failed check, handed back as the return value: 5, for example,
        // means the answer was wrong and the file had changed, but one box was shown.
        int failures = 0;
        if (!TWhiteListAskForm().Execute("https://shop.example.com"))
            failures |= 1;
        if (desktop_.Boxes.size() != 1u)
            failures |= 2;
        if (test::ReadFile(allow) != "kept.example\n")
            failures |= 4;
        return failures;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(test::ReadFile(allow), "kept.example\n");
}

} // namespace
} // namespace orvn
