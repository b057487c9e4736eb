// A page the user allowed is a site, not a way into the LAN: in a network of
// the test's own, the page's name evil.test points at a LAN host (10.77.0.5)
// and public.test at a public one (203.0.113.7). Every connection the real
// agent makes for the page (TCP channel, IPP relay, network printer) reaches
// the LAN host only with that address's own entry on the allow list.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/printing/jobs/JobTestSupport.h"
#include "tests/support/AgentProcess.h"
#include "tests/support/NetSandbox_linux.h"
#include "tests/support/WSClient.h"

namespace orvn {
namespace {

using json = nlohmann::json;
using test::AgentProcess;
using test::WSClient;

constexpr const char* kLan = "10.77.0.5";
constexpr const char* kPublic = "203.0.113.7";
constexpr uint16_t kPeerPort = 9100;

class SandboxEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        test::TNetSandbox sandbox;
        sandbox.Addresses = {kLan, kPublic};
        sandbox.Hosts = {{"evil.test", kLan}, {"public.test", kPublic}};
        ASSERT_EQ(test::EnterNetSandbox(sandbox), "");
    }
};

// Before any test starts a thread.
[[maybe_unused]] ::testing::Environment* const kSandbox =
    ::testing::AddGlobalTestEnvironment(new SandboxEnvironment);

// A host listening on address:9100 that counts its connections and answers
// an HTTP request (the IPP relay) with a small IPP reply.
class Peer {
public:
    explicit Peer(const char* address)
    {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(kPeerPort);
        ::inet_pton(AF_INET, address, &sa.sin_addr);
        if (::bind(listen_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(listen_, 16) != 0)
            ADD_FAILURE() << "cannot listen on " << address << ":" << kPeerPort << ": " << std::strerror(errno);
        thread_ = std::thread([this] { Serve(); });
    }
    ~Peer()
    {
        stop_ = true;
        thread_.join();
        ::close(listen_);
    }
    int Connections() const { return connections_; }
    std::string Received()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }
    // Waits until something was received (the agent sends beside its main thread).
    bool WaitReceived(size_t bytes)
    {
        for (int i = 0; i < 100; ++i) {
            if (Received().size() >= bytes)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

private:
    void Serve()
    {
        while (!stop_) {
            pollfd p{listen_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            ++connections_;
            Talk(fd);
            ::close(fd);
        }
    }
    // Reads until the other side ends or pauses; answers an HTTP request.
    void Talk(int fd)
    {
        std::string got;
        char buffer[65536];
        while (!stop_) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 500) <= 0)
                break;
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            got.append(buffer, static_cast<size_t>(n));
            {
                std::lock_guard<std::mutex> lock(mutex_);
                received_.append(buffer, static_cast<size_t>(n));
            }
            const size_t end = got.find("\r\n\r\n");
            if (got.rfind("POST ", 0) == 0 && end != std::string::npos) {
                const size_t length = got.find("Content-Length: ");
                const size_t body = length == std::string::npos ? 0 : std::stoul(got.substr(length + 16));
                if (got.size() >= end + 4 + body) {
                    const std::string ipp("\x01\x01\x00\x00\x00\x00\x00\x01\x03", 9);
                    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/ipp\r\nContent-Length: " +
                                              std::to_string(ipp.size()) + "\r\nConnection: close\r\n\r\n" + ipp;
                    (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
                    break;
                }
            }
        }
    }

    int listen_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::mutex mutex_;
    std::string received_;
    std::thread thread_;
};

class AgentConnectGate : public ::testing::Test {
protected:
    // The page at https://evil.test:9100, which the user allowed once.
    void Start(const std::string& extraEntries)
    {
        port_ = test::FreePort();
        agent_.WriteConfig({{"Port", std::to_string(port_)}});
        agent_.WriteAllowList("evil.test:9100\npublic.test:9100\n" + extraEntries);
        agent_.Start({"-d"});
        ASSERT_TRUE(agent_.WaitListening(port_)) << agent_.Stderr();
        ASSERT_EQ(ws_.Connect("127.0.0.1", port_, "/", "https://evil.test:9100"), 101);
        ASSERT_TRUE(ws_.Read()); // greeting
    }
    // Every envelope for id up to its last one (or the first, for a channel that stays open).
    std::vector<json> Exchange(const std::string& frame, const std::string& id, bool untilLast)
    {
        if (frame.rfind("cpj", 0) == 0)
            ws_.SendBinary(frame);
        else
            ws_.SendText(frame);
        std::vector<json> got;
        while (auto m = ws_.Read(std::chrono::seconds(30))) {
            const json envelope = json::parse(m->Data);
            if (envelope.value("id", "") != id)
                continue;
            got.push_back(envelope);
            if (!untilLast || envelope.contains("last"))
                break;
        }
        return got;
    }
    static std::string Text(const std::string& id, const std::string& type, const json& data)
    {
        return json{{"id", id}, {"type", type}, {"data", data.dump()}}.dump();
    }
    std::string Tcp(const std::string& id, const std::string& host)
    {
        const auto got = Exchange(Text(id, "tcp", {{"address", host}, {"port", kPeerPort}}), id, false);
        return got.empty() ? "no answer" : got.front().dump();
    }
    std::string Ipp(const std::string& id, const std::string& host)
    {
        const json message = {{"device_uri", "ipp://" + host + ":9100/ipp/print"},
                              {"ipp_message", {{"data", {1, 1, 0, 11, 0, 0, 0, 1, 3}}}}};
        const auto got = Exchange(Text(id, "ipp_message", message), id, true);
        return got.empty() ? "no answer" : got.front().dump();
    }
    // id: the frame ends with it, eight characters long.
    std::string RawJob(const std::string& id, const std::string& host, const std::string& data)
    {
        const std::string printer = json{{"type", 4}, {"dns", host}, {"port", kPeerPort}}.dump();
        std::string all;
        for (const json& e : Exchange(std::string("cpj\x02", 4) + test::JobPayload("", data, printer) +
                                          std::string(2, '\0') + id,
                                      id, true))
            all += e.dump() + "\n";
        return all;
    }

    AgentProcess agent_;
    WSClient ws_;
    uint16_t port_ = 0;
};

TEST_F(AgentConnectGate, ThePagesOwnNameDoesNotOpenTheLan)
{
    Peer lan(kLan);
    Peer pub(kPublic);
    Start("");

    const std::string refused = "Could not connect to `evil.test:9100` - Error: " + std::to_string(ECONNREFUSED);
    EXPECT_EQ(Tcp("t1", "evil.test"),
              json({{"id", "t1"}, {"type", "error"}, {"data", refused}}).dump());
    EXPECT_NE(Ipp("i1", "evil.test").find("failed: Couldn't connect to server."), std::string::npos);
    const std::string job = RawJob("rawjob01", "evil.test", "page bytes for the LAN");
    EXPECT_NE(job.find("Connection Error: " + std::to_string(ECONNREFUSED)), std::string::npos) << job;
    EXPECT_EQ(job.find("ClientPrintJob done"), std::string::npos) << job;
    EXPECT_EQ(lan.Connections(), 0);

    // A public address under its allowed name is reached by all three.
    EXPECT_EQ(Tcp("t2", "public.test"), R"({"data":{"result":"Connected"},"id":"t2","type":"message"})");
    EXPECT_NE(Ipp("i2", "public.test").find(R"("responseCode":200)"), std::string::npos);
    EXPECT_NE(RawJob("rawjob02", "public.test", "for the public printer").find("ClientPrintJob done"), std::string::npos);
    EXPECT_TRUE(pub.WaitReceived(std::string("for the public printer").size()));
    EXPECT_NE(pub.Received().find("for the public printer"), std::string::npos);
    EXPECT_GE(pub.Connections(), 3);

    // The log says which address was refused and which entry would allow it.
    const std::string log = agent_.Log();
    EXPECT_NE(log.find("10.77.0.5:9100 for evil.test:9100"), std::string::npos) << log;
    EXPECT_NE(log.find("add \"10.77.0.5:9100\" to the allow list"), std::string::npos) << log;
}

TEST_F(AgentConnectGate, TheAddressesOwnEntryOpensIt)
{
    Peer lan(kLan);
    Start("10.77.0.5:9100\n");
    EXPECT_EQ(Tcp("t1", "evil.test"), R"({"data":{"result":"Connected"},"id":"t1","type":"message"})");
    EXPECT_NE(Ipp("i1", "evil.test").find(R"("responseCode":200)"), std::string::npos);
    const std::string job = RawJob("rawjob01", "evil.test", "page bytes for the LAN");
    EXPECT_NE(job.find("ClientPrintJob done"), std::string::npos) << job << agent_.Log();
    EXPECT_TRUE(lan.WaitReceived(std::string("page bytes for the LAN").size()));
    EXPECT_NE(lan.Received().find("page bytes for the LAN"), std::string::npos);
    EXPECT_GE(lan.Connections(), 3);
}

} // namespace
} // namespace orvn
