// A dispatcher on a fake connection with a queue main thread, for the channel
// handlers' tests, and loopback TCP peers.
#pragma once

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/MainThread.h"
#include "server/SubscriberManager.h"
#include "tests/support/FakeConnection.h"
#include "tests/support/TestEnv.h"

namespace orvn::test {

class ChannelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        SetMainThread(&main_);
        conn_ = std::make_shared<FakeConnection>();
        mgr_ = TSubscriberManager::Create(nullptr, nullptr, conn_, nullptr);
    }
    void TearDown() override
    {
        mgr_.reset();
        conn_.reset();
        // Calls the channels posted before they closed run now and do nothing.
        main_.RunUntil([] { return false; }, std::chrono::milliseconds(20));
        SetMainThread(nullptr);
    }

    void AllowOnly(const std::string& entries) { WriteFile(home_.AgentDir() / "allow_list", entries); }

    // A request envelope with "data" as JSON text, as pages send it.
    void Send(const std::string& id, const std::string& type, const TJSONObject& data)
    {
        TJSONObject message = TJSONObject::object();
        message["id"] = id;
        message["type"] = type;
        message["data"] = data.dump();
        conn_->ReceiveText(message.dump());
    }

    // Runs the main thread until count envelopes came since the last Take (or
    // the time is up), and hands them over.
    std::vector<TJSONObject> Take(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5))
    {
        main_.RunUntil([&] { return conn_->Texts().size() >= count; }, timeout);
        std::vector<TJSONObject> out;
        for (const std::string& text : conn_->Texts())
            out.push_back(TJSONObject::parse(text));
        conn_->ClearFrames();
        return out;
    }
    // Runs the main thread for ms and hands over what came meanwhile.
    std::vector<TJSONObject> Quiet(int ms)
    {
        main_.RunUntil([] { return false; }, std::chrono::milliseconds(ms));
        return Take(0, std::chrono::milliseconds(0));
    }

    static std::string Last(const std::string& id) { return R"({"id":")" + id + R"(","type":"message","last":true})"; }
    static std::string ErrorOf(const std::string& id, const std::string& text)
    {
        TJSONObject e = TJSONObject::object();
        e["id"] = id;
        e["type"] = "error";
        e["data"] = text;
        return e.dump();
    }
    static std::string MessageOf(const std::string& id, const TJSONObject& data)
    {
        TJSONObject e = TJSONObject::object();
        e["id"] = id;
        e["type"] = "message";
        e["data"] = data;
        return e.dump();
    }
    static std::vector<std::string> Dumps(const std::vector<TJSONObject>& list)
    {
        std::vector<std::string> out;
        for (const auto& j : list)
            out.push_back(j.dump());
        return out;
    }

    TempHome home_;
    QueueMainThread main_;
    std::shared_ptr<FakeConnection> conn_;
    std::shared_ptr<TSubscriberManager> mgr_;
};

// A listening socket on 127.0.0.1; Accept answers the peer's descriptor.
class TcpPeer {
public:
    explicit TcpPeer(int backlog = 8)
    {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof sa;
        if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
            ::listen(listen_, backlog) != 0 || ::getsockname(listen_, reinterpret_cast<sockaddr*>(&sa), &length) != 0)
            ADD_FAILURE() << "no loopback listener: " << std::strerror(errno);
        port_ = ntohs(sa.sin_port);
    }
    ~TcpPeer()
    {
        for (int fd : accepted_)
            ::close(fd);
        if (listen_ >= 0)
            ::close(listen_);
    }
    uint16_t Port() const { return port_; }
    int Listener() const { return listen_; }
    // The next connection within timeoutMs, or -1.
    int Accept(int timeoutMs = 5000)
    {
        pollfd p{listen_, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0)
            return -1;
        int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0)
            accepted_.push_back(fd);
        return fd;
    }
    static void Write(int fd, const std::string& bytes)
    {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            done += static_cast<size_t>(n);
        }
    }
    // Reads until count bytes, end of file, or nothing for quietMs; eof tells
    // whether the connection ended.
    static std::string Read(int fd, size_t count, int quietMs, bool* eof = nullptr)
    {
        std::string out;
        char chunk[65536];
        if (eof)
            *eof = false;
        while (out.size() < count) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, quietMs) <= 0)
                break;
            ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) {
                if (eof)
                    *eof = true;
                break;
            }
            out.append(chunk, static_cast<size_t>(n));
        }
        return out;
    }

private:
    int listen_ = -1;
    uint16_t port_ = 0;
    std::vector<int> accepted_;
};

} // namespace orvn::test
