/*
 * Drives the Bluetooth channel through page requests while the test holds the far end of a local
 * connection that stands in for the device. A test sets the allow list, sends a request and
 * compares the envelopes that come back, mostly as whole dumps, so their order and exact text
 * count. For a working channel UseSocketPair has to come before the connecting request, and
 * TakePeer after "Connected" has arrived. The replaced opener is shared by the whole process, so
 * TearDown clears it between tests.
 */
#include "devices/BTHandler.h"

#include <string>

#include <gtest/gtest.h>

#include "tests/devices/ChannelTest.h"
#ifdef _WIN32
#include "tests/devices/LoopbackPeer_win.h"
#else
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace orvn {
namespace {

#ifdef _WIN32
using Peer = test::LoopbackPeer;
using TPeerSocket = SOCKET;
const TPeerSocket kNoPeer = INVALID_SOCKET;
#else
using Peer = test::TcpPeer;
using TPeerSocket = int;
const TPeerSocket kNoPeer = -1;
#endif

class BTChannel : public test::ChannelTest {
protected:
    static void SetUpTestSuite() { RegisterBTHandler(); }
    void TearDown() override
    {
        test::ChannelTest::TearDown();
#ifdef _WIN32
        loopback_.reset();
#else
        // OpenSocket is static, so the lambda would outlive this test and hand a stale descriptor
        // number to the next one.
        TBTDevice::OpenSocket = nullptr;
        if (peer_ != kNoPeer)
            ::close(peer_);
#endif
    }
    // The device's side of the channel is one end of a stream socket pair
    // (on Windows a loopback TCP connection made by the device's own
    // connect); the test holds the other one once "Connected" came.
    void UseSocketPair()
    {
#ifdef _WIN32
        loopback_ = std::make_unique<test::LoopbackPeer>();
        loopback_->UseAsBluetooth();
#else
        int pair[2];
        ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair));
        peer_ = pair[1];
        const int device = pair[0];
        // The same descriptor comes back for every call, so one UseSocketPair serves a single
        // open. Address and channel are ignored.
        TBTDevice::OpenSocket = [device](const std::string&, int32_t, int) { return device; };
#endif
    }
    void TakePeer()
    {
#ifdef _WIN32
        peer_ = loopback_->Accept();
#endif
        // Outside Windows peer_ was already set by UseSocketPair; on Windows the accept above
        // fills it.
        ASSERT_NE(kNoPeer, peer_);
    }
    void ClosePeer()
    {
#ifdef _WIN32
        ::shutdown(peer_, SD_SEND);
#else
        ::close(peer_);
        // Marks the descriptor as gone, so TearDown does not close a number that may have been
        // reused.
        peer_ = kNoPeer;
#endif
    }
    std::string Received(int ms)
    {
        std::string data;
        // An envelope without data bytes is added as "|" plus its dump, so an unexpected message
        // spoils the comparison and can be read in the failure.
        for (const auto& m : Quiet(ms))
            data += m["data"].contains("data") ? m["data"]["data"].get<std::string>() : "|" + m.dump();
        return data;
    }
    TPeerSocket peer_ = kNoPeer;
#ifdef _WIN32
    std::unique_ptr<test::LoopbackPeer> loopback_;
#endif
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
    TakePeer();

    Peer::Write(peer_, "hi\xC3");
    // \xC3 may begin a two-byte character, so it is held back. The next write completes it with
    // \xA9, while \xFE can never be UTF-8 and arrives as U+00FE, \xC3\xBE.
    EXPECT_EQ("hi", Received(200));
    Peer::Write(peer_, "\xA9\xFE");
    EXPECT_EQ("\xC3\xA9\xC3\xBE", Received(200));

    Send("d", "bt", {{"data", "\xC3\xA9"}});
    EXPECT_EQ("\xC3\xA9", Peer::Read(peer_, 2, 2000));
    Send("d", "bt", {{"data", ""}});
    EXPECT_TRUE(Quiet(50).empty());

    Send("d", "bt", {{"close", true}, {"data", "X"}});
    EXPECT_EQ(std::vector<std::string>{Last("d")}, Dumps(Take(1)));
    bool eof = false;
    // The close wins over the data in the same request: "X" is not written, and the device's side
    // meets just the end of the stream.
    EXPECT_EQ("", Peer::Read(peer_, 1, 1000, &eof));
    EXPECT_TRUE(eof);
}

// The device closing its end ends the channel at once: what came before it
// first, then the page is told.
TEST_F(BTChannel, ARemoteCloseEndsTheChannel)
{
    UseSocketPair();
    AllowOnly("00:1a:7d:da:71:13\n");
    Send("v", "bt", {{"address", "00:1a:7d:da:71:13"}});
    EXPECT_EQ(1u, Take(1).size());
    TakePeer();
    Peer::Write(peer_, "last\xC3");
    ClosePeer();
    // The bytes may come in one delivery or two; the end comes after them.
    std::string data;
    std::vector<std::string> end;
    // Stops once the two closing envelopes are in. Data arriving after the first of them would
    // land in end and fail the comparison.
    for (int i = 0; i < 10 && end.size() < 2; ++i) {
        for (const auto& m : Take(1)) {
            if (end.empty() && m["type"] == "message" && m["data"].contains("data"))
                data += m["data"]["data"].get<std::string>();
            else
                end.push_back(m.dump());
        }
    }
    // The final \xC3 never gets its second byte; the end of the channel releases it as U+00C3,
    // \xC3\x83.
    EXPECT_EQ("last\xC3\x83", data);
    EXPECT_EQ((std::vector<std::string>{ErrorOf("v", "The Bluetooth device closed the connection."), Last("v")}), end);
}

} // namespace
} // namespace orvn
