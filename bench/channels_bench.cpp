// The TCP channel from a local peer to the page through the real agent:
// bytes per second and the latency of one small message, beside a plain
// Python websockets relay of the same data measured in the same run.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>


#include "bench/BenchSupport.h"
#include "core/BrillTypes.h"
#include "devices/TcpClient.h"
#include "tests/devices/ChildProcess.h"
#include "tests/support/AgentProcess.h"
#include "tests/support/TcpPeer.h"
#include "tests/support/TestEnv.h"
#include "tests/support/WSClient.h"

using namespace orvn::test;
using Clock = std::chrono::steady_clock;
using json = orvn::TJSONObject;

using namespace orvn::bench;

namespace {

// Each side of the comparison gets its own TcpPeer and WSClient and runs through the same Measure,
// which is handed a callback that makes that side connect to the peer. Measure accepts the
// connection, lets a writer thread flood it while ReadData counts what reaches the page, then
// times single bytes one at a time. The agent side runs first, in a scope that ends before the
// relay is set up. Figures left at zero mark a failed measurement, and main turns a missing
// throughput on either side into a failing exit code.
constexpr size_t kBytes = 64u << 20;
constexpr int kPings = 20;

// Reads "data" texts from the page's socket until count characters came.
bool ReadData(WSClient& ws, size_t count)
{
    // One message may carry any part of the stream, so progress is counted in payload characters
    // and not in messages. The peer sends only the letters a and p, so one character stands for
    // one byte.
    size_t got = 0;
    while (got < count) {
        // The 30 seconds are given to each message anew, so a slow but steady transfer isn't cut
        // off.
        auto m = ws.Read(std::chrono::seconds(30));
        if (!m)
            return false;
        json envelope = json::parse(m->Data);
        // Envelopes without a nested data text, such as status messages, add nothing to the count.
        if (envelope["data"].is_object() && envelope["data"].contains("data"))
            got += envelope["data"]["data"].get<std::string>().size();
    }
    return true;
}

struct TFigures {
    double BytesPerSecond = 0;
    double LatencyMs = 0;
};

// The peer side: one connection, kBytes as fast as the reader takes them,
// then kPings single bytes, each once the page saw the one before.
TFigures Measure(WSClient& ws, TcpPeer& peer, const std::function<void()>& open)
{
    TFigures f;
    // The callback has to come before Accept, because it is what causes the connection to the
    // peer.
    open();
    const int fd = peer.Accept();
    if (fd < 0)
        return f;
    const std::string block(1 << 20, 'a');
    // The clock starts after the connection is accepted, so setting up the channel is not part of
    // the throughput.
    const auto t0 = Clock::now();
    // Writing needs its own thread: this one must keep reading, or 64 MiB could fill the buffers
    // along the way and block both ends. The writer sends 64 blocks of 1 MiB, so kBytes must stay
    // a multiple of the block size for the count to end exactly.
    std::thread writer([&] {
        for (size_t sent = 0; sent < kBytes; sent += block.size())
            TcpPeer::Write(fd, block);
    });
    const bool all = ReadData(ws, kBytes);
    // Taken before the join, so the interval ends when the page has the last byte. The join comes
    // before the failure return because destroying a thread that is still joinable ends the
    // program.
    const auto t1 = Clock::now();
    writer.join();
    if (!all)
        return f;
    f.BytesPerSecond = static_cast<double>(kBytes) / Seconds(t1 - t0);
    std::vector<double> ms;
    for (int i = 0; i < kPings; ++i) {
        const auto s = Clock::now();
        TcpPeer::Write(fd, "p");
        if (!ReadData(ws, 1))
            return f;
        // The sample is stored before the pause, so the 150 ms between pings are not part of any
        // latency.
        ms.push_back(Seconds(Clock::now() - s) * 1000);
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    std::sort(ms.begin(), ms.end());
    // With 20 sorted samples this is index 10, the upper of the two middle values.
    f.LatencyMs = ms[ms.size() / 2];
    return f;
}

void Print(const char* who, const TFigures& f)
{
    std::printf("  %-28s %8.1f MiB/s   one message peer -> page: p50 %6.1f ms\n", who, f.BytesPerSecond / (1 << 20),
                f.LatencyMs);
}

} // namespace

int main()
{
    std::printf("TCP channel, %zu MiB from a loopback peer to the page, then %d single bytes\n", kBytes >> 20,
                kPings);

    TFigures agentFigures;
    {
        TcpPeer peer;
        AgentProcess agent;
        const uint16_t port = FreePort();
        agent.WriteConfig({{"Port", std::to_string(port)}});
        // The first entry matches the origin given to Connect below, the second the address and
        // port that the tcp request names.
        agent.WriteAllowList("localhost:8000\n127.0.0.1:" + std::to_string(peer.Port()) + "\n");
        agent.Start();
        if (!agent.WaitListening(port)) {
            std::printf("the agent did not start: %s\n", agent.Stderr().c_str());
            return 1;
        }
        WSClient ws;
        ws.Connect("127.0.0.1", port, "/", "http://localhost:8000");
        ws.Read(); // greeting
        agentFigures = Measure(ws, peer, [&] {
            // The request's own data travels as JSON text inside the envelope, hence the inner
            // dump.
            json data = {{"address", "127.0.0.1"}, {"port", peer.Port()}, {"receive_buffer_size", 65536}};
            ws.SendText(json{{"id", "b"}, {"type", "tcp"}, {"data", data.dump()}}.dump());
            ws.Read(); // Connected
        });
    }

    TFigures relayFigures;
    {
        TcpPeer peer;
        TempDir dir;
        const std::string cert = (dir.Path() / "cert.pem").string(), key = (dir.Path() / "key.pem").string();
        // The key is written without a passphrase, so the relay can load it unattended. The exit
        // is awaited because both files must be complete before the relay starts.
        const pid_t gen = Spawn({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                                 "-subj", "/CN=localhost", "-keyout", key, "-out", cert},
                                (dir.Path() / "openssl.log").string());
        if (gen < 0 || WaitExit(gen) != 0) {
            std::printf("openssl could not make the relay's certificate\n");
            return 1;
        }
        const std::string out = (dir.Path() / "relay.out").string();
        const pid_t relay = Spawn({"/usr/bin/python3", ORVN_SOURCE_DIR "/bench/channel_relay.py", cert, key,
                                   std::to_string(peer.Port())},
                                  out);
        uint16_t relayPort = 0;
        // Waits up to 200 times 25 ms, about 5 seconds, for the relay to print the port it listens
        // on.
        for (int i = 0; i < 200 && relayPort == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
            const std::string text = ReadFile(out);
            const size_t end = text.find('\n');
            // Accepts the first line only when it is finished and holds one to five digits.
            // "43121\n" has its first non-digit at 5, where the newline is, and passes; "431"
            // without a newline is read again on the next turn.
            if (end != std::string::npos && end > 0 && end <= 5 &&
                text.find_first_not_of("0123456789") == end)
                relayPort = static_cast<uint16_t>(std::stoi(text.substr(0, end)));
        }
        if (relay < 0 || relayPort == 0) {
            std::printf("the Python relay did not start (python3-websockets)\n");
            return 1;
        }
        WSClient ws;
        // Connecting is all the callback does here, as the relay was given the peer's port on its
        // command line.
        relayFigures = Measure(ws, peer, [&] { ws.Connect("127.0.0.1", relayPort, "/", ""); });
        ws.Close();
        ::kill(relay, SIGTERM);
        // Collects the exit status, so the relay doesn't stay behind as a zombie.
        WaitExit(relay);
    }

    Print("agent (orvn, TLS):", agentFigures);
    Print("Python websockets relay (TLS):", relayFigures);
    std::printf("  (the agent holds bytes until %d ms pass without more, by design: one burst, one message)\n",
                orvn::TTcpClient::kBurstIdleMs);
    return agentFigures.BytesPerSecond > 0 && relayFigures.BytesPerSecond > 0 ? 0 : 1;
}
