// Bluetooth through orvn.exe under Wine: the device list comes from the
// system folder's BluetoothApis.dll (the test build's stand-in, put there in
// place of Wine's own), and a channel opens only to an allowed address.
#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/WineAgent_posix.h"
#include "tests/support/WSClient.h"

using namespace orvn::test;
using namespace std::chrono_literals;

namespace {

// One agent under Wine serves the whole suite, while each test talks over a connection of its own,
// so replies to one test's ids never reach another.
class WindowsBluetooth : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The address is listed in lower case but requested in upper case below, so the second
        // test also relies on the allow list ignoring case.
        agent_ = new WineAgent({"localhost:8000", "00:1a:7d:da:71:13"}, [](WinePrefix& wine) {
            // The outcome is kept in a static because the result is only asserted later, in each
            // SetUp.
            installed_ = wine.InstallSystemDll(WinTestBin() / "bt" / "BluetoothApis.dll");
            // "n" means native only: Wine does not fall back to its built-in library if the copied
            // one fails to load.
            wine.AddDllOverrides("bluetoothapis=n");
        });
    }
    static void TearDownTestSuite()
    {
        delete agent_;
        agent_ = nullptr;
    }
    void SetUp() override
    {
        ASSERT_EQ("", agent_->Failure());
        ASSERT_TRUE(installed_) << "the stand-in BluetoothApis.dll is built into " << WinTestBin();
        ws_ = agent_->Connect();
        ASSERT_TRUE(ws_);
    }
    // The envelopes answering one request, up to its last one.
    std::vector<std::string> Ask(const std::string& id, const std::string& type, const nlohmann::json& data)
    {
        // The data travels as a string holding JSON, hence the two dumps: {"channel":1} is sent as
        // "{\"channel\":1}".
        ws_->SendText(nlohmann::json{{"id", id}, {"type", type}, {"data", data.dump()}}.dump());
        std::vector<std::string> got;
        // The 60 seconds apply to each read. On a timeout the envelopes so far are returned, and
        // the callers' checks on their number fail.
        while (auto m = ws_->Read(60s)) {
            got.push_back(m->Data);
            const auto j = nlohmann::json::parse(m->Data);
            if (j.value("last", false))
                break;
        }
        return got;
    }

    static WineAgent* agent_;
    static bool installed_;
    // GoogleTest builds a new fixture for each test, so this closes before TearDownTestSuite
    // deletes the agent.
    std::unique_ptr<WSClient> ws_;
};

WineAgent* WindowsBluetooth::agent_ = nullptr;
bool WindowsBluetooth::installed_ = false;

TEST_F(WindowsBluetooth, ListsTheDevicesOfTheSystemLibrary)
{
    const auto got = Ask("l", "bt_devices_list", nlohmann::json::object());
    ASSERT_EQ(2u, got.size());
    // ordered_json keeps the keys as they were sent, so the dumps below check field order too;
    // plain json would sort "address" first.
    const auto reply = nlohmann::ordered_json::parse(got[0]);
    ASSERT_EQ("message", reply["type"]) << got[0];
    const auto& list = reply["data"]["result"];
    ASSERT_EQ(3u, list.size()) << got[0];
    EXPECT_EQ(R"({"name":"Scale","address":"00:1A:7D:DA:71:13","class":7936,"connected":true,)"
              R"("remembered":true,"authenticated":true})",
              list[0].dump());
    EXPECT_EQ("{\"name\":\"Caisse \xC3\xA9\xE4\xB8\xAD\",\"address\":\"0A:0B:0C:0D:0E:0F\",\"class\":2360324,"
              "\"connected\":false,\"remembered\":true,\"authenticated\":false}",
              list[1].dump());
    // size() counts UTF-8 bytes, not characters.
    EXPECT_EQ(247u, list[2]["name"].get<std::string>().size());
    EXPECT_EQ(R"({"id":"l","type":"message","last":true})", got[1]);
}

TEST_F(WindowsBluetooth, OpensChannelsOnlyToAllowedAddresses)
{
    EXPECT_EQ((std::vector<std::string>{
                  R"({"id":"n","type":"error","data":"Cannot connect to Bluetooth device (00:1A:7D:DA:71:14) because it's not in the allow list."})",
                  R"({"id":"n","type":"message","last":true})"}),
              Ask("n", "bt", {{"address", "00:1A:7D:DA:71:14"}, {"channel", 1}}));

    // An allowed address gets as far as the system's socket, which Wine
    // does not have for Bluetooth.
    const auto got = Ask("a", "bt", {{"address", "00:1A:7D:DA:71:13"}, {"channel", 1}});
    ASSERT_EQ(2u, got.size());
    const auto error = nlohmann::json::parse(got[0]);
    EXPECT_EQ("error", error["type"]) << got[0];
    // rfind from position 0 yields 0 only for a matching prefix; the system's error text after it
    // is left open.
    EXPECT_EQ(0u, error["data"].get<std::string>().rfind(
                      "Could not connect to `00:1A:7D:DA:71:13` Channel `1` - Error at Socket: ", 0))
        << got[0];
    EXPECT_EQ(R"({"id":"a","type":"message","last":true})", got[1]);
}

// With Wine's own BluetoothApis.dll, whose functions end the process that
// calls them, the list is an error and the agent goes on serving.
TEST(WindowsBluetoothOfWine, TheListIsAnErrorAndTheAgentGoesOn)
{
    WineAgent agent({"localhost:8000"});
    ASSERT_EQ("", agent.Failure());
    auto ws = agent.Connect();
    ASSERT_TRUE(ws);
    auto ask = [&ws](const std::string& id, const std::string& type) {
        ws->SendText(nlohmann::json{{"id", id}, {"type", type}, {"data", "{}"}}.dump());
        const auto m = ws->Read(60s);
        return m ? nlohmann::json::parse(m->Data) : nlohmann::json();
    };
    const nlohmann::json list = ask("l", "bt_devices_list");
    EXPECT_EQ("error", list.value("type", "")) << list.dump();
    EXPECT_EQ(0u, list.value("data", "").rfind("Bluetooth cannot be used here: ", 0)) << list.dump();
    ws->Read(10s); // the request's last envelope
    const nlohmann::json about = ask("v", "about");
    EXPECT_EQ("message", about.value("type", "")) << about.dump();
    EXPECT_TRUE(agent.Agent().Running());
}

} // namespace
