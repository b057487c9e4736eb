#include "devices/Bluetooth.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "tests/support/Raised.h"

namespace orvn {
namespace {

using test::MessageOf;

// The system's codes for an address that is not valid and a missing socket family.
#ifdef _WIN32
constexpr int kInvalid = WSAEINVAL;
constexpr int kNoFamily = WSAEAFNOSUPPORT;
#else
constexpr int kInvalid = EINVAL;
constexpr int kNoFamily = EAFNOSUPPORT;
#endif

bool StartsWith(const std::string& text, const std::string& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

TEST(BluetoothAddress, TextsAndNumbers)
{
    EXPECT_EQ(0x001A7DDA7113ull, StringToBTAddress("00:1a:7d:da:71:13"));
    EXPECT_EQ(0x001A7DDA7113ull, StringToBTAddress("00:1A:7D:DA:71:13"));
    EXPECT_EQ(0xFFFFFFFFFFFFull, StringToBTAddress("ff:ff:ff:ff:ff:ff"));
    // Bad text gives 0 instead of an exception. That is the same number as 00:00:00:00:00:00,
    // which Connect refuses in the next test.
    for (const char* bad : {"00-1a-7d-da-71-13", "00:1a:7d:da:71", "00:1a:7d:da:71:13:", "00:1a:7d:da:71:13x",
                            "00:1a:7d:da:71:1g", "001:1a:7d:da:71:13", "", ":::::"})
        EXPECT_EQ(0u, StringToBTAddress(bad)) << bad;

    // The stored form has the least significant byte first, so stored[5] is printed first and
    // stored[0], 0x13, last.
    const uint8_t stored[6] = {0x13, 0x71, 0xDA, 0x7D, 0x1A, 0x00};
    EXPECT_EQ("00:1A:7D:DA:71:13", BTAddressToString(stored));
    EXPECT_EQ("00:1a:7d:da:71:13", BtAddressFormatToColons("00-1a-7d-da-71-13"));
}

TEST(BluetoothDevice, RefusesWhatCannotBeConnectedTo)
{
    struct Case {
        const char* Address;
        int32_t Channel;
    } cases[] = {{"00:11:22:33:44:55", 0}, {"00:11:22:33:44:55", 31}, {"00:11:22:33:44:55", -1},
                 {"00-11-22-33-44-55", 1}, {"00:00:00:00:00:00", 1},  {"", 1}};
    // Channels 0, 31 and -1 lie just outside the accepted 1 to 30. The setters take bad values
    // quietly and only Connect reports them, with the address text exactly as it was given.
    for (const Case& c : cases) {
        TBTDevice device;
        device.SetAddress(c.Address);
        device.SetChannel(c.Channel);
        EXPECT_EQ(std::string("Could not connect to `") + c.Address + "` Channel `" + std::to_string(c.Channel) +
                      "` - Error at Connect: " + std::to_string(kInvalid),
                  MessageOf([&] { device.Connect(); }));
        EXPECT_FALSE(device.Connected());
    }
    TBTDevice idle;
    EXPECT_EQ("Bluetooth comm is not open.", MessageOf([&] { idle.SendData("x"); }));
}

// There is no radio here: the system refuses the socket family or finds no
// route to the device. Either way the connect fails with its error text.
TEST(BluetoothDevice, ConnectWithoutARadioFailsWithItsText)
{
    TBTDevice device;
    device.SetAddress("00:11:22:33:44:55");
    device.SetChannel(1);
    device.ConnectTimeout = 3000;
    const std::string message = MessageOf([&] { device.Connect(); });
    EXPECT_TRUE(StartsWith(message, "Could not connect to `00:11:22:33:44:55` Channel `1` - Error at ")) << message;
    EXPECT_TRUE(message.find("Socket: ") != std::string::npos || message.find("Connect: ") != std::string::npos)
        << message;
    EXPECT_FALSE(device.Connected());
    // Only a note for the log: either failure passes the test.
    if (message.find("Socket: " + std::to_string(kNoFamily)) == std::string::npos)
        std::printf("note: this kernel has Bluetooth sockets; the connect itself failed: %s\n", message.c_str());
}

// With a radio and a paired serial device (ORVN_TEST_BT_ADDRESS, and
// ORVN_TEST_BT_CHANNEL, default 1) the real connect and send run too.
TEST(BluetoothDevice, RealDevice)
{
    const char* address = std::getenv("ORVN_TEST_BT_ADDRESS");
    if (!address || !*address)
        GTEST_SKIP() << "needs a Bluetooth radio and a paired RFCOMM device: set ORVN_TEST_BT_ADDRESS";
    const char* channel = std::getenv("ORVN_TEST_BT_CHANNEL");
    TBTDevice device;
    device.SetAddress(address);
    // Text that is no number becomes 0 through atoi, a channel that Connect refuses.
    device.SetChannel(channel ? std::atoi(channel) : 1);
    device.Connect();
    EXPECT_EQ(0, device.SendData("\r\n"));
}

} // namespace
} // namespace orvn
