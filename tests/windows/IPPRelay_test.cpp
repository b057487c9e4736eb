// The IPP relay of orvn.exe under Wine against loopback printers on the Linux
// side that answer too much or trickle: the answer's cap, the exchange's total
// deadline, and the end of the exchange when the page's connection closes.
#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/BrillTypes.h"
#include "tests/support/HttpTestServer.h"
#include "tests/support/WineAgent_posix.h"

using namespace orvn::test;
using json = orvn::TJSONObject;

namespace {

class WindowsIPPRelay : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        trickle_ = new TricklePeer();
        const std::string over(4u * 1024 * 1024 + 1, '\x07');
        // The body runs until the connection closes.
        large_ = new HttpTestServer([over](const THttpRequest&, int) {
            return THttpReply{"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + over};
        });
        agent_ = new WineAgent({"localhost:8000", "127.0.0.1:" + std::to_string(trickle_->Port()),
                                "127.0.0.1:" + std::to_string(large_->Port())});
    }
    static void TearDownTestSuite()
    {
        delete agent_;
        delete large_;
        delete trickle_;
        agent_ = nullptr;
        large_ = nullptr;
        trickle_ = nullptr;
    }
    void SetUp() override
    {
        ASSERT_TRUE(agent_->Failure().empty()) << agent_->Failure();
        ws_ = agent_->Connect();
        ASSERT_TRUE(ws_);
    }

    void SendIPP(const std::string& uri)
    {
        const json data = {{"device_uri", uri}, {"ipp_message", {{"data", {1}}}}};
        ws_->SendText(json({{"id", "i"}, {"type", "ipp_message"}, {"data", data.dump()}}).dump());
    }
    static std::string Uri(uint16_t port) { return "ipp://127.0.0.1:" + std::to_string(port) + "/"; }

    static TricklePeer* trickle_;
    static HttpTestServer* large_;
    static WineAgent* agent_;
    std::unique_ptr<WSClient> ws_;
};

TricklePeer* WindowsIPPRelay::trickle_ = nullptr;
HttpTestServer* WindowsIPPRelay::large_ = nullptr;
WineAgent* WindowsIPPRelay::agent_ = nullptr;

} // namespace

TEST_F(WindowsIPPRelay, AnAnswerOverTheCapIsRefused)
{
    SendIPP(Uri(large_->Port()));
    const auto reply = ws_->Read(std::chrono::seconds(30));
    ASSERT_TRUE(reply);
    EXPECT_EQ(json::parse(reply->Data),
              json({{"id", "i"},
                    {"type", "message"},
                    {"data", {{"result", {{"result", "The printer's answer is larger than 4 MiB."}}}}}}));
}

TEST_F(WindowsIPPRelay, ATricklingExchangeEndsAtItsDeadline)
{
    const int closed = trickle_->Closed();
    const auto start = std::chrono::steady_clock::now();
    SendIPP(Uri(trickle_->Port()));
    // The exchange may take 20 s in all.
    const auto reply = ws_->Read(std::chrono::seconds(60));
    ASSERT_TRUE(reply);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(45));
    const json data = json::parse(reply->Data)["data"];
    EXPECT_TRUE(data["result"]["result"].is_string()) << data.dump();
    EXPECT_TRUE(trickle_->WaitFor([&] { return trickle_->Closed() == closed + 1; }, std::chrono::seconds(10)));
}

TEST_F(WindowsIPPRelay, ClosingTheConnectionEndsItsExchange)
{
    const int requests = trickle_->Requests();
    const int closed = trickle_->Closed();
    SendIPP(Uri(trickle_->Port()));
    ASSERT_TRUE(trickle_->WaitFor([&] { return trickle_->Requests() == requests + 1; }, std::chrono::seconds(20)));
    ws_->Close();
    // Well before the exchange's own deadline of 20 s.
    EXPECT_TRUE(trickle_->WaitFor([&] { return trickle_->Closed() == closed + 1; }, std::chrono::seconds(12)));
}
