// The one-shot queries through a dispatcher on a fake connection: reply
// shapes, the IPP relay's checks and bytes, the session certificate and the
// serial-port listing.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "core/BrillUtils.h"
#include "core/MainThread.h"
#include "server/MiscHandler.h"
#include "server/SSLUtils.h"
#include "server/SubscriberManager.h"
#include "tests/server/QueriesFixture.h"
#include "tests/support/FakeConnection.h"
#include "tests/support/HttpTestServer.h"
#include "tests/support/PlatformExpectations.h"
#include "tests/support/TestEnv.h"
#include "ui/Handlers.h"

using namespace orvn;
using namespace orvn::test;

// Compares the dumped text where the reply is fixed, so an extra member or a null turned into a
// string fails too. Values that depend on the machine are compared with the function that yields
// them, and the port list only by its type.
TEST_F(Queries, ConstantAndListReplies)
{
    EXPECT_EQ(Ask("ping").dump(), R"({"pong":null})");
    EXPECT_EQ(Ask("update").dump(), R"({"result":"Not implemented yet"})");
    EXPECT_EQ(Ask("video_input_list").dump(), R"({"result":[]})");
    EXPECT_EQ(Ask("scanner_list").dump(), R"({"result":[]})");
    EXPECT_EQ(Ask("about").dump(), R"({"result":")" + GetVersionInfo() + R"("})");
    EXPECT_EQ(Ask("get_user")["result"], GetUserName());
    EXPECT_EQ(Ask("get_device_id")["result"], GetMachineID());
    EXPECT_TRUE(Ask("serial_ports_list")["result"].is_array());
    // Without a font source (no GUI in this test) the list is empty, not an error.
    EXPECT_EQ(Ask("fonts_list").dump(), R"({"result":[]})");
    // The query has to ask the source again each time: the same connection that just answered an
    // empty list must now give both names in the source's order.
    SetSystemFontsSource([] { return std::vector<std::string>{"Serif", "Mono"}; });
    EXPECT_EQ(Ask("fonts_list").dump(), R"({"result":["Serif","Mono"]})");
    // TearDown does not reset the font source, so the test takes it out itself. Left in place, it
    // would still be there for a later test that expects an empty list.
    SetSystemFontsSource(nullptr);
    // No BlueZ on this bus (no usable Bluetooth under Wine either), made off
    // the main thread.
    const std::string noBus = "unix:path=/nonexistent/orvn-test-bus";
    // The address names a socket that does not exist, so the reply does not depend on the adapters
    // or paired devices of the machine that runs the test.
    test::SetEnvVar("DBUS_SYSTEM_BUS_ADDRESS", &noBus);
    EXPECT_EQ(Ask("bt_devices_list").dump(), test::ThisPlatform().BtDevicesListWithoutBluetooth);
}

// Registers three handlers in turn for one query type; the later one must replace the earlier.
// Together they cover the three outcomes: a value, no value and an exception.
TEST_F(Queries, RegisteredQueriesGetTheirPartsAndDataAndRunWhereAsked)
{
    // A stand-in for the camera listing, replaced in turn.
    mgr_->Parts.Set(std::make_shared<int>(40));
    // 42 needs both inputs: the shared part gives 40 and the request's n gives 2. Were the part
    // lost the answer would be 2, were the data lost it would be 40.
    RegisterQuery(jtVideoInputList, [](const TSharedParts& parts, const TJSONObject& data) {
        const auto base = parts.Get<int>();
        return std::optional<TJSONObject>(data.value("n", 0) + (base ? *base : 0));
    });
    EXPECT_EQ(Ask("video_input_list", {{"n", 2}}).dump(), R"({"result":42})");

    // An empty optional is an answer without a "result" member, which differs from a result that
    // is null or an empty list.
    RegisterQuery(jtVideoInputList, [](const TSharedParts&, const TJSONObject&) { return std::optional<TJSONObject>(); });
    EXPECT_EQ(Ask("video_input_list").dump(), "{}");

    // A default-constructed id stands for no thread, so it also shows whether the handler ran at
    // all.
    std::thread::id ranOn;
    RegisterQuery(
        jtVideoInputList,
        [&ranOn](const TSharedParts&, const TJSONObject&) -> std::optional<TJSONObject> {
            ranOn = std::this_thread::get_id();
            throw Exception("No cameras here.");
        },
        TQueryThread::Worker);
    // The exception must not escape on the worker thread. Its text comes back as an error
    // envelope, which Ask hands over as a plain string.
    EXPECT_EQ(Ask("video_input_list"), "No cameras here.");
    EXPECT_NE(ranOn, std::thread::id());
    // Ask pumps main_ on the test's own thread, so a handler run through the main-thread queue
    // would record this very id.
    EXPECT_NE(ranOn, std::this_thread::get_id());
    // The last handler holds a reference to ranOn, which ends with this test. Registering the
    // standard handlers again drops it and brings back the empty camera list.
    RegisterHandlers();
    EXPECT_EQ(Ask("video_input_list").dump(), R"({"result":[]})");
}

TEST_F(Queries, SessionCertificateIsOnePerConnection)
{
    // SetUp connects without an authority, so this test connects again with one. The certificate
    // is made in memory and no vault is touched.
    auto ca = std::make_shared<TMemoryCertStorage>();
    ca->Certificates.push_back(GenerateCACertificate());
    Connect("https://example.test", ca);
    const TJSONObject first = Ask("session_certificate")["result"];
    const TJSONObject again = Ask("session_certificate")["result"];
    ASSERT_TRUE(first["certificate"].is_string()) << first.dump();
    EXPECT_EQ(first, again);

    // The key block: 64-column lines between the markers, no line break at the end,
    // and the key is the certificate's own.
    const std::string key = first["public_key"];
    // rfind with position 0 can match only at the start, which makes this a starts-with test. The
    // marker has 30 characters and its line break makes 31, the offset used below to reach the
    // base64 text.
    ASSERT_EQ(key.rfind("-----BEGIN RSA PUBLIC KEY-----\n", 0), 0u);
    EXPECT_EQ(key.substr(key.size() - 28), "-----END RSA PUBLIC KEY-----");
    size_t start = key.find('\n') + 1;
    // Visits the lines that end in a line break. The end marker has none after it, so it is not
    // measured; the line before it is the last one found and may be shorter than 64.
    for (size_t end; (end = key.find('\n', start)) != std::string::npos; start = end + 1) {
        const size_t length = end - start;
        const bool lastLine = key.find('\n', end + 1) == std::string::npos;
        if (!lastLine)
            EXPECT_EQ(length, 64u);
        else
            EXPECT_LE(length, 64u);
    }
    std::string base64;
    // Cuts 31 characters at the front and the 28 of the end marker, then drops the line breaks,
    // because EVP_DecodeBlock does not skip those inside its input.
    for (const std::string& line : {key.substr(31, key.size() - 31 - 28)})
        for (char ch : line)
            if (ch != '\n')
                base64 += ch;
    std::vector<unsigned char> der(base64.size());
    int derLength = EVP_DecodeBlock(der.data(), reinterpret_cast<const unsigned char*>(base64.data()),
                                    static_cast<int>(base64.size()));
    ASSERT_GT(derLength, 0);
    // The decoder returns three bytes for each four characters. A final group such as "QUI="
    // counts as 3 but carries 2, so one byte is taken off for each padding sign.
    while (!base64.empty() && base64.back() == '=') { // EVP_DecodeBlock counts the padding
        base64.pop_back();
        --derLength;
    }
    const unsigned char* p = der.data();
    // d2i_PublicKey moves the pointer it is given, hence the separate p. It expects the bare RSA
    // key structure that the RSA PUBLIC KEY marker announces, not the wrapped form under PUBLIC
    // KEY.
    EVP_PKEY* fromKey = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, derLength);
    ASSERT_NE(fromKey, nullptr) << "the key block does not read as PKCS#1";
    const std::string certPem = first["certificate"];
    BIO* bio = BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ASSERT_NE(cert, nullptr);
    // EVP_PKEY_eq has negative results for keys it cannot compare, so only 1 means equal.
    EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(cert), fromKey), 1);
    X509_free(cert);
    EVP_PKEY_free(fromKey);

    // A new connection, a new certificate with another serial number.
    const auto firstSerial = TCertificate::FromPEM(first["certificate"])->SerialNumber();
    Connect("https://example.test", ca);
    const TJSONObject other = Ask("session_certificate")["result"];
    EXPECT_NE(other["certificate"], first["certificate"]);
    EXPECT_NE(TCertificate::FromPEM(other["certificate"])->SerialNumber(), firstSerial);
}

// The connection is the one from SetUp, made with a null certificate storage. The query must
// answer with an error text rather than go on without an issuer.
TEST_F(Queries, SessionCertificateWithoutAuthorityIsAnError)
{
    EXPECT_EQ(Ask("session_certificate"), "The certificate authority is not available.");
}

// The printer really listens and its address is on the allow list, so a request that slipped
// through a check would reach it. That is what the connection count at the end relies on.
TEST_F(Queries, IPPMessageChecks)
{
    HttpTestServer printer([](const THttpRequest&, int) { return THttpReply{HttpResponse(200, "")}; });
    const std::string allowed = "127.0.0.1:" + std::to_string(printer.Port());
    WriteFile(home_.AgentDir() / "allow_list", "example.test\n" + allowed + "\n");
    const TJSONObject message = {{"data", {1, 2}}};
    struct Case {
        const char* name;
        TJSONObject data;
        std::string expected;
    };
    const Case cases[] = {
        {"uri a number", {{"device_uri", 5}, {"ipp_message", message}}, "The IPP Device URI was not specified."},
        {"no message", {{"device_uri", "ipp://" + allowed + "/"}}, "The IPP Message was not specified."},
        {"message without data", {{"device_uri", "ipp://" + allowed + "/"}, {"ipp_message", TJSONObject::object()}},
         "The IPP Message is not valid."},
        {"not on the list", {{"device_uri", "ipp://127.0.0.1:1/"}, {"ipp_message", message}},
         "Cannot connect to `ipp://127.0.0.1:1/` because it's not in the allow list."},
        // The host really contacted is the one after the user information.
        {"user information trick",
         {{"device_uri", "ipp://" + allowed + "@localhost:1/"}, {"ipp_message", message}},
         "Cannot connect to `ipp://" + allowed + "@localhost:1/` because it's not in the allow list."},
        {"another scheme", {{"device_uri", "file:///etc/passwd"}, {"ipp_message", message}},
         "Cannot connect to `file:///etc/passwd` because it's not in the allow list."},
        {"a text byte", {{"device_uri", "ipp://" + allowed + "/"}, {"ipp_message", {{"data", {1, "x"}}}}},
         "The IPP Message is not valid: every element must be a number."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // These refusals are ordinary replies, not error envelopes: Ask adds no layer, so the text
        // sits in a "result" inside the reply's own "result".
        EXPECT_EQ(Ask("ipp_message", c.data), TJSONObject({{"result", {{"result", c.expected}}}}));
    }
    EXPECT_EQ(printer.Connections(), 0);
}

TEST_F(Queries, IPPMessageSendsLowBytesAndAnswersTheResponse)
{
    // The body contains zero bytes, so its length of 4 is given explicitly; built from the bare
    // literal, the string would stop after the first byte. The final 0xff must come back as 255,
    // not as -1.
    HttpTestServer printer([](const THttpRequest&, int) {
        return THttpReply{HttpResponse(200, std::string("\x02\x00\x00\x00", 4) + "\xff",
                                       {"Content-Type: application/ipp"})};
    });
    const std::string allowed = "127.0.0.1:" + std::to_string(printer.Port());
    WriteFile(home_.AgentDir() / "allow_list", "example.test\n" + allowed + "\n");
    const TJSONObject reply = Ask("ipp_message", {{"device_uri", "ipp://" + allowed + "/printers/p"},
                                                  {"ipp_message", {{"data", {300, 1, 0, 255, -129, 256, -1}}}}});
    EXPECT_EQ(reply, TJSONObject({{"result", {{"responseCode", 200}, {"responseData", {2, 0, 0, 0, 255}}}}}));
    ASSERT_EQ(printer.Requests().size(), 1u);
    // Outside a byte's range too: the low eight bits.
    EXPECT_EQ(printer.Requests()[0].Body, std::string("\x2c\x01\x00\xff\x7f\x00\xff", 7));
    EXPECT_EQ(printer.Requests()[0].Target, "/printers/p");
}

TEST_F(Queries, IPPMessageFailureCarriesItsReason)
{
    // The dead address is put on the allow list, so the request passes that check and fails at the
    // connection instead.
    const uint16_t dead = DeadPort();
    const std::string allowed = "127.0.0.1:" + std::to_string(dead);
    WriteFile(home_.AgentDir() / "allow_list", "example.test\n" + allowed + "\n");
    const TJSONObject reply =
        Ask("ipp_message", {{"device_uri", "http://" + allowed + "/"}, {"ipp_message", {{"data", {1}}}}});
    const std::string text = reply["result"]["result"];
    // Only the beginning is compared, since the rest of the message is the platform's own wording.
    EXPECT_EQ(text.rfind(ThisPlatform().UnreachableIPPStart("http://" + allowed + "/", "127.0.0.1"), 0), 0u) << text;
}

TEST_F(Queries, PrinterQueryFailuresAreErrorEnvelopes)
{
    // A printer that does not exist: the printers module's text as an error.
    const TJSONObject reply = Ask("get_papers", {{"printer_name", "no-such-printer-anywhere"}});
    // Ask returns a string just for an error envelope whose data is text; a list of papers would
    // arrive as an object. The wording belongs to the printers module and is left open.
    EXPECT_TRUE(reply.is_string()) << reply.dump();
}

