// Serial, TCP and Bluetooth channels end to end: a page talks to the real
// agent, which talks to pseudo-terminals and loopback peers.
#include <dirent.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "core/BrillTypes.h"
#include "tests/devices/SocatPty.h"
#include "tests/support/AgentProcess.h"
#include "tests/support/TcpPeer.h"
#include "tests/support/WSClient.h"

namespace orvn {
namespace {

using json = orvn::TJSONObject;
using test::AgentProcess;
using test::TcpPeer;
using test::TSocatPty;
using test::WSClient;

// Builds an envelope whose data is itself JSON text, not an object: {"port":1} travels as the
// string "{\"port\":1}".
std::string Request(const std::string& id, const std::string& type, const json& data)
{
    json message = json::object();
    message["id"] = id;
    message["type"] = type;
    message["data"] = data.dump();
    return message.dump();
}

// A page on its own connection to the agent.
class Page {
public:
    explicit Page(uint16_t port)
    {
        EXPECT_EQ(101, ws_.Connect("127.0.0.1", port, "/", "http://localhost:8000"));
        EXPECT_TRUE(ws_.Read()); // greeting
    }
    void Send(const std::string& id, const std::string& type, const json& data) { ws_.SendText(Request(id, type, data)); }
    // The next envelope for id (others are kept for later), or null.
    json Next(const std::string& id, std::chrono::milliseconds timeout = std::chrono::seconds(10))
    {
        // Kept envelopes are searched first and in arrival order, so several messages for one id
        // come out in the order they were received.
        for (auto it = kept_.begin(); it != kept_.end(); ++it) {
            if ((*it)["id"] == id) {
                json found = *it;
                kept_.erase(it);
                return found;
            }
        }
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < until) {
            // Each read gets only the time that remains, so traffic for other ids cannot stretch
            // the wait beyond timeout.
            auto m = ws_.Read(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
            if (!m)
                break;
            json envelope = json::parse(m->Data);
            if (envelope["id"] == id)
                return envelope;
            kept_.push_back(envelope);
        }
        // A timeout and a read that yields nothing both end here with null, which ExpectMessage
        // and ExpectLast turn into a failed comparison with "null".
        return nullptr;
    }
    // The error text and then last for id.
    void ExpectError(const std::string& id, const std::string& text)
    {
        // Takes two envelopes in order, so a channel that reports an error without ending, or ends
        // first, fails here.
        json error = Next(id);
        EXPECT_EQ("error", error.value("type", "")) << error.dump();
        EXPECT_EQ(text, error.value("data", "")) << error.dump();
        EXPECT_EQ(R"({"id":")" + id + R"(","type":"message","last":true})", Next(id).dump());
    }
    void ExpectMessage(const std::string& id, const json& data)
    {
        json m = Next(id);
        EXPECT_EQ(data.dump(), m.is_object() && m.contains("data") ? m["data"].dump() : m.dump());
    }
    void ExpectLast(const std::string& id)
    {
        EXPECT_EQ(R"({"id":")" + id + R"(","type":"message","last":true})", Next(id).dump());
    }
    WSClient& Socket() { return ws_; }

private:
    WSClient ws_;
    std::vector<json> kept_;
};

size_t Entries(const std::string& folder)
{
    size_t count = 0;
    if (DIR* dir = ::opendir(folder.c_str())) {
        // Names with a leading dot are skipped, which drops "." and ".."; what is left under /proc
        // is one entry per descriptor or thread. A folder that cannot be opened counts as 0.
        while (dirent* e = ::readdir(dir))
            count += e->d_name[0] != '.';
        ::closedir(dir);
    }
    return count;
}

class AgentChannels : public ::testing::Test {
protected:
    void Start(const std::string& allow)
    {
        // The port and both files must be in place before the agent starts; WaitListening then
        // holds the test back until a Page can connect.
        port_ = test::FreePort();
        agent_.WriteConfig({{"Port", std::to_string(port_)}});
        agent_.WriteAllowList("localhost:8000\n" + allow);
        agent_.Start({"-d"});
        ASSERT_TRUE(agent_.WaitListening(port_)) << agent_.Stderr();
    }
    size_t Descriptors() const { return Entries("/proc/" + std::to_string(agent_.Pid()) + "/fd"); }
    size_t Threads() const { return Entries("/proc/" + std::to_string(agent_.Pid()) + "/task"); }
    // Waits until counting gives the expected figure (the agent frees what a
    // closed connection held shortly after it).
    static size_t Settled(const std::function<size_t()>& count, size_t expected)
    {
        // Polls at most 100 times with 50 ms between, about 5 seconds, and stops at the first
        // match. The last count is returned either way, so a failed comparison shows the real
        // figure.
        size_t now = count();
        for (int i = 0; i < 100 && now != expected; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            now = count();
        }
        return now;
    }
    AgentProcess agent_;
    uint16_t port_ = 0;
};

TEST_F(AgentChannels, TcpCarriesDataBothWaysAndBadRequestsGetTheirTexts)
{
    TcpPeer peer;
    uint16_t closed;
    {
        // gone gives up its port at the end of this block, which leaves a number that refuses
        // connections for the b3 case.
        TcpPeer gone;
        closed = gone.Port();
    }
    const std::string here = "127.0.0.1:" + std::to_string(peer.Port());
    Start(here + "\n127.0.0.1:" + std::to_string(closed) + "\n");
    Page page(port_);

    page.Send("t", "tcp", {{"address", "127.0.0.1"}, {"port", peer.Port()}});
    page.ExpectMessage("t", {{"result", "Connected"}});
    const int fd = peer.Accept();
    ASSERT_GE(fd, 0);
    // \xC3\xA9 is valid UTF-8 and passes unchanged. The lone \xFF is not, so it is read as the
    // character U+00FF and reaches the page as \xC3\xBF.
    TcpPeer::Write(fd, "status: \xC3\xA9\xFF");
    page.ExpectMessage("t", {{"data", "status: \xC3\xA9\xC3\xBF"}});
    page.Send("t", "tcp", {{"data", "PING\r\n"}});
    EXPECT_EQ("PING\r\n", TcpPeer::Read(fd, 6, 3000));

    // Bad requests on the same connection, while the channel stays open.
    page.Send("b1", "tcp", {{"address", "127.0.0.1"}, {"port", "9100"}});
    // The port was sent as a string, and it is refused although its digits form a valid port.
    page.ExpectError("b1", "TCP Comm required parameters were not specified or are invalid");
    page.Send("b2", "tcp", {{"address", "127.0.0.1"}, {"port", peer.Port() + 1}});
    page.ExpectError("b2", "Cannot connect to `127.0.0.1:" + std::to_string(peer.Port() + 1) +
                               "` because it's not in the allow list.");
    // closed is in the list, so this request gets past it and fails at the connect itself.
    page.Send("b3", "tcp", {{"address", "127.0.0.1"}, {"port", closed}});
    page.ExpectError("b3", "Could not connect to `127.0.0.1:" + std::to_string(closed) + "` - Error: " +
                               std::to_string(ECONNREFUSED));

    TcpPeer::Write(fd, "still here");
    page.ExpectMessage("t", {{"data", "still here"}});
    page.Send("t", "tcp", {{"close", true}});
    page.ExpectLast("t");
    bool eof = false;
    TcpPeer::Read(fd, 1, 2000, &eof);
    EXPECT_TRUE(eof);
}

TEST_F(AgentChannels, SerialCarriesLinesAndEndsWhenThePortVanishes)
{
    TSocatPty pty;
    ORVN_REQUIRE_PTY(pty);
    Start(pty.A() + "\n");
    Page page(port_);
    const json settings = {{"port", pty.A()}, {"baud_rate", 9600}, {"data_bits", 0},
                           {"flow_control", 0}, {"parity", 0},     {"stop_bits", 0}};
    page.Send("s", "serial", settings);
    page.ExpectMessage("s", {{"result", "Open"}});
    ASSERT_EQ(6, ::write(pty.PeerB(), "12.5g\n", 6));
    page.ExpectMessage("s", {{"data", "12.5g\n"}});
    page.Send("s", "serial", {{"data", "TARE\r"}});
    EXPECT_EQ("TARE\r", TSocatPty::Read(pty.PeerB(), 5, 3000));
    page.Send("s", "serial", {{"cts", true}});
    // The true in the request only asks for the line; the answer carries its state, false on this
    // pseudo-terminal.
    page.ExpectMessage("s", {{"cts", false}});

    json wrong = settings;
    wrong["baud_rate"] = "9600";
    page.Send("w", "serial", wrong);
    page.ExpectError("w", "Serial Port required parameters were not specified or are invalid");

    pty.Stop();
    // No request prompts this error: it arrives because the agent notices by itself that the port
    // is gone.
    page.ExpectError("s", "The serial port " + pty.A() + " was disconnected.");
}

TEST_F(AgentChannels, BluetoothOpenFailureReachesThePage)
{
    Start("00:1a:7d:da:71:13\n");
    Page page(port_);
    // The list holds the address in lower case and the request has upper case; the open is still
    // attempted, and the text repeats the request's spelling.
    page.Send("bt", "bt", {{"address", "00:1A:7D:DA:71:13"}, {"channel", 1}});
    json error = page.Next("bt", std::chrono::seconds(20));
    EXPECT_EQ("error", error.value("type", "")) << error.dump();
    // Only the start is compared, as the failing step and error code depend on the machine.
    EXPECT_EQ(0u, error.value("data", "").rfind("Could not connect to `00:1A:7D:DA:71:13` Channel `1` - Error at ", 0))
        << error.dump();
    page.ExpectLast("bt");
    page.Send("no", "bt", {{"address", "00:1A:7D:DA:71:14"}});
    page.ExpectError("no", "Cannot connect to Bluetooth device (00:1A:7D:DA:71:14) because it's not in the allow list.");
    page.Send("ty", "bt", {{"address", true}});
    page.ExpectError("ty", "Bluetooth Comm required parameters were not specified or are invalid");
    EXPECT_TRUE(agent_.Running());
}

TEST_F(AgentChannels, TwoHundredChannelsLeaveNothingBehind)
{
    TSocatPty pty;
    ORVN_REQUIRE_PTY(pty);
    TcpPeer peer(256);
    Start("127.0.0.1:" + std::to_string(peer.Port()) + "\n" + pty.A() + "\n00:1a:7d:da:71:13\n");
    const json serial = {{"port", pty.A()}, {"baud_rate", 9600}, {"data_bits", 0},
                         {"flow_control", 0}, {"parity", 0},     {"stop_bits", 0}};
    const json tcp = {{"address", "127.0.0.1"}, {"port", peer.Port()}};
    std::vector<int> accepted;
    auto accept = [&] {
        const int fd = peer.Accept();
        EXPECT_GE(fd, 0);
        return fd;
    };

    // Warm up: what the agent makes once (worker threads, files) exists before counting.
    size_t fds, threads;
    {
        // Opens and ends one channel of each kind, including a Bluetooth open that fails, so that
        // a first-use allocation does not look like a leak later.
        Page page(port_);
        page.Send("w", "tcp", tcp);
        page.ExpectMessage("w", {{"result", "Connected"}});
        accept();
        page.Send("w", "tcp", {{"close", true}});
        page.ExpectLast("w");
        page.Send("p", "serial", serial);
        page.ExpectMessage("p", {{"result", "Open"}});
        page.Send("p", "serial", {{"close", true}});
        page.ExpectLast("p");
        page.Send("b", "bt", {{"address", "00:1a:7d:da:71:13"}});
        EXPECT_EQ("error", page.Next("b", std::chrono::seconds(20)).value("type", ""));
        page.ExpectLast("b");
    }
    {
        // The baseline includes one open connection, because page is open when the counts are
        // compared at the end.
        Page idle(port_);
        fds = Descriptors();
        threads = Threads();
    }

    Page page(port_);
    for (int i = 0; i < 200; ++i) {
        const std::string id = "c" + std::to_string(i);
        // Of every ten channels one is serial and one Bluetooth: i = 5 and i = 7, then 15 and 17.
        // That makes 20 serial, 20 Bluetooth and 160 TCP over the loop.
        if (i % 10 == 5) {
            page.Send(id, "serial", serial);
            page.ExpectMessage(id, {{"result", "Open"}});
        } else if (i % 10 == 7) {
            page.Send(id, "bt", {{"address", "00:1a:7d:da:71:13"}});
            page.Next(id, std::chrono::seconds(20));
            page.ExpectLast(id);
            // A failed open has already sent last, so there is no channel left to close.
            continue;
        } else {
            page.Send(id, "tcp", tcp);
            page.ExpectMessage(id, {{"result", "Connected"}});
            accept();
        }
        page.Send(id, "tcp", {{"close", true}});
        page.ExpectLast(id);
    }
    // Channels left open end with their connection.
    {
        // Leaves 20 TCP channels and one serial channel open; the end of this block drops the
        // connection without any close request.
        Page other(port_);
        for (int i = 0; i < 20; ++i) {
            other.Send("o" + std::to_string(i), "tcp", tcp);
            other.ExpectMessage("o" + std::to_string(i), {{"result", "Connected"}});
            accept();
        }
        other.Send("os", "serial", serial);
        other.ExpectMessage("os", {{"result", "Open"}});
    }
    page.Send("ping", "tcp", {{"port", 0}}); // frees the finished handlers
    page.ExpectError("ping", "TCP Comm required parameters were not specified or are invalid");

    // One connection open again, as when the figures were taken.
    EXPECT_EQ(threads, Settled([&] { return Threads(); }, threads));
    // Exact equality is wanted: one descriptor lost per TCP channel would show as 160 or more
    // extra.
    EXPECT_EQ(fds, Settled([&] { return Descriptors(); }, fds));
    EXPECT_TRUE(agent_.Running());
}

} // namespace
} // namespace orvn
