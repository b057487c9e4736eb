// orvn.exe on a screen at 150 % (Wine's LogPixels at 144): the settings
// dialog and the About window open laid out for that DPI, as a Windows helper
// that opens them from the tray menu measures them.
#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/AgentProcess.h"
#include "tests/support/WineAgent_posix.h"
#include "ui/win/DpiScale.h"

using namespace orvn;
using namespace orvn::test;
using namespace std::chrono_literals;

namespace {

constexpr int kDpi = 144;

int At(int length) { return ScaleForDpi(length, kDpi); }

// dialogprobe's lines by their first word: the numbers after it.
std::map<std::string, std::vector<int>> Probe(WinePrefix& wine, const std::vector<std::string>& args)
{
    AgentProcess probe(wine.Scratch());
    wine.ConfigureProgram(probe, (WinTestBin() / "dialogprobe.exe").string());
    EXPECT_EQ(0, probe.Run(args, 120s)) << "the window did not open\n" << probe.Stderr();
    std::map<std::string, std::vector<int>> lines;
    std::istringstream in(probe.Stdout());
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string key;
        words >> key;
        for (int n = 0; words >> n;)
            lines[key].push_back(n);
    }
    return lines;
}

} // namespace

TEST(DialogDpi, TheSettingsDialogAndTheAboutWindowOpenLaidOutForTheScreensDpi)
{
    ASSERT_TRUE(std::filesystem::exists(WinTestBin() / "dialogprobe.exe")) << WinTestBin();
    WineAgent agent({"localhost:8000"}, [](WinePrefix& wine) {
        std::string err;
        EXPECT_EQ(0, wine.RunTool("/usr/bin/wine",
                                  {"reg", "add", R"(HKCU\Control Panel\Desktop)", "/v", "LogPixels", "/t", "REG_DWORD",
                                   "/d", std::to_string(kDpi), "/f"},
                                  120s, &err))
            << err;
    });
    ASSERT_EQ("", agent.Failure());

    // The tab control (2001) and the list of allowed sites (2004).
    auto settings = Probe(agent.Wine(), {"settings", "2001", "2004"});
    EXPECT_EQ((std::vector<int>{At(615), At(447)}), settings["client"]);
    EXPECT_EQ((std::vector<int>{At(16), At(16), At(584), At(416)}), settings["2001"]);
    // Its lines are of the dialog font at this DPI: 8 points are 16 pixels
    // (13 at 96 DPI).
    ASSERT_EQ(5u, settings["2004"].size());
    EXPECT_GE(settings["2004"][4], 16);

    // The Close button (2) 16 pixels from the corner, 88 x 25 at 96 DPI.
    auto about = Probe(agent.Wine(), {"about", "2"});
    EXPECT_EQ((std::vector<int>{At(500), At(300)}), about["client"]);
    EXPECT_EQ((std::vector<int>{At(500 - 16 - 88), At(300 - 16 - 25), At(88), At(25)}), about["2"]);
}
