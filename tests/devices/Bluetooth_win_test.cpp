// The Windows bodies of the Bluetooth module: the RFCOMM address, the connect,
// the read thread and the sends over a loopback Winsock socket in place of
// RFCOMM, and the device list through a stand-in BluetoothApis.dll.
#include "devices/Bluetooth.h"
#include "devices/Bluetooth_win.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "core/MainThread.h"
#include "core/WinText.h"
#include "tests/devices/LoopbackPeer_win.h"
#include "tests/support/Raised.h"

namespace orvn {
namespace {

using test::LoopbackPeer;
using test::MessageOf;
using namespace std::chrono_literals;

std::string Hex(const void* data, size_t size)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    // Bytes go out in memory order, high half first: 0x1A gives digits[1] and digits[10], "1A".
    // The byte order of a field therefore stays visible.
    for (size_t i = 0; i < size; ++i) {
        const auto b = static_cast<const uint8_t*>(data)[i];
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

TEST(BluetoothRFCOMM, TheSocketAddressIsPackedSockaddrBth)
{
    const TBTSocketFamily family = RFCOMMSocketFamily();
    EXPECT_EQ(32, family.Family);
    EXPECT_EQ(SOCK_STREAM, family.Type);
    EXPECT_EQ(3, family.Protocol);
    sockaddr_storage sa;
    // The filler makes a byte that MakeAddress leaves unwritten appear as EE in the hex text
    // below, where zeroed memory would hide it.
    std::memset(&sa, 0xEE, sizeof sa);
    // The length is 2 bytes of family, 8 of address, 16 of service class and 4 of port, 30 in all.
    // Padding before the 8-byte address would shift every later field.
    ASSERT_EQ(30, family.MakeAddress(StringToBTAddress("00:1a:7d:da:71:13"), 5, sa));
    // Family 32, the address least significant byte first, a zero service
    // class, the channel as port.
    EXPECT_EQ("2000" "1371DA7D1A000000" "00000000000000000000000000000000" "05000000", Hex(&sa, 30));
    // Channels 1 and 30 are the ends of the accepted range. A length of 0 stands for a refusal,
    // and a zero address is refused even with a good channel.
    struct Case {
        uint64_t Address;
        int32_t Channel;
        bool Accepted;
    } cases[] = {{1, 1, true}, {1, 30, true}, {1, 0, false}, {1, 31, false}, {1, -1, false}, {0, 1, false}};
    for (const Case& c : cases)
        EXPECT_EQ(c.Accepted ? 30 : 0, family.MakeAddress(c.Address, c.Channel, sa)) << c.Channel;
}

// Connects a TBTDevice to a loopback peer, with a queue as main thread. Calls posted by the read
// thread run only while a test is inside RunUntil, so deliveries_ and received_ change at known
// points and need no lock.
class BluetoothSocket : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The queue and the peer must be in place before a connect, which posts to the one and
        // reaches the other.
        SetMainThread(&main_);
        peer_.UseAsBluetooth();
        device_.SetAddress("00:1A:7D:DA:71:13");
        device_.SetChannel(1);
    }
    void TearDown() override
    {
        // Closing first ends the reading. The short run then drains calls still queued while the
        // members they refer to exist, and only after that is the main thread unset.
        device_.Close();
        main_.RunUntil([] { return false; }, 20ms);
        SetMainThread(nullptr);
    }
    // Connects on the read thread and answers the peer's side.
    SOCKET Open()
    {
        // The handler is set before the connect, so data that arrives right after it already finds
        // its receiver.
        device_.OnReadData = [this] {
            ++deliveries_;
            received_ += device_.ReadData();
        };
        // An empty text means success, so the start value has to differ from it to tell
        // "connected" from "not answered yet".
        std::string error = "(not told)";
        device_.ConnectAsync([&](const std::string& e) { error = e; });
        const SOCKET peer = peer_.Accept();
        EXPECT_TRUE(main_.RunUntil([&] { return error != "(not told)"; }, 5s));
        EXPECT_EQ("", error);
        return peer;
    }

    QueueMainThread main_;
    LoopbackPeer peer_;
    TBTDevice device_;
    std::string received_;
    // Counted apart from the bytes, because the delivery that reports a remote close adds nothing
    // to received_.
    int deliveries_ = 0;
};

TEST_F(BluetoothSocket, EachReadIsOneDeliveryAndARemoteCloseEndsReading)
{
    device_.SetTimeout(1000);
    const SOCKET peer = Open();
    ASSERT_NE(INVALID_SOCKET, peer);
    ASSERT_TRUE(device_.Connected());

    LoopbackPeer::Write(peer, "first");
    ASSERT_TRUE(main_.RunUntil([&] { return received_ == "first"; }, 5s)) << received_;
    // "second" is written only after "first" was delivered, as a stream could otherwise join both
    // into one read and the count of 2 would fail. The pause also leaves the thread waiting on an
    // idle link for a while.
    std::this_thread::sleep_for(300ms);
    LoopbackPeer::Write(peer, "second");
    ASSERT_TRUE(main_.RunUntil([&] { return received_ == "firstsecond"; }, 5s)) << received_;
    EXPECT_EQ(2, deliveries_);

    // The device's sends are queued for the thread and arrive whole, in order.
    std::string data(1 << 20, '\0');
    // Byte 0 is 7, byte 1 is 38, and the pattern repeats only after 256 bytes, so lost or swapped
    // pieces show up in the comparison.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 31 + 7);
    EXPECT_EQ(0, device_.SendData(data));
    EXPECT_EQ(0, device_.SendData("tail"));
    // One MiB plus the four bytes of "tail" is 1048580 bytes. Asking for exactly that many proves
    // that the second send waited for the first.
    const std::string got = LoopbackPeer::Read(peer, data.size() + 4, 5000);
    EXPECT_TRUE(got == data + "tail") << "peer got " << got.size() << " of " << data.size() + 4 << " bytes";

    // The remote side closes: the page's handler is told once, and the
    // thread reads no more instead of trying the closed socket again.
    EXPECT_FALSE(device_.RemoteClosed());
    ::shutdown(peer, SD_SEND);
    // The peer shut down only its sending half. The third delivery is the notice of that end, and
    // its ReadData adds no bytes.
    ASSERT_TRUE(main_.RunUntil([&] { return device_.RemoteClosed() && deliveries_ == 3; }, 5s)) << deliveries_;
    // Runs the queue for the full 300 ms, so a handler called over and over for the same end would
    // raise the count above 3.
    main_.RunUntil([] { return false; }, 300ms);
    EXPECT_EQ(3, deliveries_);
    EXPECT_EQ("firstsecond", received_);
}

TEST_F(BluetoothSocket, CloseUnderAnUnlimitedWaitEndsPromptlyAndCleanly)
{
    // With no time limit on the wait, the thread will not wake by itself, so Close has to end the
    // wait.
    device_.SetTimeout(-1);
    const SOCKET peer = Open();
    ASSERT_NE(INVALID_SOCKET, peer);
    LoopbackPeer::Write(peer, "unread by the page");
    ASSERT_TRUE(main_.RunUntil([&] { return deliveries_ == 1; }, 5s));
    EXPECT_EQ(0, device_.SendData("bye"));

    const auto start = std::chrono::steady_clock::now();
    // "bye" may still be queued here. Close has to send it and still return within the second
    // allowed below.
    device_.Close();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_FALSE(device_.Connected());
    // The peer reads what was sent, then an orderly end (not a reset).
    bool eof = false;
    // Starts at -1 so that the 0 expected below must have been written by Read.
    int error = -1;
    // Asks for 100 bytes though only three come, which makes Read go on to the end of the stream
    // and report how it ended.
    EXPECT_EQ("bye", LoopbackPeer::Read(peer, 100, 3000, &eof, &error));
    EXPECT_TRUE(eof);
    EXPECT_EQ(0, error);
    EXPECT_EQ("Bluetooth comm is not open.", MessageOf([&] { device_.SendData("x"); }));
}

TEST_F(BluetoothSocket, WithoutAReadThreadSendsBlockUntilEveryByteIsTaken)
{
    device_.Connect();
    const SOCKET peer = peer_.Accept();
    ASSERT_NE(INVALID_SOCKET, peer);
    ASSERT_TRUE(device_.Connected());
    const std::string data(5000, 'z');
    EXPECT_EQ(0, device_.SendData(data));
    EXPECT_EQ(data, LoopbackPeer::Read(peer, data.size(), 3000));
    device_.Close();
    EXPECT_EQ("Bluetooth comm is not open.", MessageOf([&] { device_.SendData("x"); }));

    // Nobody listens on channel 0's port: the connect itself fails.
    device_.SetChannel(0);
    EXPECT_EQ("Could not connect to `00:1A:7D:DA:71:13` Channel `0` - Error at Connect: " +
                  std::to_string(WSAECONNREFUSED),
              MessageOf([&] { device_.Connect(); }));
}

TEST_F(BluetoothSocket, AFailedOpenIsPostedWithItsText)
{
    device_.SetChannel(0);
    device_.OnReadData = [] {};
    std::string error = "(not told)";
    device_.ConnectAsync([&](const std::string& e) { error = e; });
    // ConnectAsync does not throw for a failed open. The text that Connect would throw comes as
    // the callback's argument, once the main thread runs.
    ASSERT_TRUE(main_.RunUntil([&] { return error != "(not told)"; }, 5s));
    EXPECT_EQ("Could not connect to `00:1A:7D:DA:71:13` Channel `0` - Error at Connect: " +
                  std::to_string(WSAECONNREFUSED),
              error);
    EXPECT_FALSE(device_.Connected());
}

// ---------------------------------------------------------------- the device list

std::wstring TestBin(const std::string& sub)
{
    // Expects an absolute path with forward slashes: "/b" and "bt" become "Z:\b\bt".
    std::string path = std::string(ORVN_WIN_TESTBIN) + "/" + sub;
    for (char& c : path)
        if (c == '/')
            c = '\\';
    return Utf8ToWide("Z:" + path);
}

// The folder setting outlasts a test, so each test here ends by resetting it for the next.
class BluetoothApis : public ::testing::Test {
protected:
    void TearDown() override { SetBluetoothApisFolder(L""); }
};

TEST_F(BluetoothApis, ListsEveryDeviceTheSystemKnows)
{
    SetBluetoothApisFolder(TestBin("bt"));
    // Setting the folder loads nothing yet; the first GetDevices does.
    EXPECT_FALSE(IsBluetoothApisLoaded());
    const TJSONObject list = TBTDeviceManager().GetDevices();
    ASSERT_TRUE(IsBluetoothApisLoaded());
    ASSERT_EQ(3u, list.size()) << list.dump();
    EXPECT_EQ(R"({"name":"Scale","address":"00:1A:7D:DA:71:13","class":7936,"connected":true,)"
              R"("remembered":true,"authenticated":true})",
              list[0].dump());
    // The name has characters outside ASCII and must come out as plain UTF-8, without escapes.
    EXPECT_EQ("{\"name\":\"Caisse \xC3\xA9\xE4\xB8\xAD\",\"address\":\"0A:0B:0C:0D:0E:0F\",\"class\":2360324,"
              "\"connected\":false,\"remembered\":true,\"authenticated\":false}",
              list[1].dump());
    // A name that fills the record's field is cut at 247 characters.
    std::string name;
    // The letters run A to Z and start over; the last, at index 246, is 'M' because 246 % 26 is
    // 12. A cut at another length fails the comparison.
    for (int i = 0; i < 247; ++i)
        name += static_cast<char>('A' + i % 26);
    EXPECT_EQ(name, list[2]["name"]);
    EXPECT_EQ("FF:EE:DD:CC:BB:AA", list[2]["address"]);

    // The search was closed again.
    auto open = reinterpret_cast<LONG(WINAPI*)()>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"BluetoothApis.dll"), "StandInOpenFinds")));
    ASSERT_NE(nullptr, open);
    EXPECT_EQ(0, open());
    // A second listing with the library already loaded must give the same result.
    EXPECT_EQ(list, TBTDeviceManager().GetDevices());
}

TEST_F(BluetoothApis, AMissingEntryPointFailsTheListAndAMissingLibraryListsNothing)
{
    SetBluetoothApisFolder(TestBin("bt-incomplete"));
    // The error names the missing function, and a library that is only partly usable does not
    // count as loaded.
    EXPECT_EQ("Symbol \"BluetoothFindDeviceClose\" was not found in BluetoothApis.dll",
              MessageOf([] { TBTDeviceManager().GetDevices(); }));
    EXPECT_FALSE(IsBluetoothApisLoaded());

    SetBluetoothApisFolder(TestBin("no-such-folder"));
    // A system without the library is a normal case: an empty list and no exception. The new
    // folder also takes effect after the failed load above.
    EXPECT_EQ("[]", TBTDeviceManager().GetDevices().dump());
    EXPECT_FALSE(IsBluetoothApisLoaded());
}

// Wine's BluetoothApis.dll ends the process at its first call: the list fails
// with a reason instead and the agent goes on.
TEST_F(BluetoothApis, WinesOwnLibraryIsNeverCalled)
{
    if (!::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version"))
        GTEST_SKIP() << "only under Wine is the system's BluetoothApis.dll Wine's";
    wchar_t system[MAX_PATH + 1];
    const UINT n = ::GetSystemDirectoryW(system, MAX_PATH);
    ASSERT_GT(n, 0u);
    SetBluetoothApisFolder(std::wstring(system, n));
    EXPECT_EQ(kBluetoothApisUnusable, MessageOf([] { TBTDeviceManager().GetDevices(); }));
    EXPECT_FALSE(IsBluetoothApisLoaded());
    EXPECT_EQ(kBluetoothApisUnusable, MessageOf([] { TBTDeviceManager().GetDevices(); }));
}

} // namespace
} // namespace orvn
