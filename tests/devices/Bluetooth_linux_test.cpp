// The Linux bodies of the Bluetooth module: the connection over a local
// stream socket in place of RFCOMM, and the device list from a mocked BlueZ.
#include "devices/Bluetooth.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/MainThread.h"
#include "tests/devices/ChildProcess.h"
#include "tests/support/Raised.h"
#include "tests/support/TcpPeer.h"
#include "tests/support/TestEnv.h"

namespace orvn {
namespace {

using test::MessageOf;
using test::Spawn;
using test::StopChild;
using test::WaitExit;

// The connection's own behaviour over a local stream socket in place of RFCOMM.
TEST(BluetoothDevice, SendsEverythingAndReadsUntilTheRemoteCloses)
{
    int pair[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
    // A small send buffer makes the sends short.
    int small = 4096;
    ::setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);

    // main is declared before device, so it outlives it. SetMainThread gets a pointer to this
    // local, which is why it is reset to null before the test returns.
    QueueMainThread main;
    SetMainThread(&main);
    TBTDevice device;
    // With 8 bytes per read the 22-byte reply below needs at least three reads, 8, 8 and 6, so the
    // handler has to join the pieces.
    device.ReceiveBufferSize = 8;
    std::string received;
    device.OnReadData = [&] { received += device.ReadData(); };
    device.Attach(pair[0]);
    ASSERT_TRUE(device.Connected());

    std::string data(1 << 20, '\0');
    // i * 31 + 7 cut to a byte starts 7, 38, 69 and passes through all 256 values before it
    // repeats, so zero and high bytes are covered and misplaced ones show.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 31 + 7);
    std::string peer;
    // The peer must be drained while SendData runs: 1 MiB does not fit the small buffers, and
    // without a reader the send could not finish. The join comes before peer is compared.
    std::thread reader([&] {
        char chunk[65536];
        while (peer.size() < data.size()) {
            ssize_t n = ::read(pair[1], chunk, sizeof chunk);
            if (n <= 0)
                break;
            peer.append(chunk, static_cast<size_t>(n));
        }
    });
    EXPECT_EQ(0, device.SendData(data));
    reader.join();
    EXPECT_TRUE(peer == data) << "peer got " << peer.size() << " of " << data.size() << " bytes";

    const std::string reply = "0123456789ABCDEF-reply";
    ASSERT_EQ(ssize_t(reply.size()), ::write(pair[1], reply.data(), reply.size()));
    EXPECT_TRUE(main.RunUntil([&] { return received == reply; }, std::chrono::seconds(5))) << received;

    // The remote end closes: reading stops, a send then fails without a signal.
    ::close(pair[1]);
    EXPECT_TRUE(main.RunUntil([&] { return device.RemoteClosed(); }, std::chrono::seconds(5)));
    const std::string failure = MessageOf([&] {
        for (int i = 0; i < 100; ++i)
            device.SendData("after");
    });
    // EPIPE arrives as an exception; a SIGPIPE would by default end the test process.
    EXPECT_EQ("Error at Send: " + std::to_string(EPIPE), failure);
    device.Close();
    EXPECT_FALSE(device.Connected());
    EXPECT_EQ("Bluetooth comm is not open.", MessageOf([&] { device.SendData("x"); }));
    SetMainThread(nullptr);
}

// Without a read thread a close still ends the connection in order: input
// the device never read would otherwise make the close a reset.
TEST(BluetoothDevice, ABlockingConnectionClosesWithoutAReset)
{
    int pair[2] = {-1, -1};
    ASSERT_TRUE(test::TcpPeer::Pair(pair));
    TBTDevice device;
    device.Attach(pair[0]);
    test::TcpPeer::Write(pair[1], "never read by the device");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(0, device.SendData("bye"));
    device.Close();
    EXPECT_FALSE(device.Connected());

    EXPECT_EQ("bye", test::TcpPeer::Read(pair[1], 3, 3000));
    char byte;
    EXPECT_EQ(0, ::recv(pair[1], &byte, 1, 0)) << std::strerror(errno);
    ::close(pair[1]);
}

// A private bus with a mocked BlueZ on it, as the system bus of this process.
class MockedBlueZ {
public:
    MockedBlueZ()
    {
        const std::string socket = (dir_.Path() / "bus").string();
        address_ = "unix:path=" + socket;
        bus_ = Spawn({"/usr/bin/dbus-daemon", "--session", "--nofork", "--address=" + address_},
                     (dir_.Path() / "bus.log").string());
        // Waits up to 200 times 25 ms, 5 seconds, for the daemon's socket, since the mock and the
        // setup script need it.
        for (int i = 0; i < 200 && !std::filesystem::exists(socket); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
        // The mock inherits DBUS_SESSION_BUS_ADDRESS, so the variable has to be set before this
        // start.
        mock_ = Spawn({"/usr/bin/python3", "-m", "dbusmock", "--template", "bluez5", "--session"},
                      (dir_.Path() / "mock.log").string());
        const pid_t setup = Spawn({"/usr/bin/python3", ORVN_SOURCE_DIR "/tests/devices/fixtures/bluez_devices.py",
                                   address_},
                                  (dir_.Path() / "setup.log").string());
        // WaitExit is reached only when all three processes started. Waiting for the setup script
        // to end with 0 puts the devices in place before a test asks for them.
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
        // An empty oldSession_ stands for a variable that was not set, so it is removed again.
        if (!oldSession_.empty())
            ::setenv("DBUS_SESSION_BUS_ADDRESS", oldSession_.c_str(), 1);
        else
            ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    bool Ready() const { return ready_; }
    const std::string& Error() const { return error_; }

private:
    test::TempDir dir_;
    // The initialiser runs before the constructor body, so it still sees the value from before the
    // private bus.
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
    // Compared as exact text, so the order of the devices and of the keys counts too.
    EXPECT_EQ(R"([{"name":"Scale","address":"00:1A:7D:DA:71:13","class":7936,"connected":true,)"
              R"("remembered":false,"authenticated":false},)"
              R"({"name":"Drawer","address":"0A:0B:0C:0D:0E:0F","class":0,"connected":false,)"
              R"("remembered":false,"authenticated":false}])",
              list.dump());
}

TEST(BTDeviceManager, NoBusOrNoBlueZListsNothing)
{
    test::TempDir dir;
    // Nothing was created at this path, so the connection itself fails.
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
    // The clock starts when the bus is already up, so just the query is measured.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ("[]", manager.GetDevices().dump());
    // Staying under the list timeout shows the empty list came from an answer, not from waiting it
    // out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(TBTDeviceManager::kListTimeoutMs));
    StopChild(bus);
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

} // namespace
} // namespace orvn
