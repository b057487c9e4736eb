// The console options of orvn.exe answer in message boxes (the Windows
// program has no console): a Windows helper reads the box and presses OK.
#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/AgentProcess.h"
#include "tests/support/WineAgent_posix.h"

using namespace orvn::test;
using namespace std::chrono_literals;

namespace {

// Runs orvn.exe with args and answers the text of the box it shows; the
// program must end with 0 once the box is closed.
std::string BoxOf(WinePrefix& wine, const std::vector<std::string>& args)
{
    AgentProcess agent(wine.Scratch());
    wine.ConfigureExe(agent);
    agent.Start(args);
    AgentProcess reader(wine.Scratch());
    wine.ConfigureProgram(reader, (WinTestBin() / "boxreader.exe").string());
    EXPECT_EQ(reader.Run({"Orvane", "90"}, 120s), 0) << "no box came\n" << agent.Stderr();
    EXPECT_EQ(agent.Wait(60s), 0) << agent.Stderr();
    return reader.Stdout();
}

} // namespace

TEST(ConsoleBoxes, VersionAndVerboseAnswerInBoxes)
{
    ASSERT_NE(WinExe(), nullptr) << "ORVN_WIN_EXE names the cross-built orvn.exe";
    ASSERT_TRUE(std::filesystem::exists(WinTestBin() / "boxreader.exe")) << WinTestBin();
    WinePrefix wine;
    ASSERT_FALSE(wine.Display().empty());

    EXPECT_EQ(BoxOf(wine, {"--version"}), "1.0.0.1");
    EXPECT_EQ(BoxOf(wine, {"--Port=28500", "--verbose"}), "Configurations updated: \r\n\r\nPort=28500\r\n");
    // Without "verbose" the setting is written silently.
    AgentProcess quiet(wine.Scratch());
    wine.ConfigureExe(quiet);
    EXPECT_EQ(quiet.Run({"--Port=28501"}, 120s), 0) << quiet.Stderr();
}
