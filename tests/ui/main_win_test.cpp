// The main form's console options on Windows, where the program has no
// console: the answers come in message boxes.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/BrillResources.h"
#include "core/BrillUtils.h"
#include "core/ConfigManager.h"
#include "core/MainThread.h"
#include "ui/HeadlessDesktop.h"
#include "ui/main.h"

using namespace orvn;

namespace {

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
    void SetUp() override
    {
        home_ = std::filesystem::temp_directory_path() /
                ("orvn-main-" + std::to_string(GetCurrentProcessId()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(home_);
        for (const wchar_t* name : {L"LOCALAPPDATA", L"APPDATA", L"USERPROFILE"}) {
            const wchar_t* old = _wgetenv(name);
            saved_.push_back({name, old ? old : L""});
            _wputenv_s(name, home_.wstring().c_str());
        }
        SetMainThread(&main_);
        SetDesktop(&desktop_);
    }
    void TearDown() override
    {
        SetDesktop(nullptr);
        SetMainThread(nullptr);
        for (const auto& [name, value] : saved_)
            _wputenv_s(name.c_str(), value.c_str());
        std::error_code ec;
        std::filesystem::remove_all(home_, ec);
    }
    std::filesystem::path home_;
    std::vector<std::pair<std::wstring, std::wstring>> saved_;
    QueueMainThread main_;
    RecordingDesktop desktop_;
};

TEST_F(MainFormWinTest, TheVersionOptionAnswersInABoxAndEnds)
{
    TMainForm form(TCommandLine({"--version"}));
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
    EXPECT_EQ("Configurations updated: \r\n\r\nPort=28500\r\n", desktop_.Boxes[0].Text);
    EXPECT_EQ(28500, TConfigManager::GetInteger("Port", 0));

    // Without --verbose the change is made silently.
    desktop_.Boxes.clear();
    TMainForm quiet(TCommandLine({"--Port=28501"}));
    EXPECT_EQ(TMainForm::TStartResult::End, quiet.FormCreate());
    EXPECT_TRUE(desktop_.Boxes.empty());
    EXPECT_EQ(28501, TConfigManager::GetInteger("Port", 0));
}

} // namespace
