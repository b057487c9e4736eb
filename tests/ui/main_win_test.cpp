// The main form's console options on Windows, where the program has no
// console: the answers come in message boxes.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/BrillResources.h"
#include "core/BrillUtils.h"
#include "core/ConfigManager.h"
#include "core/MainThread.h"
#include "core/SecretStore.h"
#include "tests/support/TestEnv.h"
#include "ui/HeadlessDesktop.h"
#include "ui/main.h"

using namespace orvn;

namespace {

// Keeps each message box for the test to inspect and answers OK at once, so FormCreate never waits
// for a user.
class RecordingDesktop : public THeadlessDesktop {
public:
    TModalResult MessageBox(const std::string& caption, const std::string& text, TMsgDlgType type,
                            TMsgDlgButtons buttons) override
    {
        Boxes.push_back({caption, text, type, buttons});
        return mrOk;
    }
    struct Box {
        std::string Caption, Text;
        TMsgDlgType Type;
        TMsgDlgButtons Buttons;
    };
    std::vector<Box> Boxes;
};

class MainFormWinTest : public ::testing::Test {
protected:
    // The setters receive plain pointers while the fixture keeps the objects. TearDown clears them
    // before the members are destroyed, so no global is left pointing at a dead object.
    void SetUp() override
    {
        SetSecretStore(secrets_.get());
        SetMainThread(&main_);
        SetDesktop(&desktop_);
    }
    void TearDown() override
    {
        SetDesktop(nullptr);
        SetMainThread(nullptr);
        SetSecretStore(nullptr);
    }
    // Declared first, so the temporary home exists before the other members are built and outlasts
    // them.
    test::TempHome home_;
    std::unique_ptr<SecretStore> secrets_ = CreateSecretStore();
    QueueMainThread main_;
    RecordingDesktop desktop_;
};

TEST_F(MainFormWinTest, TheVersionOptionAnswersInABoxAndEnds)
{
    TMainForm form(TCommandLine({"--version"}));
    // End is the result for a run that only answers an option and does not stay running.
    EXPECT_EQ(TMainForm::TStartResult::End, form.FormCreate());
    ASSERT_EQ(1u, desktop_.Boxes.size());
    EXPECT_EQ(ORVNPRODUCTNAME, desktop_.Boxes[0].Caption);
    EXPECT_EQ(GetVersionInfo(), desktop_.Boxes[0].Text);
    EXPECT_EQ(TMsgDlgType::mtInformation, desktop_.Boxes[0].Type);
    EXPECT_EQ(static_cast<TMsgDlgButtons>(mbOK), desktop_.Boxes[0].Buttons);
}

TEST_F(MainFormWinTest, VerboseSettingsChangesAreReportedInABoxWithCrLfLines)
{
    TMainForm form(TCommandLine({"--Port=28500", "--verbose"}));
    EXPECT_EQ(TMainForm::TStartResult::End, form.FormCreate());
    ASSERT_EQ(1u, desktop_.Boxes.size());
    // Compared whole: a heading, a blank line, then the changed setting, each line ending in CR
    // LF. The --verbose option itself must not appear as a setting.
    EXPECT_EQ("Configurations updated: \r\n\r\nPort=28500\r\n", desktop_.Boxes[0].Text);
    EXPECT_EQ(28500, TConfigManager::GetInteger("Port", 0));

    // Without --verbose the change is made silently.
    desktop_.Boxes.clear();
    // A different port from the first form's, so reading 28501 back proves that this run stored
    // its value and 28500 was not simply left over.
    TMainForm quiet(TCommandLine({"--Port=28501"}));
    EXPECT_EQ(TMainForm::TStartResult::End, quiet.FormCreate());
    EXPECT_TRUE(desktop_.Boxes.empty());
    EXPECT_EQ(28501, TConfigManager::GetInteger("Port", 0));
}

} // namespace
