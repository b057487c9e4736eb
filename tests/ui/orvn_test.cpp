// End to end through the real executable: start-up options, the single
// instance, and serving pages over TLS WebSocket.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/AgentProcess.h"
#include "tests/support/WSClient.h"

using namespace orvn::test;
using namespace std::chrono_literals;

namespace {

struct RunningAgent {
    AgentProcess agent;
    uint16_t port = FreePort();

    explicit RunningAgent(const std::string& allow = "localhost:8000\n", std::map<std::string, std::string> config = {})
    {
        config["Port"] = std::to_string(port);
        agent.WriteConfig(config);
        agent.WriteAllowList(allow);
        agent.Start({"-d"});
        EXPECT_TRUE(agent.WaitListening(port)) << agent.Stderr();
    }
};

nlohmann::json ReadJson(WSClient& ws)
{
    auto m = ws.Read();
    if (!m)
        return nullptr;
    return nlohmann::json::parse(m->Data);
}

std::string Upgrade(const std::string& target, const std::string& origin)
{
    std::string r = "GET " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                    "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    if (!origin.empty())
        r += "Origin: " + origin + "\r\n";
    return r + "\r\n";
}

} // namespace

TEST(AgentStartup, VersionPrintsOnlyTheVersionAndWritesNoSettings)
{
    AgentProcess agent;
    EXPECT_EQ(agent.Run({"-v", "--Port=29000"}), 0);
    EXPECT_EQ(agent.Stdout(), "1.0.0.1\n");
    EXPECT_FALSE(std::filesystem::exists(agent.AgentDir() / "orvn.config"));
}

TEST(AgentStartup, SettingsOptionsWriteReportAndEnd)
{
    AgentProcess agent;
    const uint16_t port = FreePort();
    EXPECT_EQ(agent.Run({"--Port=" + std::to_string(port), "--ProxyHost=proxy.local", "--verbose"}), 0);
    EXPECT_EQ(agent.Stdout(), "Configurations updated: \n\nProxyHost=proxy.local\nPort=" + std::to_string(port) + "\n");
    const std::string config = ReadFile(agent.AgentDir() / "orvn.config");
    EXPECT_NE(config.find("Port=\"" + std::to_string(port) + "\""), std::string::npos);

    EXPECT_EQ(agent.Run({"--ProxyHost=DELETE", "--verbose"}), 0);
    EXPECT_EQ(agent.Stdout(), "Configurations updated: \n\nProxyHost<deleted>\n");
    EXPECT_EQ(ReadFile(agent.AgentDir() / "orvn.config").find("ProxyHost"), std::string::npos);

    // The next normal start listens on the written port.
    agent.Start({});
    EXPECT_TRUE(agent.WaitListening(port)) << agent.Stderr();
}

TEST(AgentStartup, WrongPortAndOtherLetterCaseChangeNothing)
{
    AgentProcess agent;
    EXPECT_EQ(agent.Run({"--Port=70000"}), 0);
    EXPECT_NE(agent.Stderr().find("Port"), std::string::npos) << agent.Stderr();
    EXPECT_EQ(ReadFile(agent.AgentDir() / "orvn.config").find("70000"), std::string::npos);

    // --proxyhost is not an option of the agent: it starts as usual.
    const uint16_t port = FreePort();
    agent.WriteConfig({{"Port", std::to_string(port)}});
    agent.Start({"--proxyhost=x"});
    EXPECT_TRUE(agent.WaitListening(port));
    EXPECT_EQ(ReadFile(agent.AgentDir() / "orvn.config").find("proxyhost"), std::string::npos);
    EXPECT_EQ(ReadFile(agent.AgentDir() / "orvn.config").find("ProxyHost"), std::string::npos);
}

TEST(AgentStartup, UseSSLWithWrongTextEndsWithItsMessage)
{
    AgentProcess agent;
    agent.WriteConfig({{"Port", std::to_string(FreePort())}, {"UseSSL", "no"}});
    EXPECT_EQ(agent.Run({}), 0);
    EXPECT_NE(agent.Stderr().find("\"no\" is not a valid boolean."), std::string::npos) << agent.Stderr();
}

TEST(AgentStartup, SecondInstanceEndsWith200)
{
    RunningAgent first;
    AgentProcess second(first.agent.Home());
    EXPECT_EQ(second.Run({}, 10s), 200);
    EXPECT_EQ(second.Stderr(), "");
    EXPECT_EQ(second.Run({"-q"}, 10s), 200);
    EXPECT_NE(second.Stderr().find("Another instance of Orvane is already running."), std::string::npos);
    // The certificate run starts even while another instance runs.
    EXPECT_EQ(second.Run({"-c"}, 30s), 0) << second.Stderr();
}

TEST(AgentServing, AllowedPageIsGreetedOverTrustedTls)
{
    RunningAgent a;
    const std::string ca = ReadFile(a.agent.AgentDir() / "ca" / "orvn_ca.cer");
    ASSERT_FALSE(ca.empty());
    WSClient ws;
    // The server certificate chains to the agent's own authority for "localhost".
    ASSERT_EQ(ws.Connect("localhost", a.port, "/", "http://localhost:8000", true, ca), 101);
    auto greeting = ws.Read();
    ASSERT_TRUE(greeting);
    EXPECT_EQ(greeting->Data, "{\"version\":\"1.0.0.1\",\"connection\":\"CONNECTED\"}");
}

TEST(AgentServing, RefusedAndUnnamedPages)
{
    RunningAgent a("localhost:8000\n");
    orvn::test::WriteFile(a.agent.AgentDir() / "block_list", "evil.example\n");
    std::string response;
    EXPECT_EQ(RawHttp("127.0.0.1", a.port, Upgrade("/", "https://evil.example"), &response), 403) << response;
    // Neither list and nobody to ask (no display): refused for this connection.
    EXPECT_EQ(RawHttp("127.0.0.1", a.port, Upgrade("/", "https://other.example")), 403);
    // No Origin: closed before anything is sent.
    EXPECT_EQ(RawHttp("127.0.0.1", a.port, Upgrade("/", ""), &response), 0);
    EXPECT_EQ(response, "");
    // A plain request with an Origin is no WebSocket.
    EXPECT_EQ(RawHttp("127.0.0.1", a.port,
                      "GET / HTTP/1.1\r\nHost: localhost\r\nOrigin: http://localhost:8000\r\n\r\n"),
              426);
}

TEST(AgentServing, SpecialPathsAnswerEvenBlockedPages)
{
    RunningAgent a("");
    orvn::test::WriteFile(a.agent.AgentDir() / "block_list", "evil.example\n");
    WSClient info;
    ASSERT_EQ(info.Connect("127.0.0.1", a.port, "/getClientAppInfo", "https://evil.example"), 101);
    auto m = info.Read();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Data, "{\"version\":\"1.0.0.1\",\"os\":\"Linux\",\"arch\":\"x86_64\"}");

    // A registration from this machine is recorded and listed.
    EXPECT_EQ(RawHttp("127.0.0.1", a.port, "GET /setORVNInstance?user=alice&port=50123 HTTP/1.1\r\nHost: x\r\n\r\n"),
              200);
    EXPECT_EQ(RawHttp("127.0.0.1", a.port, "GET /setORVNInstance?user=alice&port=50124 HTTP/1.1\r\nHost: x\r\n\r\n"),
              200);
    // Pages cannot register, nor can a port outside 1..65535.
    EXPECT_EQ(RawHttp("127.0.0.1", a.port,
                      "GET /setORVNInstance?user=mallory&port=1 HTTP/1.1\r\nHost: x\r\nOrigin: http://x\r\n\r\n"),
              403);
    EXPECT_EQ(RawHttp("127.0.0.1", a.port, "GET /setORVNInstance?user=bob&port=70000 HTTP/1.1\r\nHost: x\r\n\r\n"),
              403);
    WSClient inst;
    ASSERT_EQ(inst.Connect("127.0.0.1", a.port, "/getInstances", "https://evil.example"), 101);
    auto list = ReadJson(inst);
    ASSERT_TRUE(list.contains("instances")) << list.dump();
    bool alice = false;
    for (auto& i : list["instances"]) {
        EXPECT_NE(i["user"], "mallory");
        EXPECT_NE(i["user"], "bob");
        if (i["user"] == "alice") {
            alice = true;
            EXPECT_EQ(i["port"], 50124);
        }
    }
    EXPECT_TRUE(alice) << list.dump();
}

TEST(AgentServing, BusyPortFallsBackAndRegistersWithTheMaster)
{
    RunningAgent master("");
    AgentProcess second;
    second.WriteConfig({{"Port", std::to_string(master.port)}});
    second.Start({"-d"});
    // The second agent logs the fall-back and registers its port with the master.
    nlohmann::json list;
    for (int i = 0; i < 100; ++i) {
        std::this_thread::sleep_for(100ms);
        WSClient inst;
        if (inst.Connect("127.0.0.1", master.port, "/getInstances", "http://x") != 101)
            continue;
        list = ReadJson(inst);
        if (list.is_object() && list["instances"].size() == 1 && list["instances"][0]["port"] != master.port)
            break;
    }
    ASSERT_TRUE(list.is_object());
    ASSERT_EQ(list["instances"].size(), 1u) << list.dump();
    const int fallback = list["instances"][0]["port"];
    EXPECT_NE(fallback, master.port);
    EXPECT_TRUE(second.WaitListening(static_cast<uint16_t>(fallback)));
    EXPECT_NE(second.Log().find("Main Server - Failed to bind socket to the default port. Try binding to another one."),
              std::string::npos)
        << second.Log();
}

TEST(AgentServing, PlainWebSocketWhenTlsIsOff)
{
    RunningAgent a("localhost:8000\n", {{"UseSSL", "false"}});
    WSClient ws;
    ASSERT_EQ(ws.Connect("127.0.0.1", a.port, "/", "http://localhost:8000", false), 101);
    EXPECT_TRUE(ws.Read());
}

TEST(AgentServing, BadRequestsGetErrorsAndTheConnectionGoesOn)
{
    RunningAgent a;
    WSClient ws;
    ASSERT_EQ(ws.Connect("127.0.0.1", a.port, "/", "http://localhost:8000"), 101);
    ASSERT_TRUE(ws.Read()); // greeting
    ws.SendText("{\"type\":\"ping\"}");
    auto e = ReadJson(ws);
    EXPECT_EQ(e.dump(), "{\"data\":\"Error: Malformed message. ID not found\",\"id\":\"NO_ID\",\"type\":\"error\"}");
    ws.SendText("not json at all");
    auto e2 = ReadJson(ws);
    EXPECT_EQ(e2["type"], "error");
    EXPECT_EQ(e2["id"], "NO_ID");
    ws.SendBinary(std::string("cpj", 3));
    auto e3 = ReadJson(ws);
    EXPECT_EQ(e3["data"], "Error: Malformed message. ID not found");
    EXPECT_FALSE(ws.Closed());
}

TEST(AgentServing, HugeEnvelopeIsRefusedWhileOtherPagesAreServed)
{
    RunningAgent a;
    WSClient big;
    ASSERT_EQ(big.Connect("127.0.0.1", a.port, "/", "http://localhost:8000"), 101);
    ASSERT_TRUE(big.Read()); // greeting
    // A million members (about 12 MB, well under the message cap).
    std::string text = "{\"id\":\"big\",\"type\":\"ping\"";
    for (int i = 0; i < 1000000; ++i)
        text += ",\"m" + std::to_string(i) + "\":0";
    text += "}";
    big.SendText(text);
    // Another page is greeted meanwhile: the main thread is not held up.
    const auto start = std::chrono::steady_clock::now();
    WSClient other;
    ASSERT_EQ(other.Connect("127.0.0.1", a.port, "/", "http://localhost:8000"), 101);
    auto greeting = other.Read(5s);
    ASSERT_TRUE(greeting);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    auto e = ReadJson(big);
    EXPECT_EQ(e.dump(), "{\"data\":\"Error: Malformed message. JSON has too many members\",\"id\":\"NO_ID\",\"type\":\"error\"}");
    // The connection goes on.
    big.SendText("{\"id\":\"1\",\"type\":\"ping\"}");
    auto pong = ReadJson(big);
    EXPECT_EQ(pong["id"], "1") << pong.dump();
}
