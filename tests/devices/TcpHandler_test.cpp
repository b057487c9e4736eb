#include "devices/TcpHandler.h"

#include <ctime>
#include <thread>

#include <gtest/gtest.h>

#include "tests/devices/ChannelTest.h"
#include "tests/support/TcpPeer.h"

namespace orvn {
namespace {

using test::TcpPeer;

// Processor time of the whole process, kernel and user, over all threads. A sleeping or blocked
// thread adds nothing, so the difference of two calls shows whether a background thread spins.
double CpuSeconds()
{
#ifdef _WIN32
    FILETIME created, exited, kernel, user;
    ::GetProcessTimes(::GetCurrentProcess(), &created, &exited, &kernel, &user);
    // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
    // The ticks are 100 ns long, hence the division by 1e7.
    const auto ticks = [](const FILETIME& t) { return (uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime; };
    return static_cast<double>(ticks(kernel) + ticks(user)) / 1e7;
#else
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
#endif
}

class TcpChannel : public test::ChannelTest {
protected:
    static void SetUpTestSuite() { RegisterTcpHandler(); }

    // Opens channel id to the peer and answers the accepted descriptor.
    int Open(const std::string& id, TcpPeer& peer, TJSONObject extra = TJSONObject::object())
    {
        // The system picks the peer's port at run time, so the entry is built from it, and set
        // before the request is sent.
        AllowOnly("127.0.0.1:" + std::to_string(peer.Port()) + "\n");
        // Address and port overwrite any in extra, which therefore only adds options.
        extra["address"] = "127.0.0.1";
        extra["port"] = peer.Port();
        Send(id, "tcp", extra);
        // The kernel completes the connection from the listen queue, so "Connected" can come
        // before Accept is called.
        const auto got = Take(1);
        EXPECT_EQ(std::vector<std::string>{MessageOf(id, {{"result", "Connected"}})}, Dumps(got));
        return peer.Accept();
    }
    // The "data" texts that came within ms, and whatever else came.
    std::string Received(int ms, std::vector<std::string>* others = nullptr, size_t* messages = nullptr)
    {
        std::string data;
        for (const auto& m : Quiet(ms)) {
            // Errors carry "data" as a plain string and the connect answer has an object without
            // "data", so both shapes are checked before the text is read.
            if (m.contains("data") && m["data"].is_object() && m["data"].contains("data")) {
                data += m["data"]["data"].get<std::string>();
                // Added to but not reset: the caller starts the counter at zero.
                if (messages)
                    ++*messages;
            } else if (others) {
                others->push_back(m.dump());
            }
        }
        return data;
    }
};

TEST_F(TcpChannel, RefusedRequestsEndWithTheirTextAndTheConnectionGoesOn)
{
    AllowOnly("10.0.0.5:9100\nprinter.test:9100\n");
    const std::string invalid = "TCP Comm required parameters were not specified or are invalid";
    struct Case {
        TJSONObject Data;
        std::string Text;
    } cases[] = {
        {{{"port", 9100}}, invalid},
        {{{"address", "10.0.0.5"}, {"port", 0}}, invalid},
        {{{"address", "10.0.0.5"}, {"port", "9100"}}, invalid},
        {{{"address", 10}, {"port", 9100}}, invalid},
        {{{"address", "10.0.0.5"}, {"port", 75636}}, invalid}, // 75636 & 0xFFFF would be 10100
        {{{"address", "10.0.0.5"}, {"port", -1}}, invalid},
        // Texts that would reach another host or port than the one checked.
        {{{"address", "10.0.0.5:9100"}, {"port", 9100}}, invalid},
        {{{"address", "printer.test/x"}, {"port", 9100}}, invalid},
        {{{"address", "user@printer.test"}, {"port", 9100}}, invalid},
        {{{"address", " 10.0.0.5"}, {"port", 9100}}, invalid},
        {{{"address", "010.0.0.5"}, {"port", 9100}}, invalid}, // octal: 8.0.0.5
        {{{"address", "167772165"}, {"port", 9100}}, invalid}, // 10.0.0.5 as one number
        {{{"address", "0x0a.0.0.5"}, {"port", 9100}}, invalid},
        // The system reads a text only up to its first NUL.
        {{{"address", std::string("printer.test\0.other", 19)}, {"port", 9100}}, invalid},
        {{{"address", std::string("10.0.0.5\0x", 10)}, {"port", 9100}}, invalid},
        {{{"address", "printer.test\n"}, {"port", 9100}}, invalid},
        {{{"address", "printer.\x01test"}, {"port", 9100}}, invalid},
        {{{"address", "10.0.0.5"}, {"port", 9101}}, "Cannot connect to `10.0.0.5:9101` because it's not in the allow list."},
        {{{"address", "*.test"}, {"port", 9100}}, invalid},
        {{{"address", "other.test"}, {"port", 9100}}, "Cannot connect to `other.test:9100` because it's not in the allow list."},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string id = "r" + std::to_string(n++);
        SCOPED_TRACE(c.Data.dump());
        Send(id, "tcp", c.Data);
        EXPECT_EQ((std::vector<std::string>{ErrorOf(id, c.Text), Last(id)}), Dumps(Take(2)));
    }
    // The same connection still opens a channel.
    TcpPeer peer;
    EXPECT_GE(Open("ok", peer), 0);
}

TEST_F(TcpChannel, BurstsAreMessagesAndTextFollowsTheDeviceRules)
{
    TcpPeer peer;
    // Sizes and times out of bounds or of another type take their defaults.
    const int fd = Open("b", peer, {{"receive_buffer_size", 1e12}, {"timeout", "soon"}});
    ASSERT_GE(fd, 0);

    // Pieces less than the burst time apart are one message.
    size_t messages = 0;
    for (int i = 0; i < 5; ++i) {
        TcpPeer::Write(fd, "p" + std::to_string(i));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ("p0p1p2p3p4", Received(400, nullptr, &messages));
    EXPECT_EQ(1u, messages);

    // A sequence split between bursts is carried over whole; bytes that are
    // no UTF-8 are Latin-1.
    TcpPeer::Write(fd, "caf\xC3");
    // C3 opens a two-byte sequence, so it is held back until the next burst.
    EXPECT_EQ("caf", Received(400));
    TcpPeer::Write(fd, "\xA9 \xFF\x80!");
    // The kept C3 joins A9 as one character. FF becomes U+00FF, which is C3 BF in UTF-8, and the
    // lone 80 becomes U+0080, C2 80.
    EXPECT_EQ("\xC3\xA9 \xC3\xBF\xC2\x80!", Received(400));
}

TEST_F(TcpChannel, AContinuousStreamComesInCappedPieces)
{
    TcpPeer peer;
    const int fd = Open("s", peer, {{"receive_buffer_size", 4096}});
    ASSERT_GE(fd, 0);
    std::string sent;
    for (int i = 0; sent.size() < 600 * 1024; ++i)
        sent += "line " + std::to_string(i) + "\n";
    std::thread writer([&] { TcpPeer::Write(fd, sent); });
    // A main thread busy elsewhere: the reader gathers up to its buffer cap meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::string got;
    size_t messages = 0, largest = 0;
    main_.RunUntil(
        [&] {
            for (const std::string& text : conn_->Texts()) {
                auto m = TJSONObject::parse(text);
                const std::string piece = m["data"]["data"].get<std::string>();
                largest = std::max(largest, piece.size());
                got += piece;
                ++messages;
            }
            conn_->ClearFrames();
            return got.size() >= sent.size();
        },
        std::chrono::seconds(10));
    writer.join();
    EXPECT_TRUE(got == sent) << got.size() << " of " << sent.size();
    // However far the reader ran ahead of the main thread, no piece is larger.
    EXPECT_LE(largest, TTcpClient::kPieceSize);
    EXPECT_GE(messages, (sent.size() + TTcpClient::kPieceSize - 1) / TTcpClient::kPieceSize);
}

TEST_F(TcpChannel, ThePeersLastBurstComesAndThenNothingSpins)
{
    TcpPeer peer;
    const int fd = Open("c", peer);
    ASSERT_GE(fd, 0);
    // The last burst ends in half a sequence: it is given as Latin-1, not kept.
    TcpPeer::Write(fd, "bye\xE2\x82");
    peer.CloseAccepted(fd);
    // E2 82 is two thirds of a three-byte sequence; as Latin-1 it becomes U+00E2 and U+0082, C3 A2
    // C2 82.
    EXPECT_EQ("bye\xC3\xA2\xC2\x82", Received(300));

    const double before = CpuSeconds();
    std::vector<std::string> others;
    // The peer's close alone tells the page nothing, neither an error nor last.
    EXPECT_EQ("", Received(500, &others));
    EXPECT_TRUE(others.empty());
    // A thread spinning through the 500 ms window would use about 0.5 s.
    EXPECT_LT(CpuSeconds() - before, 0.2) << "the reader keeps polling a closed socket";

    // Sending to a closed peer fails at the latest on the second send.
    std::vector<TJSONObject> end;
    // The first send can succeed, because the kernel learns of the closed peer only from the reset
    // that comes back.
    for (int i = 0; i < 20 && end.empty(); ++i) {
        Send("c", "tcp", {{"data", "late"}});
        end = Quiet(50);
    }
    ASSERT_EQ(2u, end.size());
    // rfind from position 0 tests for a prefix; the code after it is left open.
    EXPECT_EQ(0u, end[0]["data"].get<std::string>().rfind("Could not send data. Error code: ", 0)) << end[0].dump();
    EXPECT_EQ(Last("c"), end[1].dump());
}

TEST_F(TcpChannel, PageDataReachesThePeerAndCloseEndsAtOnce)
{
    TcpPeer peer;
    const int fd = Open("d", peer);
    ASSERT_GE(fd, 0);
    Send("d", "tcp", {{"data", "\xC3\xA9-ok"}});
    // The accented letter takes two bytes, so the text is 5 bytes long.
    EXPECT_EQ("\xC3\xA9-ok", TcpPeer::Read(fd, 5, 2000));
    Send("d", "tcp", {{"data", ""}});
    Send("d", "tcp", {{"data", 5}}); // not text: nothing
    EXPECT_TRUE(Quiet(50).empty());

    // Data waiting for the page when it closes is not sent after last.
    TcpPeer::Write(fd, "pending");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Close wins over data in the same request: the peer must not see the X.
    Send("d", "tcp", {{"close", true}, {"data", "X"}});
    EXPECT_EQ(std::vector<std::string>{Last("d")}, Dumps(Take(1)));
    // Read also returns an empty string after mere silence; only eof tells a closed connection
    // from that.
    bool eof = false;
    EXPECT_EQ("", TcpPeer::Read(fd, 1, 1000, &eof));
    EXPECT_TRUE(eof) << "the peer did not see the end";
    EXPECT_TRUE(Quiet(300).empty());
}

TEST_F(TcpChannel, ConnectFailuresAndAStalledConnectDoNotHoldTheMainThread)
{
    // A port nobody listens on.
    uint16_t closed;
    {
        // The listener closes at the end of this block, which leaves a port number that refuses
        // connections.
        TcpPeer gone;
        closed = gone.Port();
    }
    // A listener whose queue is full: the next connect gets no answer.
    TcpPeer stalled(0);
    // These connections are never accepted and use up the queue of the listener made with backlog
    // 0.
    std::vector<int> fillers;
    for (int i = 0; i < 8; ++i)
        fillers.push_back(TcpPeer::ConnectNoWait(stalled.Port()));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    TcpPeer live;
    AllowOnly("127.0.0.1:" + std::to_string(closed) + "\n127.0.0.1:" + std::to_string(stalled.Port()) +
              "\n127.0.0.1:" + std::to_string(live.Port()) + "\n");

    const auto start = std::chrono::steady_clock::now();
    // No time-out given: 1000 ms.
    Send("slow", "tcp", {{"address", "127.0.0.1"}, {"port", stalled.Port()}});
    Send("gone", "tcp", {{"address", "127.0.0.1"}, {"port", closed}});
    Send("live", "tcp", {{"address", "127.0.0.1"}, {"port", live.Port()}});
    // Both answered while the first connect still waits.
    auto first = Dumps(Take(3, std::chrono::milliseconds(600)));
    // The two channels may finish in either order, so the answers are sorted; the expected list
    // must be in sorted order too.
    std::sort(first.begin(), first.end());
    EXPECT_EQ((std::vector<std::string>{ErrorOf("gone", "Could not connect to `127.0.0.1:" + std::to_string(closed) +
                                                            "` - Error: " + std::to_string(TcpPeer::kRefused)),
                                        Last("gone"), MessageOf("live", {{"result", "Connected"}})}),
              first);
    EXPECT_EQ((std::vector<std::string>{ErrorOf("slow", "Could not connect to `127.0.0.1:" +
                                                            std::to_string(stalled.Port()) + "` - Error: " +
                                                            std::to_string(TcpPeer::kTimedOut)),
                                        Last("slow")}),
              Dumps(Take(2)));
    const auto took = std::chrono::steady_clock::now() - start;
    // The lower bound leaves 50 ms of slack under the default 1000 ms.
    EXPECT_GE(took, std::chrono::milliseconds(950));
    EXPECT_LT(took, std::chrono::milliseconds(3000));

    // A time-out of its own.
    const auto again = std::chrono::steady_clock::now();
    Send("short", "tcp", {{"address", "127.0.0.1"}, {"port", stalled.Port()}, {"timeout", 300}});
    EXPECT_EQ(2u, Take(2).size());
    // Less than the default 1000 ms, so the request's own 300 ms must have applied.
    EXPECT_LT(std::chrono::steady_clock::now() - again, std::chrono::milliseconds(900));

    // A close while connecting ends at once, and nothing comes after last.
    Send("cancel", "tcp", {{"address", "127.0.0.1"}, {"port", stalled.Port()}, {"timeout", 60000}});
    Send("cancel", "tcp", {{"close", true}});
    // With a time-out of 60 s, only the close can bring last within 500 ms.
    EXPECT_EQ(std::vector<std::string>{Last("cancel")}, Dumps(Take(1, std::chrono::milliseconds(500))));
    EXPECT_TRUE(Quiet(200).empty());
    // No TcpPeer owns these sockets, so the test closes them.
    for (int f : fillers)
        TcpPeer::Close(f);
}

} // namespace
} // namespace orvn
