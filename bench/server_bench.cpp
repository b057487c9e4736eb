// Figures of the local server over TLS on loopback with a real client:
// request round trip, binary throughput into a handler's window, connection
// set-up rate, start-up to listening and resident memory of the agent.
// Printed, not judged: aims are shown beside each figure.
#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <spawn.h>
#include <sys/wait.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include <utility>

#include <boost/asio.hpp>

#include "bench/BenchSupport.h"
#include "core/MainThread.h"
#include "server/SSLUtils.h"
#include "server/ServerThread.h"
#include "server/Subscriber.h"
#include "server/SubscriberManager.h"
#include "tests/support/AgentProcess.h"
#include "tests/support/TestEnv.h"
#include "tests/support/WSClient.h"

using namespace orvn;
using namespace orvn::test;
using Clock = std::chrono::steady_clock;

using namespace orvn::bench;

namespace {

// Answers every text request at once; reads a binary payload through its
// window and answers with its size.
class TEchoHandler : public TSubscriber {
public:
    using TSubscriber::TSubscriber;
    void Process() override
    {
        // Only a binary request has a stream. Reading goes on until Read gives 0 or less, and the
        // answer is sent after that, which lets BinaryRate take the first answer as the end of the
        // transfer.
        if (RequestStream) {
            std::vector<uint8_t> buf(1 << 20);
            int64_t total = 0, n;
            while ((n = RequestStream->Read(buf.data(), static_cast<int64_t>(buf.size()))) > 0)
                total += n;
            TJSONObject r{{"bytes", total}};
            MessageClient(&r, true);
            return;
        }
        TJSONObject r{{"pong", nullptr}};
        MessageClient(&r, true);
    }
};

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Text request -> reply round trips on one connection: p50 and p99 in us.
// The two thread hops of a request, each timed alone (median of 2000 in us):
// a connection thread posting to a sleeping main thread, and the main thread
// posting a reply to a sleeping connection event loop.
std::pair<double, double> HopLatencies(QueueMainThread& main)
{
    std::vector<double> toMain, toConnection;
    for (int i = 0; i < 2000; ++i) {
        std::atomic<bool> done{false};
        // The clock starts here and stops inside the posted call, so the time this thread needs to
        // notice done is left out.
        const auto t0 = Clock::now();
        Clock::time_point t1;
        main.Post([&] {
            t1 = Clock::now();
            // Set after t1: whoever sees done as true may read t1 without a race.
            done = true;
        });
        // The posted call refers to locals of this iteration, so the iteration must not end before
        // it has run.
        while (!done)
            std::this_thread::yield();
        toMain.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        std::this_thread::sleep_for(std::chrono::microseconds(200)); // let it sleep again
    }
    boost::asio::io_context ioc{1};
    // Without the guard run() would return at once for lack of work, and the posts below would
    // never be executed.
    auto guard = boost::asio::make_work_guard(ioc);
    std::thread loop([&] { ioc.run(); });
    for (int i = 0; i < 2000; ++i) {
        std::atomic<bool> done{false};
        const auto t0 = Clock::now();
        Clock::time_point t1;
        boost::asio::post(ioc, [&] {
            t1 = Clock::now();
            done = true;
        });
        while (!done)
            std::this_thread::yield();
        toConnection.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // Lets run() return once nothing is queued; the join would otherwise wait forever.
    guard.reset();
    loop.join();
    std::sort(toMain.begin(), toMain.end());
    std::sort(toConnection.begin(), toConnection.end());
    // Of 2000 sorted values this takes index 1000, the upper of the two middle ones.
    return {toMain[toMain.size() / 2], toConnection[toConnection.size() / 2]};
}

// replies: envelopes each request gets (the first one is timed).
std::pair<double, double> RoundTrips(uint16_t port, int replies = 2)
{
    WSClient ws;
    if (ws.Connect("127.0.0.1", port, "/", "http://bench") != 101)
        return {-1, -1};
    // Takes the greeting, which would otherwise pass for the first reply and shift all later reads
    // by one.
    ws.Read();
    std::vector<double> rt;
    for (int i = 0; i < 3000; ++i) {
        auto t0 = Clock::now();
        ws.SendText("{\"id\":\"" + std::to_string(i) + "\",\"type\":\"ping\",\"data\":\"{}\"}");
        ws.Read(); // message
        auto t1 = Clock::now();
        // The remaining envelopes are read outside the timed span. Left unread, they would be
        // taken for the answer to the next request.
        for (int r = 1; r < replies; ++r)
            ws.Read(); // last
        // The first 200 trips warm up the connection and are dropped, which leaves 2800 values.
        if (i >= 200)
            rt.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    std::sort(rt.begin(), rt.end());
    // With 2800 values p50 is index 1400 and p99 is index 2800 * 99 / 100 = 2772.
    return {rt[rt.size() / 2], rt[rt.size() * 99 / 100]};
}

// One binary message of mib MiB to its first answer: MiB/s.
double BinaryRate(WSClient& ws, size_t mib)
{
    std::string frame = "cpj\x02";
    frame.append(mib << 20, 'x');
    frame.append("\0\0", 2);
    frame.append("00000001");
    auto t0 = Clock::now();
    ws.SendBinary(frame);
    ws.Read(std::chrono::seconds(120));
    auto t1 = Clock::now();
    ws.Read();
    return static_cast<double>(mib) / (Ms(t1 - t0) / 1000.0);
}

double BinaryRate(uint16_t port, size_t mib)
{
    WSClient ws;
    if (ws.Connect("127.0.0.1", port, "/", "http://bench") != 101)
        return -1;
    ws.Read();
    return BinaryRate(ws, mib);
}

// 256 MiB messages on one connection: the first, and the best of the three
// after it (a page that prints several jobs; one run alone swings on a busy
// machine). The figures the three servers are compared by.
struct TBinaryRates {
    double First = -1;
    double Later = -1;
};

TBinaryRates BinaryRates256(uint16_t port)
{
    TBinaryRates rates;
    WSClient ws;
    if (ws.Connect("127.0.0.1", port, "/", "http://bench") != 101)
        return rates;
    ws.Read();
    rates.First = BinaryRate(ws, 256);
    for (int i = 0; i < 3; ++i)
        rates.Later = std::max(rates.Later, BinaryRate(ws, 256));
    return rates;
}

void PrintRates(const TBinaryRates& rates)
{
    std::printf("  binary frame  256 MiB:     %8.1f MiB/s the first on a connection, %.1f MiB/s later ones\n",
                rates.First, rates.Later);
}

// The Node.js peer: npm's "ws" in a folder of the build, installed on the
// first run; the server answers like the agent with the same certificate.
struct NodePeer {
    // Stays -1 until a child is spawned; the destructor relies on this.
    pid_t pid = -1;
    uint16_t port = 0;
    // Holds the certificate and key for the child. Members are destroyed after the destructor's
    // body, so the files outlive the process that uses them.
    TempDir dir;

    // Returns true only once the peer has accepted a WebSocket connection. After false a child may
    // still be running, and the destructor ends it.
    bool Start(const TCertificate& cert)
    {
        // Resolved from the running executable, so the folder does not depend on the working
        // directory.
        const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe").parent_path();
        const std::filesystem::path modules = self / "node";
        // Only the presence of the package folder is checked, so later runs start without npm.
        if (!std::filesystem::exists(modules / "node_modules" / "ws")) {
            std::filesystem::create_directories(modules);
            // The path is quoted for the shell because it may hold spaces. Only standard output is
            // discarded, so npm's errors stay visible.
            const std::string install = "npm install --prefix '" + modules.string() +
                                        "' --no-audit --no-fund --loglevel=error ws@8 >/dev/null";
            if (std::system(install.c_str()) != 0)
                return false;
        }
        WriteFile(dir.Path() / "cert.pem", cert.CertificatePEM());
        WriteFile(dir.Path() / "key.pem", cert.PrivateKeyPEM());
        port = FreePort();
        const std::string script = std::string(ORVN_SOURCE_DIR) + "/bench/ws_peer.js";
        const std::string portText = std::to_string(port);
        const std::string certPath = (dir.Path() / "cert.pem").string();
        const std::string keyPath = (dir.Path() / "key.pem").string();
        // The script lies in the source tree and the package in the build folder, so Node must be
        // told where to look for it.
        const std::string nodePath = "NODE_PATH=" + (modules / "node_modules").string();
        std::vector<std::string> args{"node", script, portText, certPath, keyPath};
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        // The child gets just these two variables, not the environment of the benchmark. The test
        // of PATH matters because a std::string must not be built from a null pointer.
        std::vector<std::string> envs{nodePath, "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "")};
        std::vector<char*> envp;
        for (auto& e : envs)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        if (posix_spawnp(&pid, "node", nullptr, nullptr, argv.data(), envp.data()) != 0)
            return false;
        // Up to 200 tries with pauses of 50 ms, so about 10 seconds plus the time of the attempts.
        // A refused connection throws and counts as one more try.
        for (int i = 0; i < 200; ++i) {
            try {
                WSClient probe;
                if (probe.Connect("127.0.0.1", port, "/", "http://bench") == 101)
                    return true;
            } catch (const std::exception&) {
                // not listening yet
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    ~NodePeer()
    {
        // The check is essential: kill with -1 would signal every process this user may signal.
        // The wait afterwards reaps the child and keeps its port from being in use beyond this
        // scope.
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

} // namespace

int main()
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    TempHome home;
    RegisterHandlerClass(THandlerClass::Misc, TTextHandlerFactory([](auto m, auto jt, const std::string& id, auto d) {
                             return std::make_shared<TEchoHandler>(m, jt, id, std::move(d));
                         }));
    RegisterHandlerClass(THandlerClass::PrintJob, TBinaryHandlerFactory([](auto m, auto jt, const std::string& id, auto w) {
                             return std::make_shared<TEchoHandler>(m, jt, id, std::move(w));
                         }));

    // The main thread of the server runs on its own thread here.
    QueueMainThread* main = nullptr;
    std::atomic<bool> ready{false};
    std::thread mainThread([&] {
        QueueMainThread q;
        main = &q;
        SetMainThread(&q);
        ready = true;
        q.Run();
    });
    while (!ready)
        std::this_thread::yield();

    auto ca = GenerateCACertificate();
    auto identity = std::make_shared<TMemoryCertStorage>();
    identity->Certificates.push_back(GenerateServerCertificate(*ca));
    const uint16_t port = FreePort();
    auto listener = THTTPSServerListeningThread::Create(port);
    listener->CertStorage = identity;
    listener->OnConnect = [](const std::string&, const std::shared_ptr<THTTPSServerThread>& c,
                             std::function<void(bool)> decide) {
        c->SendText("{\"connection\":\"CONNECTED\"}");
        TSubscriberManager::Create(nullptr, c, nullptr);
        decide(true);
    };
    main->Post([&] { listener->Start(); });
    while (listener->Status() != ssListening)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));

    std::printf("Thread hops of a request, each alone (medians)\n");
    {
        const auto [toMain, toConnection] = HopLatencies(*main);
        std::printf("  connection -> sleeping main thread:   %6.1f us\n", toMain);
        std::printf("  main -> sleeping connection loop:     %6.1f us   (the reply's hop; connections now poll\n"
                    "                                                 200 us for it instead)\n",
                    toConnection);
    }
    std::printf("Local server over TLS on loopback (the listener and dispatcher in this process)\n");
    const auto [p50, p99] = RoundTrips(port);
    std::printf("  text round trip:           p50 %8.1f us   p99 %8.1f us\n", p50, p99);
    for (size_t mib : {1u, 64u, 256u, 512u})
        std::printf("  binary frame %4zu MiB:     %8.1f MiB/s\n", mib, BinaryRate(port, mib));
    const TBinaryRates listener256 = BinaryRates256(port);
    PrintRates(listener256);
    {
        const int n = 300;
        auto t0 = Clock::now();
        for (int i = 0; i < n; ++i) {
            WSClient ws;
            ws.Connect("127.0.0.1", port, "/", "http://bench");
            ws.Read();
            ws.Close();
        }
        auto t1 = Clock::now();
        std::printf("  connections set up:        %8.1f per second (TLS, upgrade, greeting)\n",
                    n / (Ms(t1 - t0) / 1000.0));
    }
    main->Post([&] {
        listener->Destroy();
        main->Quit();
    });
    mainThread.join();

    std::printf("Node.js peer (npm ws 8, same certificate, same client)\n");
    double nodeP50 = -1;
    TBinaryRates node256;
    {
        NodePeer peer;
        if (!peer.Start(*identity->Certificates.front())) {
            std::printf("  could not start (node and npm's ws are needed)\n");
        } else {
            auto [n50, n99] = RoundTrips(peer.port);
            nodeP50 = n50;
            std::printf("  text round trip:           p50 %8.1f us   p99 %8.1f us\n", n50, n99);
            node256 = BinaryRates256(peer.port);
            PrintRates(node256);
        }
    }

    std::printf("The agent executable\n");
    {
        AgentProcess agent;
        const uint16_t p = FreePort();
        agent.WriteConfig({{"Port", std::to_string(p)}});
        agent.WriteAllowList("bench\n");
        // The first start makes the vault; the figure is for a later start
        // that makes only the fresh server certificate.
        agent.Start({});
        agent.WaitListening(p);
        agent.Kill();
        auto t0 = Clock::now();
        agent.Start({});
        agent.WaitListening(p, std::chrono::seconds(30));
        auto t1 = Clock::now();
        std::printf("  start-up to listening:     %8.1f ms   (aim: < 300 ms)\n", Ms(t1 - t0));
        // "ping" is answered by the query handler on the main thread: its
        // message and last envelopes cross the connection thread, the Qt main
        // thread and back, as the peer's two replies cross its event loop.
        const auto [a50, a99] = RoundTrips(p, 2);
        std::printf("  text round trip (ping):    p50 %8.1f us   p99 %8.1f us\n", a50, a99);
        // A print job of 256 MiB to the agent's first answer (the print
        // handler's error: the bench names no printer), after the whole
        // message is spooled and handed to the main thread.
        const TBinaryRates agent256 = BinaryRates256(p);
        PrintRates(agent256);
        std::printf("Ratios (aims: request p50 at or below the peer's; binary >= 3x the peer and over 1 GB/s,\n"
                    "       that is 954 MiB/s)\n");
        if (nodeP50 > 0) {
            std::printf("  request p50, agent / peer:       %5.2f  (in-process listener / peer %5.2f)\n", a50 / nodeP50,
                        p50 / nodeP50);
            auto ratio = [&](const char* name, const TBinaryRates& r) {
                std::printf("  256 MiB binary, %-9s/ peer: %5.2f later ones (%.1f vs %.1f MiB/s), %5.2f the first\n",
                            name, r.Later / node256.Later, r.Later, node256.Later, r.First / node256.First);
            };
            ratio("agent", agent256);
            ratio("listener", listener256);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const pid_t pid = agent.Pid();
        const long idle = StatusKb(pid, "VmRSS"), idleOwn = StatusKb(pid, "RssAnon");
        std::vector<std::unique_ptr<WSClient>> open;
        int openRefused = 0;
        for (int i = 0; i < 200; ++i) {
            auto client = std::make_unique<WSClient>();
            try {
                if (client->Connect("127.0.0.1", p, "/", "http://bench") == 101 && client->Read()) {
                    open.push_back(std::move(client));
                    continue;
                }
            } catch (const std::exception&) {
            }
            ++openRefused;
        }
        const long loaded = StatusKb(pid, "VmRSS"), loadedOwn = StatusKb(pid, "RssAnon");
        std::printf("  resident memory idle:      %8.1f MiB, of which its own (not shared library pages) %.1f MiB"
                    "   (aim: < 25 MiB)\n",
                    idle / 1024.0, idleOwn / 1024.0);
        std::printf("  with %zu open connections: %8.1f MiB, of which its own %.1f MiB (%d turned away)\n", open.size(),
                    loaded / 1024.0, loadedOwn / 1024.0, openRefused);
        open.clear();
        // A burst: 500 pages connect at once from several threads, then all go.
        {
            std::vector<std::thread> clients;
            std::atomic<int> made{0}, refused{0};
            std::vector<std::unique_ptr<WSClient>> burst(500);
            for (int t = 0; t < 10; ++t)
                clients.emplace_back([&, t] {
                    for (int i = t; i < 500; i += 10) {
                        burst[static_cast<size_t>(i)] = std::make_unique<WSClient>();
                        // The agent turns away what is beyond its connection cap.
                        try {
                            if (burst[static_cast<size_t>(i)]->Connect("127.0.0.1", p, "/", "http://bench") == 101) {
                                burst[static_cast<size_t>(i)]->Read();
                                ++made;
                            }
                        } catch (const std::exception&) {
                            ++refused;
                        }
                    }
                });
            for (auto& c : clients)
                c.join();
            const long peak = StatusKb(pid, "VmRSS");
            burst.clear();
            std::this_thread::sleep_for(std::chrono::seconds(3));
            const long after = StatusKb(pid, "VmRSS"), afterOwn = StatusKb(pid, "RssAnon");
            std::printf("  burst of %d connections:   %8.1f MiB at its peak (%d turned away)\n", made.load(),
                        peak / 1024.0, refused.load());
            std::printf("  3 s after the burst:       %8.1f MiB, of which its own %.1f MiB;  idle %.1f MiB"
                        "   (aim: within 20 MiB of idle)\n",
                        after / 1024.0, afterOwn / 1024.0, idle / 1024.0);
        }
        if (!agent.Running()) {
            std::printf("  the agent ended during the burst (status %d):\n%s\n", agent.Wait(std::chrono::seconds(1)),
                        (agent.Stderr() + agent.Log().substr(agent.Log().size() > 4000 ? agent.Log().size() - 4000 : 0)).c_str());
            return 1;
        }
        agent.Kill();
    }
    return 0;
}
