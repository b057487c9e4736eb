#include "devices/BTHandler.h"

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <sys/socket.h>

#include <gtest/gtest.h>

#include "tests/devices/ChannelTest.h"
#include "tests/devices/ChildProcess.h"

namespace orvn {
namespace {

using test::Spawn;
using test::StopChild;
using test::TcpPeer;
using test::WaitExit;

class BTChannel : public test::ChannelTest {
protected:
    static void SetUpTestSuite() { RegisterBTHandler(); }
    void TearDown() override
    {
        test::ChannelTest::TearDown();
        TBTDevice::OpenSocket = nullptr;
        if (peer_ >= 0)
            ::close(peer_);
    }
    // The device's side of the channel is one end of a socket pair; the test
    // holds the other one.
    void UseSocketPair()
    {
        int pair[2];
        ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair));
        peer_ = pair[1];
        const int device = pair[0];
        TBTDevice::OpenSocket = [device, this](const std::string& address, int32_t channel, int) {
            opened_ = address + "#" + std::to_string(channel);
            return device;
        };
    }
    std::string Received(int ms)
    {
        std::string data;
        for (const auto& m : Quiet(ms))
            data += m["data"].contains("data") ? m["data"]["data"].get<std::string>() : "|" + m.dump();
        return data;
    }
    int peer_ = -1;
    std::string opened_;
};

TEST_F(BTChannel, RefusedRequestsEndWithTheirText)
{
    AllowOnly("00:1a:7d:da:71:13\n");
    const std::string invalid = "Bluetooth Comm required parameters were not specified or are invalid";
    struct Case {
        TJSONObject Data;
        std::string Text;
    } cases[] = {
        {{{"channel", 1}}, invalid},
        {{{"address", "00:1a:7d:da:71:13"}, {"channel", -1}}, invalid},
        {{{"address", "00:1a:7d:da:71:13"}, {"channel", 1e12}}, invalid},
        // Only the whole address, exactly as it is connected to.
        {{{"address", "00-1a-7d-da-71-13"}}, invalid},
        {{{"address", "0:1a:7d:da:71:13"}}, invalid},
        {{{"address", "00:1a:7d:da:71:13x"}}, invalid},
        {{{"address", "00:1a:7d:da:71:13\n"}}, invalid},
        {{{"address", "00:1a:7d:da:71"}}, invalid},
        {{{"address", 42}}, invalid},
        {{{"address", "00:1A:7D:DA:71:14"}}, "Cannot connect to Bluetooth device (00:1A:7D:DA:71:14) because it's not in the allow list."},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string id = "r" + std::to_string(n++);
        SCOPED_TRACE(c.Data.dump());
        Send(id, "bt", c.Data);
        EXPECT_EQ((std::vector<std::string>{ErrorOf(id, c.Text), Last(id)}), Dumps(Take(2)));
    }
}

// No radio here: the open fails, and the channel ends with that failure's
// text (the allow list is matched in any case).
TEST_F(BTChannel, AFailedOpenEndsTheChannelWithItsError)
{
    AllowOnly("00:1a:7d:da:71:13\n");
    for (int channel : {1, 0}) {
        SCOPED_TRACE(channel);
        Send("f", "bt", {{"address", "00:1A:7D:DA:71:13"}, {"channel", channel}});
        const auto got = Take(2, std::chrono::seconds(15));
        ASSERT_EQ(2u, got.size());
        EXPECT_EQ("error", got[0]["type"]);
        const std::string text = got[0]["data"].get<std::string>();
        EXPECT_EQ(0u, text.rfind("Could not connect to `00:1A:7D:DA:71:13` Channel `" + std::to_string(channel) +
                                     "` - Error at ",
                                 0))
            << text;
        EXPECT_EQ(Last("f"), got[1].dump());
    }
}

TEST_F(BTChannel, DataBothWaysUntilClose)
{
    UseSocketPair();
    AllowOnly("00:1a:7d:da:71:13\n");
    Send("d", "bt", {{"address", "00:1a:7d:da:71:13"}, {"channel", 3}});
    EXPECT_EQ(std::vector<std::string>{MessageOf("d", {{"result", "Connected"}})}, Dumps(Take(1)));
    EXPECT_EQ("00:1a:7d:da:71:13#3", opened_);

    TcpPeer::Write(peer_, "hi\xC3");
    EXPECT_EQ("hi", Received(200));
    TcpPeer::Write(peer_, "\xA9\xFE");
    EXPECT_EQ("\xC3\xA9\xC3\xBE", Received(200));

    Send("d", "bt", {{"data", "\xC3\xA9"}});
    EXPECT_EQ("\xC3\xA9", TcpPeer::Read(peer_, 2, 2000));
    Send("d", "bt", {{"data", ""}});
    EXPECT_TRUE(Quiet(50).empty());

    Send("d", "bt", {{"close", true}, {"data", "X"}});
    EXPECT_EQ(std::vector<std::string>{Last("d")}, Dumps(Take(1)));
    bool eof = false;
    EXPECT_EQ("", TcpPeer::Read(peer_, 1, 1000, &eof));
    EXPECT_TRUE(eof);
}

TEST_F(BTChannel, AVanishedDeviceFailsTheNextSend)
{
    UseSocketPair();
    AllowOnly("00:1a:7d:da:71:13\n");
    Send("v", "bt", {{"address", "00:1a:7d:da:71:13"}});
    EXPECT_EQ(1u, Take(1).size());
    TcpPeer::Write(peer_, "last");
    ::close(peer_);
    peer_ = -1;
    EXPECT_EQ("last", Received(200));
    Send("v", "bt", {{"data", "anyone?"}});
    const auto end = Take(2);
    ASSERT_EQ(2u, end.size());
    EXPECT_EQ(ErrorOf("v", "Error at Send: " + std::to_string(EPIPE)), end[0].dump());
    EXPECT_EQ(Last("v"), end[1].dump());
}

// ---------------------------------------------------------------- the device list

// A private bus with a mocked BlueZ on it, as the system bus of this process.
class MockedBlueZ {
public:
    MockedBlueZ()
    {
        const std::string socket = (dir_.Path() / "bus").string();
        address_ = "unix:path=" + socket;
        bus_ = Spawn({"/usr/bin/dbus-daemon", "--session", "--nofork", "--address=" + address_},
                     (dir_.Path() / "bus.log").string());
        for (int i = 0; i < 200 && !std::filesystem::exists(socket); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
        mock_ = Spawn({"/usr/bin/python3", "-m", "dbusmock", "--template", "bluez5", "--session"},
                      (dir_.Path() / "mock.log").string());
        const pid_t setup = Spawn({"/usr/bin/python3", ORVN_SOURCE_DIR "/tests/devices/fixtures/bluez_devices.py",
                                   address_},
                                  (dir_.Path() / "setup.log").string());
        ready_ = bus_ > 0 && mock_ > 0 && setup > 0 && WaitExit(setup) == 0;
        if (!ready_)
            error_ = test::ReadFile(dir_.Path() / "bus.log") + test::ReadFile(dir_.Path() / "mock.log") +
                     test::ReadFile(dir_.Path() / "setup.log");
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
    }
    ~MockedBlueZ()
    {
        StopChild(mock_);
        StopChild(bus_);
        ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
        if (!oldSession_.empty())
            ::setenv("DBUS_SESSION_BUS_ADDRESS", oldSession_.c_str(), 1);
        else
            ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    bool Ready() const { return ready_; }
    const std::string& Error() const { return error_; }

private:
    test::TempDir dir_;
    std::string oldSession_ = std::getenv("DBUS_SESSION_BUS_ADDRESS") ? std::getenv("DBUS_SESSION_BUS_ADDRESS") : "";
    std::string address_;
    pid_t bus_ = -1;
    pid_t mock_ = -1;
    bool ready_ = false;
    std::string error_;
};

TEST(BTDeviceManager, ListsPairedSerialPortDevicesFromBlueZ)
{
    MockedBlueZ bluez;
    ASSERT_TRUE(bluez.Ready()) << "needs dbus-daemon and python3-dbusmock: " << bluez.Error();
    TBTDeviceManager manager;
    const TJSONObject list = manager.GetDevices();
    EXPECT_EQ(R"([{"name":"Scale","address":"00:1A:7D:DA:71:13","class":7936,"connected":true,)"
              R"("remembered":false,"authenticated":false},)"
              R"({"name":"Drawer","address":"0A:0B:0C:0D:0E:0F","class":0,"connected":false,)"
              R"("remembered":false,"authenticated":false}])",
              list.dump());
}

TEST(BTDeviceManager, NoBusOrNoBlueZListsNothing)
{
    test::TempDir dir;
    const std::string missing = "unix:path=" + (dir.Path() / "none").string();
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", missing.c_str(), 1);
    TBTDeviceManager manager;
    EXPECT_EQ("[]", manager.GetDevices().dump());

    // A bus without BlueZ on it answers at once.
    const std::string socket = (dir.Path() / "bus").string();
    const std::string address = "unix:path=" + socket;
    const pid_t bus = Spawn({"/usr/bin/dbus-daemon", "--session", "--nofork", "--address=" + address},
                            (dir.Path() / "bus.log").string());
    for (int i = 0; i < 200 && !std::filesystem::exists(socket); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ("[]", manager.GetDevices().dump());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(TBTDeviceManager::kListTimeoutMs));
    StopChild(bus);
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

} // namespace
} // namespace orvn
