// Serial and TCP channels through orvn.exe under Wine: a page talks to the
// agent, which talks to a socat pseudo-terminal that the prefix maps to a COM
// port and to a loopback peer on the Linux side.
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/BrillTypes.h"
#include "tests/devices/SocatPty.h"
#include "tests/support/TcpPeer.h"
#include "tests/support/WineAgent_posix.h"

using namespace orvn::test;
using json = orvn::TJSONObject;

namespace {

// The port the prefix maps to the pseudo-terminal: a number Wine leaves free.
const std::string kComPort = "COM7";

class WindowsChannels : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        peer_ = new TcpPeer();
        agent_ = new WineAgent({"localhost:8000", kComPort, "127.0.0.1:" + std::to_string(peer_->Port())});
    }
    static void TearDownTestSuite()
    {
        delete agent_;
        delete peer_;
        agent_ = nullptr;
        peer_ = nullptr;
    }
    void SetUp() override
    {
        ASSERT_TRUE(agent_->Failure().empty()) << agent_->Failure();
        ws_ = agent_->Connect();
        ASSERT_TRUE(ws_);
    }

    void Send(const std::string& id, const std::string& type, const json& data)
    {
        json message = json::object();
        message["id"] = id;
        message["type"] = type;
        message["data"] = data.dump();
        ws_->SendText(message.dump());
    }
    // The next envelope, or null.
    json Next(std::chrono::milliseconds timeout = std::chrono::seconds(20))
    {
        auto m = ws_->Read(timeout);
        return m ? json::parse(m->Data) : json();
    }
    static std::string MessageOf(const std::string& id, const json& data)
    {
        return json({{"id", id}, {"type", "message"}, {"data", data}}).dump();
    }
    static std::string ErrorOf(const std::string& id, const std::string& text)
    {
        return json({{"id", id}, {"type", "error"}, {"data", text}}).dump();
    }
    static std::string Last(const std::string& id)
    {
        return R"({"id":")" + id + R"(","type":"message","last":true})";
    }

    static TcpPeer* peer_;
    static WineAgent* agent_;
    std::unique_ptr<WSClient> ws_;
};

TcpPeer* WindowsChannels::peer_ = nullptr;
WineAgent* WindowsChannels::agent_ = nullptr;

TEST_F(WindowsChannels, SerialCarriesLatin1BytesBothWaysAndEndsWhenThePortVanishes)
{
    TSocatPty pty((agent_->Wine().Prefix() / "dosdevices" / "com7").string());
    ORVN_REQUIRE_PTY(pty);
    const json settings = {{"port", kComPort}, {"baud_rate", 9600}, {"data_bits", 0},
                           {"flow_control", 0}, {"parity", 0},     {"stop_bits", 0}};
    Send("s", "serial", settings);
    EXPECT_EQ(MessageOf("s", {{"result", "Open"}}), Next().dump());

    // Each byte is one character U+0000..U+00FF, and a message waits for a line end.
    ASSERT_TRUE(TSocatPty::Write(pty.PeerB(), std::string("\xE9\xFF\x00 12.5", 8)));
    ASSERT_TRUE(TSocatPty::Write(pty.PeerB(), "g\r\n"));
    EXPECT_EQ(MessageOf("s", {{"data", std::string("\xC3\xA9\xC3\xBF\x00 12.5g\r\n", 13)}}), Next().dump());
    Send("s", "serial", {{"data", "TARE \xC3\xA9\xE2\x82\xAC\r"}});
    EXPECT_EQ("TARE \xE9?\r", TSocatPty::Read(pty.PeerB(), 8, 5000));
    // A pseudo-terminal has no modem lines.
    Send("s", "serial", {{"cts", true}});
    EXPECT_EQ(MessageOf("s", {{"cts", false}}), Next().dump());
    Send("s", "serial", {{"close", true}, {"data", "X"}});
    EXPECT_EQ(Last("s"), Next().dump());
    EXPECT_EQ("", TSocatPty::Read(pty.PeerB(), 1, 300));

    // Opened again, the channel ends once the device goes away.
    Send("v", "serial", settings);
    EXPECT_EQ(MessageOf("v", {{"result", "Open"}}), Next().dump());
    pty.Stop();
    EXPECT_EQ(ErrorOf("v", "The serial port " + kComPort + " was disconnected."), Next().dump());
    EXPECT_EQ(Last("v"), Next().dump());

    // A port that is not in the allow list is refused before it is opened.
    json other = settings;
    other["port"] = "COM8";
    Send("n", "serial", other);
    EXPECT_EQ(ErrorOf("n", "Cannot open the serial port `COM8` because it's not in the allow list."),
              Next().dump());
    EXPECT_EQ(Last("n"), Next().dump());
}

TEST_F(WindowsChannels, TcpCarriesDataBothWaysUntilClosedOnEitherSide)
{
    const json target = {{"address", "127.0.0.1"}, {"port", peer_->Port()}};
    Send("t", "tcp", target);
    EXPECT_EQ(MessageOf("t", {{"result", "Connected"}}), Next().dump());
    const int fd = peer_->Accept();
    ASSERT_GE(fd, 0);
    // UTF-8 passes, other bytes are Latin-1.
    TcpPeer::Write(fd, "status: \xC3\xA9\xFF");
    EXPECT_EQ(MessageOf("t", {{"data", "status: \xC3\xA9\xC3\xBF"}}), Next().dump());
    Send("t", "tcp", {{"data", "PING \xC3\xA9\r\n"}});
    EXPECT_EQ("PING \xC3\xA9\r\n", TcpPeer::Read(fd, 9, 5000));

    // The page closes: the peer reads the end.
    Send("t", "tcp", {{"close", true}});
    EXPECT_EQ(Last("t"), Next().dump());
    bool eof = false;
    EXPECT_EQ("", TcpPeer::Read(fd, 1, 5000, &eof));
    EXPECT_TRUE(eof);

    // Not allowed.
    Send("a", "tcp", {{"address", "127.0.0.1"}, {"port", peer_->Port() + 1}});
    EXPECT_EQ(ErrorOf("a", "Cannot connect to `127.0.0.1:" + std::to_string(peer_->Port() + 1) +
                               "` because it's not in the allow list."),
              Next().dump());
    EXPECT_EQ(Last("a"), Next().dump());

    // The peer closes: its last bytes come, and a later send fails the channel.
    Send("r", "tcp", target);
    EXPECT_EQ(MessageOf("r", {{"result", "Connected"}}), Next().dump());
    const int remote = peer_->Accept();
    ASSERT_GE(remote, 0);
    TcpPeer::Write(remote, "bye");
    peer_->CloseAccepted(remote);
    EXPECT_EQ(MessageOf("r", {{"data", "bye"}}), Next().dump());
    // The first send after the end may still be taken; the peer's reset fails the next.
    Send("r", "tcp", {{"data", "late"}});
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    Send("r", "tcp", {{"data", "late"}});
    const json end = Next();
    EXPECT_EQ("error", end.value("type", "")) << end.dump();
    EXPECT_EQ(0u, end.value("data", "").rfind("Could not send data. Error code: ", 0)) << end.dump();
    EXPECT_EQ(Last("r"), Next().dump());

}

} // namespace
