// The listener and its connection threads with a real TLS WebSocket client.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <random>
#include <thread>

#include <boost/asio.hpp>

#include "core/MainThread.h"
#include "server/SSLUtils.h"
#include "server/ServerThread.h"
#include "tests/support/TestEnv.h"
#include "tests/support/WSClient.h"

using namespace orvn;
using namespace orvn::test;
using namespace std::chrono_literals;

namespace {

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

class ServerFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        SetMainThread(&main_);
        setenv("TMPDIR", tmp_.Str().c_str(), 1);
    }

    void TearDown() override
    {
        if (listener_)
            listener_->Destroy();
        listener_.reset();
        main_.ProcessPending();
        SetMainThread(nullptr);
        unsetenv("TMPDIR");
    }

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
            std::weak_ptr<THTTPSServerThread> weak = c;
            c->OnTextReceived = [this, weak](const std::string& text) {
                texts_.push_back(text);
                if (auto conn = weak.lock())
                    conn->SendText("echo:" + text);
            };
            c->OnBinaryReceived = [this](std::shared_ptr<TStream> s) {
                binaries_.push_back(StreamToByteArray(*s));
                tempFiles_ = CountTempFiles();
            };
            c->OnClose = [this] { closes_++; };
            decide(true);
        };
        listener_->Start();
        ASSERT_TRUE(main_.RunUntil([&] { return listener_->Status() == ssListening; }, 5s));
    }

    size_t CountTempFiles() const
    {
        size_t n = 0;
        for (auto& e : std::filesystem::directory_iterator(tmp_.Path())) {
            // The connections' files: "tmp" and 32 hexadecimal digits.
            const std::string name = e.path().filename().string();
            if (!e.is_regular_file() || name.size() != 35 || name.rfind("tmp", 0) != 0)
                continue;
            std::error_code ec;
            auto st = std::filesystem::symlink_status(e.path(), ec);
            if (ec)
                continue; // removed meanwhile by a connection that ended
            auto perms = st.permissions();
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
        main_.RunUntil([&] { return done.load(); }, timeout + 2s);
        reader.join();
        return m;
    }

    void Serve(const std::function<bool()>& until, std::chrono::milliseconds timeout = 5s)
    {
        EXPECT_TRUE(main_.RunUntil(until, timeout));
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
    std::thread client([&] {
        EXPECT_EQ(ws.Connect("127.0.0.1", port_, "/x?y=1", "https://shop.example:8443"), 101);
        for (int i = 0; i < 50; ++i)
            ws.SendText("m" + std::to_string(i));
        sent = true;
    });
    Serve([&] { return sent && texts_.size() == 50; });
    client.join();
    ASSERT_EQ(origins_.size(), 1u);
    EXPECT_EQ(origins_[0], "https://shop.example:8443");
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(texts_[static_cast<size_t>(i)], "m" + std::to_string(i));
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
    silent.connect({asio::ip::make_address("127.0.0.1"), port_});
    Serve([&] { return listener_->ConnectionCount() == 1; });
    // A second one while the first holds the only place: closed at once.
    asio::ip::tcp::socket surplus(ioc);
    surplus.connect({asio::ip::make_address("127.0.0.1"), port_});
    char c;
    boost::system::error_code ec;
    surplus.read_some(asio::buffer(&c, 1), ec);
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
    std::weak_ptr<THTTPSServerThread> any;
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
    std::thread sender([&] {
        while (!stop)
            if (auto c = any.lock())
                c->SendText("status");
    });
    listener_->Destroy();
    EXPECT_EQ(listener_->ConnectionCount(), 0u);
    EXPECT_EQ(closes_.load(), 5);
    stop = true;
    sender.join();
    listener_.reset();
    for (auto& c : clients) {
        c->ReadAll(200ms);
        EXPECT_TRUE(c->Closed());
    }
}

TEST_F(ServerFixture, RefusedUpgradeIsAnsweredWith403)
{
    Listen(false);
    listener_->OnConnect = [](const std::string&, const std::shared_ptr<THTTPSServerThread>& c,
                              std::function<void(bool)> decide) {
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
    EXPECT_EQ(status.load(), 403);
    // Nothing queued for the refused page leaks out.
    EXPECT_EQ(response.find("never sent"), std::string::npos);
}
