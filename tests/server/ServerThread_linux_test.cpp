// The listener and its connection threads with a real TLS WebSocket client.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <random>
#include <thread>

#include <boost/asio.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>

#include "core/BrillUtils.h"
#include "core/MainThread.h"
#include "server/SSLUtils.h"
#include "server/ServerThread.h"
#include "server/ServerThreadPlatform.h"
#include "tests/support/TestEnv.h"
#include "tests/support/WSClient.h"

using namespace orvn;
using namespace orvn::test;
using namespace std::chrono_literals;

namespace {

// Runs the real listener and its connection threads inside the test process and talks to them over
// loopback with WebSocket clients or raw sockets. The listener's handlers run on the test's main
// thread, and only while that thread works through its queue, so blocking client calls that need a
// handler's answer go to helper threads. Tests set the handlers, start the listener, wait for
// ssListening and then serve the queue until a condition holds. The server certificate is
// generated once and shared by all listeners here. The last test stands apart and checks the
// descriptor limit of the process.
std::shared_ptr<TMemoryCertStorage> Identity()
{
    static std::shared_ptr<TMemoryCertStorage> identity = [] {
        TempHome home;
        auto ca = GenerateCACertificate();
        auto storage = std::make_shared<TMemoryCertStorage>();
        storage->Certificates.push_back(GenerateServerCertificate(*ca));
        return storage;
    }();
    return identity;
}

// The threads this process runs now.
size_t ThreadCount()
{
    std::error_code ec;
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task", ec),
                                             std::filesystem::directory_iterator()));
}

class ServerFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        SetMainThread(&main_);
        setenv("TMPDIR", tmp_.Str().c_str(), 1);
        threadsBefore_ = ThreadCount();
    }

    void TearDown() override
    {
        if (listener_)
            listener_->Destroy();
        listener_.reset();
        main_.ProcessPending();
        SetMainThread(nullptr);
        unsetenv("TMPDIR");
        // Connection threads end on their own after the listener is gone. A
        // test waits for them, so that none is still running when the program
        // exits: OpenSSL frees a thread's own random generators as the thread
        // ends, and the leak check at exit would report those of a live one.
        for (int i = 0; i < 500 && ThreadCount() > threadsBefore_; ++i)
            std::this_thread::sleep_for(10ms);
    }

    // A listener on a free port that allows every page and hands messages to
    // the given handlers (on the test's main thread).
    size_t threadsBefore_ = 0;

    // A listener on a free port that allows every page and hands messages to
    // the given handlers (on the test's main thread).
    void Listen(bool tls = true)
    {
        port_ = FreePort();
        listener_ = THTTPSServerListeningThread::Create(port_);
        listener_->UseSSL = tls;
        listener_->CertStorage = Identity();
        listener_->OnServerStatus = [this](TServerStatus s) { statuses_.push_back(s); };
        listener_->OnLog = [this](const std::string& m) { logs_.push_back(m); };
        listener_->OnConnect = [this](const std::string& origin, const std::shared_ptr<THTTPSServerThread>& c,
                                      std::function<void(bool)> decide) {
            origins_.push_back(origin);
            // The handler is stored in the connection itself. A shared pointer in it would form a
            // cycle and keep the connection alive for good.
            std::weak_ptr<THTTPSServerThread> weak = c;
            c->OnTextReceived = [this, weak](const std::string& text) {
                texts_.push_back(text);
                if (auto conn = weak.lock())
                    conn->SendText("echo:" + text);
            };
            c->OnBinaryReceived = [this](std::shared_ptr<TStream> s) {
                binaries_.push_back(StreamToByteArray(*s));
                // Counted while the message is being handled, as the file is gone once the
                // connection has ended.
                tempFiles_ = CountTempFiles();
            };
            c->OnClose = [this] { closes_++; };
            // Comes last, so the connection has its handlers before any message can arrive.
            decide(true);
        };
        listener_->Start();
        // ASSERT_TRUE leaves only this helper, so a test that calls it goes on after a failed
        // start.
        ASSERT_TRUE(main_.RunUntil([&] { return listener_->Status() == ssListening; }, 5s));
    }

    size_t CountTempFiles() const
    {
        size_t n = 0;
        for (auto& e : std::filesystem::directory_iterator(tmp_.Path())) {
            // The connections' files: "tmp" and 32 hexadecimal digits.
            const std::string name = e.path().filename().string();
            // Three letters and 32 digits make 35 characters; everything else in the directory is
            // passed over.
            if (!e.is_regular_file() || name.size() != 35 || name.rfind("tmp", 0) != 0)
                continue;
            std::error_code ec;
            // Looks at the entry itself and does not follow a link, so the permissions checked are
            // those of the name found.
            auto st = std::filesystem::symlink_status(e.path(), ec);
            if (ec)
                continue; // removed meanwhile by a connection that ended
            auto perms = st.permissions();
            // Exactly 0600 is expected: read and write for the owner, nothing for the group or
            // others.
            EXPECT_EQ(perms & std::filesystem::perms::all,
                      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
                << name;
            ++n;
        }
        return n;
    }

    // Reads on a helper thread while the main thread runs its queue.
    std::optional<WSMessage> ReadWhileServing(WSClient& ws, std::chrono::milliseconds timeout = 5s)
    {
        std::optional<WSMessage> m;
        std::atomic<bool> done{false};
        std::thread reader([&] {
            m = ws.Read(timeout);
            done = true;
        });
        // Waits two seconds longer than the reader does, so the reader's own time-out normally
        // ends first and the join does not block. The result is empty if no message came.
        main_.RunUntil([&] { return done.load(); }, timeout + 2s);
        reader.join();
        return m;
    }

    void Serve(const std::function<bool()>& until, std::chrono::milliseconds timeout = 5s)
    {
        // A missed condition is recorded as a failure but does not stop the test.
        EXPECT_TRUE(main_.RunUntil(until, timeout));
    }

    // A listener on a free port set up by configure (which sets OnConnect),
    // started and listening.
    void StartWith(const std::function<void(THTTPSServerListeningThread&)>& configure)
    {
        // UseSSL is left at the listener's default here, unlike in Listen.
        port_ = FreePort();
        listener_ = THTTPSServerListeningThread::Create(port_);
        listener_->CertStorage = Identity();
        configure(*listener_);
        listener_->Start();
        ASSERT_TRUE(main_.RunUntil([&] { return listener_->Status() == ssListening; }, 5s));
    }

    // A page's upgrade from a helper thread while the main thread serves; the status.
    int ConnectPage(WSClient& ws)
    {
        // -1 stands for "no answer yet". Connect has to run on another thread: the upgrade waits
        // for OnConnect, which waits for this thread's queue.
        std::atomic<int> status{-1};
        std::thread page([&] { status = ws.Connect("127.0.0.1", port_, "/", "http://localhost"); });
        Serve([&] { return status != -1; });
        page.join();
        return status.load();
    }

    QueueMainThread main_;
    TempDir tmp_;
    uint16_t port_ = 0;
    std::shared_ptr<THTTPSServerListeningThread> listener_;
    std::vector<TServerStatus> statuses_;
    std::vector<std::string> logs_, origins_, texts_;
    std::vector<ByteArray> binaries_;
    size_t tempFiles_ = 0;
    std::atomic<int> closes_{0};
};

} // namespace

TEST_F(ServerFixture, TextMessagesAreHandledInOrderAndAnswered)
{
    Listen();
    WSClient ws;
    std::atomic<bool> sent{false};
    // All 50 texts are sent without waiting for a reply, so messages pile up on the server and
    // their order is really tested.
    std::thread client([&] {
        EXPECT_EQ(ws.Connect("127.0.0.1", port_, "/x?y=1", "https://shop.example:8443"), 101);
        for (int i = 0; i < 50; ++i)
            ws.SendText("m" + std::to_string(i));
        sent = true;
    });
    Serve([&] { return sent && texts_.size() == 50; });
    client.join();
    // One entry for 50 messages: OnConnect is asked once per connection. The origin must arrive
    // with its scheme and port.
    ASSERT_EQ(origins_.size(), 1u);
    EXPECT_EQ(origins_[0], "https://shop.example:8443");
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(texts_[static_cast<size_t>(i)], "m" + std::to_string(i));
    // The echoes are read only now, so they had to wait in order until the client asked for them.
    for (int i = 0; i < 50; ++i) {
        auto m = ReadWhileServing(ws);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->Data, "echo:m" + std::to_string(i));
    }
}

TEST_F(ServerFixture, LargeFragmentedBinaryArrivesWholeThroughAPrivateTempFile)
{
    Listen();
    // Over Beast's 16 MiB default, sent as many fragments.
    std::string payload(20 * 1024 * 1024 + 7, '\0');
    // A fixed seed gives the same bytes on every run, and random content shows up swapped or
    // repeated pieces that a constant fill would hide.
    std::mt19937 rng(7);
    for (auto& c : payload)
        c = static_cast<char>(rng());
    WSClient ws;
    std::atomic<bool> sent{false};
    std::thread client([&] {
        EXPECT_EQ(ws.Connect("127.0.0.1", port_, "/", "http://localhost"), 101);
        ws.SendBinary(payload);
        sent = true;
    });
    Serve([&] { return sent && binaries_.size() == 1; }, 30s);
    client.join();
    ASSERT_EQ(binaries_.size(), 1u);
    EXPECT_EQ(binaries_[0].size(), payload.size());
    EXPECT_EQ(std::memcmp(binaries_[0].data(), payload.data(), payload.size()), 0);
    EXPECT_EQ(tempFiles_, 1u);
    // The tray saw the receiving state, and listening again after it.
    Serve([&] { return !statuses_.empty() && statuses_.back() == ssListening; });
    EXPECT_NE(std::find(statuses_.begin(), statuses_.end(), ssReceiving), statuses_.end());

    // The temporary file goes with the connection.
    ws.Close();
    Serve([&] { return closes_ == 1; });
    // Polled instead of checked once, because OnClose alone does not show that the file is already
    // deleted.
    Serve([&] { return CountTempFiles() == 0; });
}

TEST_F(ServerFixture, SilentAndSurplusConnectionsAreClosed)
{
    listener_.reset();
    port_ = FreePort();
    listener_ = THTTPSServerListeningThread::Create(port_);
    listener_->CertStorage = Identity();
    listener_->HandshakeTimeoutMs = 300;
    listener_->MaxConnections = 1;
    listener_->OnConnect = [](const std::string&, const std::shared_ptr<THTTPSServerThread>&,
                              std::function<void(bool)> decide) { decide(true); };
    listener_->Start();
    ASSERT_TRUE(main_.RunUntil([&] { return listener_->Status() == ssListening; }, 5s));

    namespace asio = boost::asio;
    asio::io_context ioc;
    asio::ip::tcp::socket silent(ioc);
    // Connects but sends nothing, so its handshake never begins and it keeps the only place until
    // the time-out.
    silent.connect({asio::ip::make_address("127.0.0.1"), port_});
    Serve([&] { return listener_->ConnectionCount() == 1; });
    // A second one while the first holds the only place: closed at once.
    asio::ip::tcp::socket surplus(ioc);
    surplus.connect({asio::ip::make_address("127.0.0.1"), port_});
    char c;
    boost::system::error_code ec;
    // Blocks without serving the queue, so the listener has to close this connection without help
    // from the main thread.
    surplus.read_some(asio::buffer(&c, 1), ec);
    // Either an orderly end or a reset will do; what counts is that no byte arrives.
    EXPECT_TRUE(ec);
    // The silent one is dropped after the handshake time-out.
    Serve([&] { return listener_->ConnectionCount() == 0; }, 5s);
    silent.read_some(asio::buffer(&c, 1), ec);
    EXPECT_TRUE(ec);
}

TEST_F(ServerFixture, DestroyEndsLiveConnectionsAndLaterSendsAreDropped)
{
    Listen();
    std::vector<std::unique_ptr<WSClient>> clients;
    // Refers to the connection accepted last. Being weak, it does not keep that connection alive
    // after the listener lets go.
    std::weak_ptr<THTTPSServerThread> any;
    // Replaces the handler set by Listen before any client has connected.
    listener_->OnConnect = [&](const std::string&, const std::shared_ptr<THTTPSServerThread>& c,
                               std::function<void(bool)> decide) {
        any = c;
        c->OnClose = [this] { closes_++; };
        decide(true);
    };
    std::atomic<bool> connected{false};
    std::thread client([&] {
        for (int i = 0; i < 5; ++i) {
            clients.push_back(std::make_unique<WSClient>());
            EXPECT_EQ(clients.back()->Connect("127.0.0.1", port_, "/", "http://localhost"), 101);
        }
        connected = true;
    });
    Serve([&] { return connected.load(); });
    client.join();
    EXPECT_EQ(listener_->ConnectionCount(), 5u);

    // A watcher-like thread keeps sending while the connections end.
    std::atomic<bool> stop{false};
    // The temporary shared pointer keeps the connection object valid during each SendText, even if
    // Destroy ends the connection at that moment.
    std::thread sender([&] {
        while (!stop)
            if (auto c = any.lock())
                c->SendText("status");
    });
    listener_->Destroy();
    // Checked without serving the queue: when Destroy returns, the connections are gone and their
    // five OnClose calls have been made.
    EXPECT_EQ(listener_->ConnectionCount(), 0u);
    EXPECT_EQ(closes_.load(), 5);
    stop = true;
    sender.join();
    listener_.reset();
    for (auto& c : clients) {
        // Takes in the "status" texts that arrived before the end, so that the client gets to see
        // the close behind them.
        c->ReadAll(200ms);
        EXPECT_TRUE(c->Closed());
    }
}

TEST_F(ServerFixture, TheUserOfTheConnectingProcessIsKnownOnBothLoopbacks)
{
    std::vector<std::string> users;
    StartWith([&](THTTPSServerListeningThread& l) {
        l.OnConnect = [&](const std::string&, const std::shared_ptr<THTTPSServerThread>& c,
                          std::function<void(bool)> decide) {
            users.push_back(c->PeerUser());
            decide(true);
        };
    });
    for (const char* host : {"127.0.0.1", "::1"}) {
        WSClient ws;
        std::atomic<int> status{-1};
        std::thread page([&] { status = ws.Connect(host, port_, "/", "http://localhost"); });
        Serve([&] { return status != -1; });
        page.join();
        EXPECT_EQ(status.load(), 101) << host;
    }
    EXPECT_EQ(users, std::vector<std::string>(2, GetUserName()));
}

TEST_F(ServerFixture, RefusedUpgradeIsAnsweredWith403)
{
    Listen(false);
    listener_->OnConnect = [](const std::string&, const std::shared_ptr<THTTPSServerThread>& c,
                              std::function<void(bool)> decide) {
        // Sent before the decision, so the text has to wait in the connection and be dropped with
        // the refusal.
        c->SendText("never sent");
        decide(false);
    };
    std::atomic<int> status{-1};
    std::string response;
    std::thread client([&] {
        status = RawHttp("127.0.0.1", port_,
                         "GET / HTTP/1.1\r\nHost: localhost\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                         "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                         "Origin: http://blocked\r\n\r\n",
                         &response, false);
    });
    Serve([&] { return status != -1; });
    client.join();
    // The response is written by the client thread and is read only after the join.
    EXPECT_EQ(status.load(), 403);
    // Nothing queued for the refused page leaks out.
    EXPECT_EQ(response.find("never sent"), std::string::npos);
}

namespace {

// A raw TCP connection; Closed() tells whether the server ended it within the time.
struct RawSocket {
    boost::asio::io_context ioc;
    // Built from ioc, so it has to be declared after it.
    boost::asio::ip::tcp::socket socket{ioc};
    explicit RawSocket(uint16_t port) { socket.connect({boost::asio::ip::make_address("127.0.0.1"), port}); }
    bool ClosedWithin(std::chrono::milliseconds limit)
    {
        int fd = socket.native_handle();
        // Splits the limit into seconds and microseconds: 2500 ms becomes 2 s and 500000 µs. A
        // limit of 0 would mean waiting without end.
        timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>((limit.count() % 1000) * 1000)};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char c;
        // Only an orderly close makes recv return 0. A time-out or a reset gives -1 and received
        // data gives 1, and all of these count as not closed.
        return ::recv(fd, &c, 1, 0) == 0;
    }
};

} // namespace

TEST_F(ServerFixture, ConnectionCapAdmitsExactlyTheCapAndClosesTheNextAtOnce)
{
    StartWith([](THTTPSServerListeningThread& l) {
        // Ten seconds, so that a close seen within two cannot be due to this time-out.
        l.HandshakeTimeoutMs = 10000;
        l.MaxConnections = 3;
        l.OnConnect = [](const std::string&, const std::shared_ptr<THTTPSServerThread>&,
                         std::function<void(bool)> decide) { decide(true); };
    });
    EXPECT_EQ(listener_->EffectiveMaxConnections(), 3);

    std::vector<std::unique_ptr<WSClient>> pages;
    for (int i = 0; i < 3; ++i) {
        pages.push_back(std::make_unique<WSClient>());
        EXPECT_EQ(ConnectPage(*pages.back()), 101);
    }
    EXPECT_EQ(listener_->ConnectionCount(), 3u);

    // The fourth is closed at once, long before the handshake time-out.
    RawSocket extra(port_);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(extra.ClosedWithin(3000ms));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2000ms);
    // The refused fourth connection must not have cost one of the three admitted pages its place.
    for (auto& p : pages)
        EXPECT_FALSE(p->Closed());

    // A place that frees up is taken again.
    pages[0]->Close();
    // Without this wait the next page could arrive while three places are still taken and be
    // refused.
    Serve([&] { return listener_->ConnectionCount() == 2; });
    WSClient again;
    EXPECT_EQ(ConnectPage(again), 101);
}

TEST_F(ServerFixture, IdleConnectionsOfOneUserCannotTakeEveryPlace)
{
    StartWith([](THTTPSServerListeningThread& l) {
        l.MaxConnections = 10;
        l.MaxPendingPerUser = 2;
        l.OnConnect = [](const std::string&, const std::shared_ptr<THTTPSServerThread>&,
                         std::function<void(bool)> decide) { decide(true); };
    });

    auto idle1 = std::make_unique<RawSocket>(port_);
    RawSocket idle2(port_);
    Serve([&] { return listener_->ConnectionCount() == 2; });
    RawSocket third(port_);
    EXPECT_TRUE(third.ClosedWithin(2000ms));
    // Once one idle connection goes, a page upgrades.
    idle1.reset();
    Serve([&] { return listener_->ConnectionCount() == 1; });
    WSClient page;
    EXPECT_EQ(ConnectPage(page), 101);
}

TEST_F(ServerFixture, APeerThatStopsReadingIsClosedPastTheQueueCap)
{
    // Keeps the connection object alive across its own close, so the loop below can go on calling
    // SendText on it.
    std::shared_ptr<THTTPSServerThread> connection;
    StartWith([&](THTTPSServerListeningThread& l) {
        l.MaxQueuedBytes = 1024 * 1024;
        l.OnLog = [this](const std::string& m) { logs_.push_back(m); };
        l.OnConnect = [&](const std::string&, const std::shared_ptr<THTTPSServerThread>& c,
                          std::function<void(bool)> decide) {
            connection = c;
            c->OnClose = [this] { closes_++; };
            decide(true);
        };
    });
    WSClient ws;
    ASSERT_EQ(ConnectPage(ws), 101);
    Serve([&] { return static_cast<bool>(connection); });
    // The page reads nothing while 64 MiB are sent to it: far more than the
    // socket buffers hold, so the queue passes its cap and the server lets go.
    const std::string chunk(1024 * 1024, 'x');
    // Ends as soon as the close is seen; otherwise 64 rounds of 20 ms take about 1.3 seconds.
    for (int i = 0; i < 64 && closes_ == 0; ++i) {
        connection->SendText(chunk);
        // The condition is never true, so this simply serves the queue for 20 ms and lets the
        // close notice through.
        main_.RunUntil([] { return false; }, 20ms);
    }
    Serve([&] { return closes_ == 1; }, 10s);
    EXPECT_EQ(listener_->ConnectionCount(), 0u);
    // The log line is delivered separately from OnClose and may come after it.
    Serve([&] {
        return std::find(logs_.begin(), logs_.end(),
                         "A page stopped reading its replies; its connection was closed.") != logs_.end();
    });
    connection.reset();
}

TEST_F(ServerFixture, RefusalAfterASlowAskIsStillAnswered403)
{
    StartWith([this](THTTPSServerListeningThread& l) {
        // The answer comes after 900 ms, three times this limit, so the time spent waiting for a
        // decision must not count as handshake time.
        l.HandshakeTimeoutMs = 300;
        l.OnConnect = [this](const std::string&, const std::shared_ptr<THTTPSServerThread>&,
                             std::function<void(bool)> decide) {
            // The user takes longer than the handshake time to answer.
            main_.PostDelayed(900, [decide] { decide(false); });
        };
    });
    std::atomic<int> status{-1};
    std::thread client([&] {
        status = RawHttp("127.0.0.1", port_,
                         "GET / HTTP/1.1\r\nHost: localhost\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                         "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                         "Origin: http://slow\r\n\r\n",
                         nullptr, true);
    });
    Serve([&] { return status != -1; });
    client.join();
    EXPECT_EQ(status.load(), 403);
}

TEST_F(ServerFixture, RunningOutOfDescriptorsNeitherEndsNorSpinsTheListener)
{
#if defined(__SANITIZE_ADDRESS__)
    // The undefined-behaviour checks probe memory through a pipe: without
    // descriptors they report live objects as broken.
    GTEST_SKIP() << "the sanitizers' own checks need file descriptors";
#endif
    StartWith([this](THTTPSServerListeningThread& l) {
        l.HandshakeTimeoutMs = 1000;
        l.OnLog = [this](const std::string& m) { logs_.push_back(m); };
        l.OnConnect = [](const std::string&, const std::shared_ptr<THTTPSServerThread>&,
                         std::function<void(bool)> decide) { decide(true); };
    });
    // The sockets exist before the limit drops; connecting needs no descriptor.
    std::vector<int> clients;
    // Thirty clients are far more than the few spare descriptors can serve, so accepting is bound
    // to fail for some of them.
    for (int i = 0; i < 30; ++i)
        clients.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    size_t open = 0;
    // The count includes the descriptor that the iterator itself has open, which is closed again
    // after the loop.
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd"); it != std::filesystem::directory_iterator(); ++it)
        ++open;
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    // Only the soft limit is lowered. The hard limit stays, so the process may raise it again
    // without privileges.
    low.rlim_cur = open + 6; // room for one connection's socket and event loop, not more
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The kernel completes these connections from the listen queue, before the server has accepted
    // them.
    for (int fd : clients)
        ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);

    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    // A loop that retries a failing accept without pausing would use about 1.5 seconds of
    // processor time here, well over the 0.5 allowed below.
    main_.RunUntil([] { return false; }, 1500ms);
    getrusage(RUSAGE_SELF, &after);
    // Adds user and system time, since a failing accept loop spends much of its time in the
    // kernel. RUSAGE_SELF covers all threads of the process.
    auto seconds = [](const rusage& u) {
        return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
               static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    };
    EXPECT_LT(seconds(after) - seconds(before), 0.5) << "the accept loop spins";
    // Restored before the clients close and the page connects, as both the test and the server
    // need new descriptors from here on.
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    for (int fd : clients)
        ::close(fd);

    // Still listening, and serving once descriptors are back.
    Serve([&] { return listener_->ConnectionCount() == 0; }, 10s);
    WSClient page;
    EXPECT_EQ(ConnectPage(page), 101);
    // Descriptors can run out at the accept itself or just after it, while the connection is being
    // set up, so either message will do.
    EXPECT_NE(std::find_if(logs_.begin(), logs_.end(),
                           [](const std::string& m) {
                               return m.rfind("Accepting a connection failed", 0) == 0 ||
                                      m.rfind("A new connection could not be served", 0) == 0;
                           }),
              logs_.end());
}

// Libraries the agent loads (SANE's network backends among them) wait with
// select(): a descriptor at or above FD_SETSIZE would abort the agent, so the
// limit makes such an open fail instead.
TEST(DescriptorLimit, NoDescriptorReachesTheSelectRange)
{
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    SetDescriptorLimit();
    std::vector<int> fds;
    int fd = -1;
    // The size is tested first, so the loop ends even if no limit applies. In that case fd keeps a
    // valid number and the check for -1 below fails.
    while (fds.size() < 2 * FD_SETSIZE && (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0)
        fds.push_back(fd);
    // Saved at once, because the close calls may overwrite errno.
    const int error = errno;
    for (int f : fds)
        ::close(f);
    // The descriptors are closed and the limit is put back before the checks, so a failed check
    // does not affect later tests.
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    // The line below dereferences the largest element, which an empty list does not have.
    ASSERT_FALSE(fds.empty());
    // With an FD_SETSIZE of 1024 the highest number allowed is 1023.
    EXPECT_LT(*std::max_element(fds.begin(), fds.end()), FD_SETSIZE);
    EXPECT_EQ(fd, -1);
    // EMFILE is the limit of this process. ENFILE would mean that the whole system had run out,
    // which proves nothing about SetDescriptorLimit.
    EXPECT_EQ(error, EMFILE);
}

// The list the agent on the configured port keeps of the other users'
// agents: names as login names are made, its own entry fixed, at most 64 others.
TEST(InstanceList, NamesPortsAndCountAreBounded)
{
    auto list = platform::MakeInstanceDirectory();
    list->Listening("self", 28443, 28443, true);
    auto reg = [&](const std::string& user, int32_t port) {
        return list->Register(user, port, [user] { return user; });
    };
    const struct {
        std::string user;
        int32_t port;
        bool entered;
    } cases[] = {
        {"alice", 0, false},
        {"alice", -1, false},
        {"alice", 65536, false},
        {"self", 50000, false}, // this agent's own entry stays
        {std::string(64, 'a'), 50000, true},
        {std::string(65, 'a'), 50000, false},
        {"a%20b", 50000, false},
        {"<b>", 50000, false},
        {"-rf", 50000, false},
        {"carol.d_e-1", 50001, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(reg(c.user, c.port), c.entered) << c.user << " " << c.port;
    for (int i = 0; i < 62; ++i)
        ASSERT_TRUE(reg("u" + std::to_string(i), 40000)) << i;
    EXPECT_FALSE(reg("onemore", 40000));
    EXPECT_TRUE(reg("carol.d_e-1", 50002)); // a known one may still move

    const TJSONObject all = list->Get().at("instances");
    ASSERT_EQ(all.size(), 65u);
    EXPECT_EQ(all[0].at("user"), "self");
    EXPECT_EQ(all[0].at("port"), 28443);
    EXPECT_EQ(all[2].at("port"), 50002);
}
