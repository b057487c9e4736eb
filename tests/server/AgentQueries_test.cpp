// One-shot queries end to end: a page asks the real agent, which answers from
// the machine, its authority, and real IPP printers (an ippeveprinter on a
// loopback port and the private cupsd).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "tests/scanning/SaneTest.h"
#include "tests/support/AgentProcess.h"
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

// SetUp picks the port and writes the configuration; a test then calls Start with its own allow
// list, Open for each socket, and Ask for each query.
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

    AgentProcess agent_;
    uint16_t port_ = 0;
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
