// One-shot queries end to end: a page asks the real agent, which answers from
// the machine, its authority, and real IPP printers (an ippeveprinter on a
// loopback port and the private cupsd); the IPP relay's bounds against local
// peers that answer too much or too slowly.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>

#include "tests/scanning/SaneTest.h"
#include "tests/support/AgentProcess.h"
#include "tests/support/HttpTestServer.h"
#include "tests/support/WSClient.h"

using namespace orvn::test;
using json = nlohmann::ordered_json;

namespace {

// A Get-Printer-Attributes request for printerUri, as a client library builds it.
std::vector<int> GetPrinterAttributes(const std::string& printerUri)
{
    // The fixed start is version 2.0, operation 0x000B and request id 1; the closing 0x01 opens
    // the operation attributes group. The bytes are ints because the message travels as a JSON
    // array of numbers.
    std::vector<int> b = {0x02, 0x00, 0x00, 0x0B, 0x00, 0x00, 0x00, 0x01, 0x01};
    // Appends one attribute as tag, name length, name, value length and value. Lengths are two
    // bytes, high byte first, so "printer-uri" gives 0x00 0x0B; a string of 65536 bytes or more
    // would not fit.
    auto attribute = [&](int tag, const std::string& name, const std::string& value) {
        b.push_back(tag);
        b.push_back(static_cast<int>(name.size() >> 8));
        b.push_back(static_cast<int>(name.size() & 0xFF));
        // Going through unsigned char keeps bytes above 0x7F positive when they become ints.
        for (unsigned char c : name)
            b.push_back(c);
        b.push_back(static_cast<int>(value.size() >> 8));
        b.push_back(static_cast<int>(value.size() & 0xFF));
        for (unsigned char c : value)
            b.push_back(c);
    };
    // IPP wants the charset first and the natural language second, so these calls must keep their
    // order.
    attribute(0x47, "attributes-charset", "utf-8");
    attribute(0x48, "attributes-natural-language", "en");
    attribute(0x45, "printer-uri", printerUri);
    // The end-of-attributes tag; this request carries no document data after it.
    b.push_back(0x03);
    return b;
}

// Undoes the number-array form of a reply. Narrowing to char makes the result the same whether a
// byte arrives as 255 or as -1.
std::string Bytes(const json& array)
{
    std::string s;
    for (const auto& v : array)
        s += static_cast<char>(v.get<int>());
    return s;
}

class AgentQueries : public ::testing::Test {
protected:
    void SetUp() override
    {
        port_ = FreePort();
        agent_.WriteConfig({{"Port", std::to_string(port_)}});
    }
    // The allow list is written before the process starts. It begins with localhost:8000, the
    // origin that Open presents; further entries come one per line.
    void Start(const std::string& allowList)
    {
        agent_.WriteAllowList("localhost:8000\n" + allowList);
        agent_.Start({"-d"});
        ASSERT_TRUE(agent_.WaitListening(port_)) << agent_.Stderr();
    }
    // Expects the 101 upgrade answer and consumes the greeting, which Ask would otherwise take for
    // its reply.
    void Open(WSClient& ws)
    {
        ASSERT_EQ(ws.Connect("127.0.0.1", port_, "/", "http://localhost:8000"), 101);
        ASSERT_TRUE(ws.Read()); // greeting
    }
    // The reply's data; the last envelope must follow.
    json Ask(WSClient& ws, const std::string& type, const json& data = json::object())
    {
        // The data travels as a string holding JSON, not as a nested object, hence the inner dump.
        const json request = {{"id", "q"}, {"type", type}, {"data", data.dump()}};
        ws.SendText(request.dump());
        auto reply = ws.Read(std::chrono::seconds(30));
        EXPECT_TRUE(reply) << type;
        if (!reply)
            return nullptr;
        // Compared as raw text, so the id here must stay the "q" that was sent.
        auto last = ws.Read();
        EXPECT_TRUE(last && last->Data == R"({"id":"q","type":"message","last":true})") << type;
        json parsed = json::parse(reply->Data);
        return parsed["type"] == "error" ? parsed["data"] : parsed["data"];
    }

    // Sends an "ipp_message" of one byte to uri, without waiting for the reply.
    static void SendIPP(WSClient& ws, const std::string& id, const std::string& uri)
    {
        const json data = {{"device_uri", uri}, {"ipp_message", {{"data", {1}}}}};
        ws.SendText(json({{"id", id}, {"type", "ipp_message"}, {"data", data.dump()}}).dump());
    }

    // The agent's peak resident memory so far, in bytes.
    size_t PeakMemory()
    {
        std::ifstream status("/proc/" + std::to_string(agent_.Pid()) + "/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("VmHWM:", 0) == 0)
                return std::stoul(line.substr(6)) * 1024;
        ADD_FAILURE() << "no VmHWM for the agent";
        return 0;
    }

    AgentProcess agent_;
    uint16_t port_ = 0;
};

// The replies of one connection by id: the message or error (its data), its
// last envelope read as well.
class Replies {
public:
    explicit Replies(WSClient& ws) : ws_(ws) {}

    std::optional<json> Of(const std::string& id, std::chrono::milliseconds timeout)
    {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (!replies_.count(id)) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return std::nullopt;
            auto frame = ws_.Read(left);
            if (!frame)
                return std::nullopt;
            json parsed = json::parse(frame->Data);
            if (!parsed.contains("last"))
                replies_[parsed["id"]] = parsed;
        }
        return replies_[id];
    }

private:
    WSClient& ws_;
    std::map<std::string, json> replies_;
};

} // namespace

TEST_F(AgentQueries, MachineQueriesAndTheSessionCertificate)
{
    // The SANE test backend's two scanners, and nothing else SANE may find here.
    SaneConfig sane;
    // Has to precede Start, because a process receives its environment when it is launched.
    agent_.SetEnv("SANE_CONFIG_DIR", sane.Dir());
    Start("");
    WSClient ws;
    Open(ws);
    EXPECT_EQ(Ask(ws, "ping").dump(), R"({"pong":null})");
    EXPECT_EQ(Ask(ws, "about")["result"], "1.0.0.1");
    // The GUI's font database (fontconfig) knows the machine's fonts.
    const json fonts = Ask(ws, "fonts_list")["result"];
    ASSERT_TRUE(fonts.is_array());
    EXPECT_FALSE(fonts.empty());
    // The same name is expected twice: the list is not reduced to distinct names.
    EXPECT_EQ(Ask(ws, "scanner_list").dump(),
              json({{"result", {kTestScanner, kTestScanner}}}).dump());
    EXPECT_EQ(Ask(ws, "scanners_complete_list", {{"scanner_name", kTestScanner}}).dump(), R"({"result":[]})");
    EXPECT_EQ(Ask(ws, "video_input_list").dump(), R"({"result":[]})");
    const std::string id = Ask(ws, "get_device_id")["result"];
    EXPECT_EQ(id.size(), 64u);

    const json first = Ask(ws, "session_certificate")["result"];
    ASSERT_TRUE(first.contains("certificate")) << first.dump();
    // Within one connection the certificate stays the same; a second connection, below, gets a
    // different one.
    EXPECT_EQ(Ask(ws, "session_certificate")["result"], first);
    WSClient other;
    Open(other);
    EXPECT_NE(Ask(other, "session_certificate")["result"]["certificate"], first["certificate"]);
}

TEST_F(AgentQueries, IPPMessagesReachRealPrinters)
{
    const char* cupsPort = std::getenv("ORVN_CUPS_PORT");
    ASSERT_NE(cupsPort, nullptr) << "needs the private cupsd that scripts/test.sh starts (scripts/services.d/cups.sh)";

    const char* evePort = std::getenv("ORVN_IPPEVE_PORT");
    ASSERT_NE(evePort, nullptr) << "needs the ippeveprinter that scripts/test.sh starts (scripts/services.d/ipp.sh)";
    const std::string portText = evePort;

    Start("127.0.0.1:" + portText + "\n127.0.0.1:" + std::string(cupsPort) + "\n");
    WSClient ws;
    Open(ws);

    const std::string eveUri = "ipp://127.0.0.1:" + portText + "/ipp/print";
    json reply =
        Ask(ws, "ipp_message", {{"device_uri", eveUri}, {"ipp_message", {{"data", GetPrinterAttributes(eveUri)}}}});
    ASSERT_EQ(reply["result"]["responseCode"], 200) << reply.dump();
    std::string answer = Bytes(reply["result"]["responseData"]);
    // Guards the substr below, which throws when its start lies past the end of the string.
    ASSERT_GE(answer.size(), 8u);
    // Bytes 2 and 3 of an IPP response are the status code. The explicit length 2 is needed
    // because the literal consists of zero bytes.
    EXPECT_EQ(answer.substr(2, 2), std::string("\x00\x00", 2)) << "successful-ok";
    EXPECT_NE(answer.find("orvn-eve"), std::string::npos);

    const std::string cupsUri = "ipp://127.0.0.1:" + std::string(cupsPort) + "/printers/orvn-laser";
    reply = Ask(ws, "ipp_message", {{"device_uri", cupsUri}, {"ipp_message", {{"data", GetPrinterAttributes(cupsUri)}}}});
    ASSERT_EQ(reply["result"]["responseCode"], 200) << reply.dump();
    answer = Bytes(reply["result"]["responseData"]);
    EXPECT_EQ(answer.substr(2, 2), std::string("\x00\x00", 2));
    EXPECT_NE(answer.find("orvn-laser"), std::string::npos);

    // A printer that is not on the list is never contacted.
    reply = Ask(ws, "ipp_message", {{"device_uri", "ipp://127.0.0.1:1/"}, {"ipp_message", {{"data", {1}}}}});
    // The refusal text sits inside the result object, where an answered message has its
    // responseCode and responseData.
    EXPECT_EQ(reply["result"]["result"], "Cannot connect to `ipp://127.0.0.1:1/` because it's not in the allow list.");
}

TEST_F(AgentQueries, IPPRelayCapsTheAnswerAndKeepsMemoryBounded)
{
    constexpr size_t kCap = 4u * 1024 * 1024;
    const std::string huge(64u * 1024 * 1024, '\x07');
    std::string atCap(kCap, '\0');
    std::mt19937 random(7);
    for (char& c : atCap)
        c = static_cast<char>(random());
    HttpTestServer printer([&](const THttpRequest& r, int) {
        if (r.Target == "/announced")
            return THttpReply{HttpResponse(200, huge)};
        if (r.Target == "/unannounced") // the body runs until the connection closes
            return THttpReply{"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + huge};
        return THttpReply{HttpResponse(200, atCap, {"Content-Type: application/ipp"})};
    });
    const std::string base = "ipp://127.0.0.1:" + std::to_string(printer.Port());
    Start("127.0.0.1:" + std::to_string(printer.Port()) + "\n");
    WSClient ws;
    Open(ws);
    // What the relay adds to the agent's peak: a JSON tree of one value per byte took gigabytes.
    const size_t before = PeakMemory();
    constexpr size_t kBound = 250u * 1024 * 1024;

    for (const char* path : {"/announced", "/unannounced"}) {
        SCOPED_TRACE(path);
        const json reply =
            Ask(ws, "ipp_message", {{"device_uri", base + path}, {"ipp_message", {{"data", {1}}}}});
        EXPECT_EQ(reply, json({{"result", {{"result", "The IPP exchange with " + base + path +
                                                          " failed: The printer's answer is larger than 4 MiB."}}}}));
    }
    EXPECT_LT(PeakMemory() - before, kBound);

    const json reply = Ask(ws, "ipp_message", {{"device_uri", base + "/cap"}, {"ipp_message", {{"data", {1}}}}});
    ASSERT_EQ(reply["result"]["responseCode"], 200);
    EXPECT_TRUE(Bytes(reply["result"]["responseData"]) == atCap);
    EXPECT_LT(PeakMemory() - before, kBound);
}

TEST_F(AgentQueries, IPPRelayEndsATricklingExchangeAtItsDeadline)
{
    TricklePeer printer;
    const std::string uri = "ipp://127.0.0.1:" + std::to_string(printer.Port()) + "/";
    Start("127.0.0.1:" + std::to_string(printer.Port()) + "\n");
    WSClient ws;
    Open(ws);
    Replies replies(ws);
    const auto start = std::chrono::steady_clock::now();
    SendIPP(ws, "slow", uri);
    // The exchange may take 20 s in all; a printer that keeps sending held the worker for hours.
    const std::optional<json> reply = replies.Of("slow", std::chrono::seconds(60));
    ASSERT_TRUE(reply);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(45));
    const std::string text = (*reply)["data"]["result"]["result"];
    EXPECT_EQ(text.rfind("The IPP exchange with " + uri + " failed: ", 0), 0u) << text;
    EXPECT_TRUE(printer.WaitFor([&] { return printer.Closed() == 1; }, std::chrono::seconds(10)));
}

TEST_F(AgentQueries, IPPRelaysOfOneConnectionLeaveWorkersForOthers)
{
    TricklePeer slow;
    HttpTestServer fast([](const THttpRequest&, int) { return THttpReply{HttpResponse(200, "ok")}; });
    Start("127.0.0.1:" + std::to_string(slow.Port()) + "\n127.0.0.1:" + std::to_string(fast.Port()) + "\n");
    WSClient greedy;
    Open(greedy);
    Replies greedyReplies(greedy);
    // As many as the whole agent runs at once: the connection's share runs, the rest is refused.
    const std::string slowUri = "ipp://127.0.0.1:" + std::to_string(slow.Port()) + "/";
    for (int i = 0; i < 16; ++i)
        SendIPP(greedy, "g" + std::to_string(i), slowUri);
    // Taken in the order they arrive.
    for (int i = 4; i < 16; ++i) {
        const std::optional<json> reply = greedyReplies.Of("g" + std::to_string(i), std::chrono::seconds(10));
        ASSERT_TRUE(reply) << i;
        EXPECT_EQ(*reply, json({{"id", "g" + std::to_string(i)}, {"type", "error"},
                                {"data", "Too many requests of this connection are in progress."}}));
    }
    ASSERT_TRUE(slow.WaitFor([&] { return slow.Requests() == 4; }, std::chrono::seconds(10)));

    // Well before the slow exchanges' deadline.
    WSClient other;
    Open(other);
    Replies otherReplies(other);
    SendIPP(other, "o", "ipp://127.0.0.1:" + std::to_string(fast.Port()) + "/");
    const std::optional<json> reply = otherReplies.Of("o", std::chrono::seconds(10));
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["data"], json({{"result", {{"responseCode", 200}, {"responseData", {111, 107}}}}}));
}

TEST_F(AgentQueries, ClosingTheConnectionEndsItsIPPExchange)
{
    TricklePeer printer;
    Start("127.0.0.1:" + std::to_string(printer.Port()) + "\n");
    WSClient ws;
    Open(ws);
    SendIPP(ws, "slow", "ipp://127.0.0.1:" + std::to_string(printer.Port()) + "/");
    ASSERT_TRUE(printer.WaitFor([&] { return printer.Requests() == 1; }, std::chrono::seconds(10)));
    ws.Close();
    // Well before the exchange's own deadline of 20 s.
    EXPECT_TRUE(printer.WaitFor([&] { return printer.Closed() == 1; }, std::chrono::seconds(12)));
    WSClient next;
    Open(next);
    EXPECT_EQ(Ask(next, "ping").dump(), R"({"pong":null})");
}
