// The real agent on a real X display: what a person sees of it on the desktop.
#include <chrono>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/AgentProcess.h"
#include "tests/support/FreePort.h"
#include "tests/support/VirtualDisplay_posix.h"

using namespace orvn::test;
using namespace std::chrono_literals;

namespace {

// Whether a window of the tray host ("panel", trayer's) holds a window of
// class "orvn": the agent's icon embedded in the tray.
bool IconInTray(const std::string& display, const std::filesystem::path& home)
{
    AgentProcess tree(home);
    tree.SetBinary("/usr/bin/xwininfo");
    tree.Run({"-display", display, "-root", "-tree"}, 10s);
    std::istringstream lines(tree.Stdout());
    size_t panelDepth = std::string::npos;
    for (std::string line; std::getline(lines, line);) {
        const size_t depth = line.find_first_not_of(' ');
        if (depth == std::string::npos)
            continue;
        if (panelDepth != std::string::npos && depth <= panelDepth)
            panelDepth = std::string::npos;
        if (line.find("(\"panel\" \"trayer\")") != std::string::npos)
            panelDepth = depth;
        else if (panelDepth != std::string::npos && line.find("(\"orvn\"") != std::string::npos)
            return true;
    }
    return false;
}

bool Eventually(const std::function<bool()>& check, std::chrono::seconds within)
{
    const auto until = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < until) {
        if (check())
            return true;
        std::this_thread::sleep_for(200ms);
    }
    return check();
}

// A session whose panel comes up after the agent, and a panel restarted: the
// icon goes into the tray each time one is there.
TEST(AgentDesktop, TheTrayIconAppearsWhenATrayHostStartsAfterTheAgent)
{
    AgentProcess agent;
    VirtualDisplay display(agent.Home());
    ASSERT_FALSE(display.Name().empty()) << "Xvfb did not start";
    const uint16_t port = FreePort();
    agent.WriteConfig({{"Port", std::to_string(port)}});
    {
        // The first start makes the authority and, on a display, says so in a
        // box that waits for a click: made beforehand, windowless.
        AgentProcess first(agent.Home());
        first.UnsetEnv("DISPLAY");
        first.SetEnv("QT_QPA_PLATFORM", "offscreen");
        first.Start({"-d"});
        ASSERT_TRUE(first.WaitListening(port)) << first.Stderr();
        first.Kill();
    }
    agent.SetEnv("DISPLAY", display.Name());
    agent.SetEnv("QT_QPA_PLATFORM", "xcb");
    agent.Start({"-d"});
    ASSERT_TRUE(agent.WaitListening(port)) << agent.Stderr();
    EXPECT_TRUE(Eventually([&] { return agent.Stderr().find("No system tray on this desktop yet") != std::string::npos; },
                           10s))
        << agent.Stderr();
    EXPECT_FALSE(IconInTray(display.Name(), agent.Home()));

    for (int round = 0; round < 2; ++round) {
        AgentProcess panel(agent.Home());
        panel.SetBinary("/usr/bin/trayer");
        panel.SetEnv("DISPLAY", display.Name());
        panel.Start({"--edge", "top"});
        EXPECT_TRUE(Eventually([&] { return IconInTray(display.Name(), agent.Home()); }, 20s))
            << "no icon in the tray host (round " << round << ")";
        panel.Kill();
    }
    EXPECT_TRUE(agent.Running());
    agent.Kill();
}

} // namespace
