// The listener's HTTP answers over TLS with a real client: preflights and
// cross-origin headers, registrations bound to the user who sends them, and
// the registry entries of the configured and the fall-back port.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>

#include "core/BrillUtils.h"
#include "core/MainThread.h"
#include "server/SSLUtils.h"
#include "server/ServerThread.h"
#include "tests/support/TestEnv.h"
#include "tests/support/WSClient.h"

using namespace orvn;
using namespace orvn::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Copying u8string() through iterators gives a plain std::string whether it returns std::string
// (C++17) or std::u8string (C++20), so the helper builds under both standards.
void SetEnv(const char* name, const fs::path& value)
{
    const auto text = value.u8string();
    const std::string utf8(text.begin(), text.end());
#ifdef _WIN32
    _putenv_s(name, utf8.c_str());
#else
    setenv(name, utf8.c_str(), 1);
#endif
}

std::string Utf8(const fs::path& path)
{
    const auto text = path.u8string();
    return std::string(text.begin(), text.end());
}

// The part of a response text from its status line to the blank line.
std::vector<std::string> Responses(const std::string& text)
{
    std::vector<std::string> out;
    size_t at = 0;
    // Each round starts at a status line and moves to the blank line that ends its headers, so
    // pipelined answers come out one by one. The end + 2 keeps the CRLF of the last header and
    // drops the empty line. Headers without a blank line yield the rest of the text, and setting
    // the position to text.size() then ends the loop. A body containing "HTTP/1.1 " would count as
    // another response.
    while ((at = text.find("HTTP/1.1 ", at)) != std::string::npos) {
        const size_t end = text.find("\r\n\r\n", at);
        out.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end + 2 - at));
        at = end == std::string::npos ? text.size() : end;
    }
    return out;
}

// The header lines that begin with "Access-Control-", in order.
std::string CORSLines(const std::string& response)
{
    std::string out;
    std::istringstream lines(response);
    std::string line;
    // getline removes the newline but leaves the carriage return, which is cut off below so that
    // the expected texts can use plain newlines. Calling back() is valid because a line that
    // passed the prefix test is not empty. The prefix match is case-sensitive, so the listener's
    // spelling of the header names is tested too.
    while (std::getline(lines, line))
        if (line.rfind("Access-Control-", 0) == 0)
            out += line.substr(0, line.size() - (line.back() == '\r' ? 1 : 0)) + "\n";
    return out;
}

// Gives each test its own home and registry folder, main-thread queue and allow list with one
// allowed and one blocked site. A test calls Start, sends raw requests through Http and reads the
// instance list through Listed; TearDown stops whatever listener is left.
class Listener : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::random_device rd;
        // Two random numbers in the name keep test processes that run at the same time out of each
        // other's folders.
        root_ = fs::temp_directory_path() / ("orvn-listener-" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(root_ / "home");
        // The agent folder (allow list, certificates' "san" file) of this test alone.
        for (const char* name : {"HOME", "USERPROFILE", "APPDATA", "LOCALAPPDATA"})
            SetEnv(name, root_ / "home");
        // The folder is named here but not created; SetUp makes only "home", so the instance
        // directory starts without existing files.
        registryFolder_ = Utf8(root_ / "ProgramData" / "orvn");
        SetMainThread(&main_);
        // The sites are added after the environment points to the test's home, so the allow list
        // in the user's real home is not the one changed.
        SitesManagerAdd("shop.example", true);
        SitesManagerAdd("evil.example", false);
    }

    void TearDown() override
    {
        // The order matters: the listener stops first, then what it still posted runs while this
        // queue is registered and the members its handlers use exist, and only then is the queue
        // unregistered. Tests that already reset the listener skip the first step.
        if (listener_)
            listener_->Destroy();
        listener_.reset();
        main_.ProcessPending();
        SetMainThread(nullptr);
        std::error_code ec;
        // The error code overload keeps a file that cannot be deleted from throwing out of
        // TearDown.
        fs::remove_all(root_, ec);
    }

    static std::shared_ptr<TMemoryCertStorage> Identity()
    {
        // The function-local static creates the certificates at the first call and shares them
        // with the later tests of the process, which saves generating keys for each test.
        static std::shared_ptr<TMemoryCertStorage> identity = [] {
            auto ca = GenerateCACertificate();
            auto storage = std::make_shared<TMemoryCertStorage>();
            storage->Certificates.push_back(GenerateServerCertificate(*ca));
            return storage;
        }();
        return identity;
    }

    // A TLS listener answering cross-origin requests as the Windows build
    // does, its list of agents kept in the test's registry folder.
    void Start(uint16_t port, bool crossOrigin = true)
    {
        // This is the port asked for. The listener may bind another one when it is taken, so
        // requests go to BoundPort() instead.
        port_ = port;
        listener_ = THTTPSServerListeningThread::Create(port);
        listener_->CertStorage = Identity();
        // Cleared first, so that a test passing false runs without the callback whatever Create
        // may have set.
        listener_->CrossOrigin = nullptr;
        if (crossOrigin)
            listener_->CrossOrigin = [](const std::string& origin) { return CheckSiteTrust(origin) == stAllowed; };
        listener_->SetInstanceDirectory(std::make_shared<TRegistryInstanceDirectory>(registryFolder_));
        listener_->OnLog = [this](const std::string& m) { logs_.push_back(m); };
        // Refuses each WebSocket upgrade, as the tests using Start need only HTTP answers or a TLS
        // handshake. The binary message test therefore builds its own listener.
        listener_->OnConnect = [](const std::string&, const std::shared_ptr<THTTPSServerThread>&,
                                  std::function<void(bool)> decide) { decide(false); };
        listener_->Start();
        // An ASSERT in a helper returns from the helper only; the calling test carries on after a
        // failure here.
        ASSERT_TRUE(main_.RunUntil([&] { return listener_->Status() == ssListening; }, 10s));
    }

    // Called on the test's own thread without RunUntil around it, unlike the upgrade in the binary
    // message test, which needs the queue to run its OnConnect. The response stays empty if
    // nothing is received.
    std::string Http(const std::string& request)
    {
        std::string response;
        RawHttp("127.0.0.1", listener_->BoundPort(), request, &response);
        return response;
    }

    // Flattens the list to "user:port" items joined by commas, in list order, so one string
    // comparison checks names, ports and count: two entries give "alice:4242,bob:5000", an empty
    // list gives "".
    std::string Listed()
    {
        std::string out;
        const TJSONObject list = listener_->ORVNInstancesGet(GetUserName());
        for (const auto& e : list.at("instances"))
            out += (out.empty() ? "" : ",") + e.at("user").get<std::string>() + ":" +
                   std::to_string(e.at("port").get<int64_t>());
        return out;
    }

    // Declared first and so destroyed last: the queue outlives the listener and the other members.
    QueueMainThread main_;
    fs::path root_;
    std::string registryFolder_;
    uint16_t port_ = 0;
    std::shared_ptr<THTTPSServerListeningThread> listener_;
    std::vector<std::string> logs_;
};

// Compared as a whole with what CORSLines returns, so a missing, additional or reordered header
// fails the test.
const std::string kAllowedPreflight = "Access-Control-Allow-Origin: https://shop.example\n"
                                      "Access-Control-Allow-Methods: GET, POST, OPTIONS\n"
                                      "Access-Control-Allow-Headers: Content-Type, Authorization\n"
                                      "Access-Control-Allow-Private-Network: true\n"
                                      "Access-Control-Max-Age: 86400\n";
// A refused origin still gets a complete answer, but without Allow-Origin and
// Allow-Private-Network, the two lines that would let the page in.
const std::string kRefusedPreflight = "Access-Control-Allow-Methods: GET, POST, OPTIONS\n"
                                      "Access-Control-Allow-Headers: Content-Type, Authorization\n"
                                      "Access-Control-Max-Age: 86400\n";

} // namespace

TEST_F(Listener, PreflightsEchoOnlyAllowedOriginsAndKeepTheConnection)
{
    Start(FreePort());
    struct Case {
        const char* origin; // nullptr: no Origin header
        std::string expected;
    } cases[] = {
        {"https://shop.example", kAllowedPreflight},
        {"https://evil.example", kRefusedPreflight}, // blocked
        {"https://unknown.example", kRefusedPreflight},
        {"*", kRefusedPreflight},
        {nullptr, kRefusedPreflight}, // never "*"
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.origin ? c.origin : "(none)");
        const std::string origin = c.origin ? std::string("Origin: ") + c.origin + "\r\n" : std::string();
        // Two preflights on one connection: the first leaves it open.
        const std::string text = Http("OPTIONS /print HTTP/1.1\r\nHost: localhost\r\n" + origin +
                                      "Access-Control-Request-Method: POST\r\n"
                                      "Access-Control-Request-Private-Network: true\r\n\r\n"
                                      "options /print HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n" +
                                      origin + "\r\n");
        const auto responses = Responses(text);
        ASSERT_EQ(responses.size(), 2u) << text;
        for (const auto& r : responses) {
            EXPECT_EQ(r.substr(0, 12), "HTTP/1.1 204");
            EXPECT_EQ(CORSLines(r), c.expected);
        }
    }
}

namespace {

// What an OpenSSL client limited to one protocol version, suites (TLS 1.2)
// and groups agrees with the listener: "<version> <suite>", or "refused".
std::string Negotiated(uint16_t port, int version, const char* suites, const char* groups)
{
    namespace asio = boost::asio;
    asio::io_context ioc;
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    SSL_CTX* native = ctx.native_handle();
    // Equal minimum and maximum pin the client to a single version. A setup failure returns its
    // own text, so a suite the local OpenSSL lacks cannot pass for a refusal by the listener.
    if (SSL_CTX_set_min_proto_version(native, version) != 1 || SSL_CTX_set_max_proto_version(native, version) != 1 ||
        (suites && SSL_CTX_set_cipher_list(native, suites) != 1) ||
        (groups && SSL_CTX_set1_groups_list(native, groups) != 1))
        return "the client cannot be set up";
    // Whatever is offered, the security level must not refuse it here first.
    SSL_CTX_set_security_level(native, 0);
    asio::ssl::stream<asio::ip::tcp::socket> stream(ioc, ctx);
    boost::system::error_code ec;
    // A failed TCP connection is reported apart from a failed handshake, since a listener that is
    // not there would otherwise satisfy the "refused" cases.
    stream.next_layer().connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    if (ec)
        return "no connection: " + ec.message();
    // No CA is loaded and no verify mode set, so the result depends on version, suites and groups
    // rather than on trust in the test certificate.
    stream.handshake(asio::ssl::stream_base::client, ec);
    if (ec)
        return "refused";
    return std::string(SSL_get_version(stream.native_handle())) + " " + SSL_get_cipher_name(stream.native_handle());
}

} // namespace

// The spool is written over in place: a message after a larger one shows
// only its own bytes, and what a handler kept of the first reads nothing
// once its hand-off is over (never the second message's bytes).
TEST_F(Listener, ABinaryMessageShowsOnlyItsOwnBytesAndAKeptOneNothingLater)
{
    std::vector<ByteArray> received;
    std::vector<std::shared_ptr<TStream>> kept;
    listener_ = THTTPSServerListeningThread::Create(FreePort());
    listener_->CertStorage = Identity();
    listener_->SetInstanceDirectory(std::make_shared<TRegistryInstanceDirectory>(registryFolder_));
    listener_->OnConnect = [&](const std::string&, const std::shared_ptr<THTTPSServerThread>& c,
                               std::function<void(bool)> decide) {
        c->OnBinaryReceived = [&](std::shared_ptr<TStream> s) {
            received.push_back(StreamToByteArray(*s));
            kept.push_back(s);
        };
        decide(true);
    };
    listener_->Start();
    ASSERT_TRUE(main_.RunUntil([&] { return listener_->Status() == ssListening; }, 10s));

    WSClient ws;
    std::atomic<int> status{-1};
    // The upgrade waits for OnConnect, which runs from the main-thread queue. Connecting on a
    // helper thread leaves this thread free to run that queue; a direct call would block it until
    // the client gave up.
    std::thread page([&] { status = ws.Connect("127.0.0.1", listener_->BoundPort(), "/", "https://shop.example"); });
    EXPECT_TRUE(main_.RunUntil([&] { return status != -1; }, 10s));
    page.join();
    ASSERT_EQ(status.load(), 101);
    // 3,145,733 bytes of 'a' are followed by 1,048,573 bytes of 'b'. The second is shorter, so a
    // stale length or leftover contents would show up as a wrong size or trailing 'a' bytes.
    const std::string first(3 * 1024 * 1024 + 5, 'a');
    const std::string second(1024 * 1024 - 3, 'b');
    ws.SendBinary(first);
    // The first message must be handled before the second is sent, or the test would not show the
    // spool being reused.
    EXPECT_TRUE(main_.RunUntil([&] { return received.size() == 1; }, 30s));
    ws.SendBinary(second);
    EXPECT_TRUE(main_.RunUntil([&] { return received.size() == 2; }, 30s));
    ASSERT_EQ(received.size(), 2u);
    EXPECT_TRUE(received[0] == ByteArray(first.begin(), first.end()));
    EXPECT_TRUE(received[1] == ByteArray(second.begin(), second.end())) << received[1].size() << " bytes";
    char byte = 0;
    // The kept pointer holds the stream object alive, but reading it must give zero bytes and size
    // zero, although the spool now holds the second message.
    EXPECT_EQ(kept[0]->ReadAt(0, &byte, 1), 0);
    EXPECT_EQ(kept[0]->GetSize(), 0);
    ws.Close();
}

// The listener keeps to the intermediate profile browsers publish: at TLS 1.2
// only ECDHE key exchange with AEAD suites, in the client's order; TLS 1.3
// as the library has it; the named curves X25519, P-256 and P-384.
TEST_F(Listener, TLSAcceptsOnlyForwardSecretAEADSuites)
{
    Start(FreePort());
    // A null Suites or Groups leaves the client's defaults. The TLS 1.3 rows pass no suites
    // because SSL_CTX_set_cipher_list does not govern that version. The two "first choice" rows
    // offer the same pair in opposite order, and the result must follow the client.
    struct Case {
        const char* What;
        int Version;
        const char* Suites;
        const char* Groups;
        const char* Expected;
    } cases[] = {
        {"RSA key exchange, CBC", TLS1_2_VERSION, "AES128-SHA", nullptr, "refused"},
        {"RSA key exchange, GCM", TLS1_2_VERSION, "AES256-GCM-SHA384", nullptr, "refused"},
        {"ECDHE, CBC with SHA-1", TLS1_2_VERSION, "ECDHE-RSA-AES128-SHA", nullptr, "refused"},
        {"ECDHE, CBC with SHA-256", TLS1_2_VERSION, "ECDHE-RSA-AES128-SHA256", nullptr, "refused"},
        {"TLS 1.1", TLS1_1_VERSION, "ECDHE-RSA-AES128-SHA", nullptr, "refused"},
        {"ECDHE, AES-128-GCM", TLS1_2_VERSION, "ECDHE-RSA-AES128-GCM-SHA256", nullptr,
         "TLSv1.2 ECDHE-RSA-AES128-GCM-SHA256"},
        {"ECDHE, ChaCha20", TLS1_2_VERSION, "ECDHE-RSA-CHACHA20-POLY1305", nullptr,
         "TLSv1.2 ECDHE-RSA-CHACHA20-POLY1305"},
        {"the client's first choice", TLS1_2_VERSION, "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384",
         nullptr, "TLSv1.2 ECDHE-RSA-AES128-GCM-SHA256"},
        {"the client's first choice, reversed", TLS1_2_VERSION,
         "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256", nullptr, "TLSv1.2 ECDHE-RSA-AES256-GCM-SHA384"},
        {"P-521 only", TLS1_2_VERSION, "ECDHE-RSA-AES128-GCM-SHA256", "P-521", "refused"},
        {"P-384", TLS1_2_VERSION, "ECDHE-RSA-AES128-GCM-SHA256", "P-384", "TLSv1.2 ECDHE-RSA-AES128-GCM-SHA256"},
        {"TLS 1.3", TLS1_3_VERSION, nullptr, nullptr, "TLSv1.3 TLS_AES_256_GCM_SHA384"},
        {"TLS 1.3 over X25519", TLS1_3_VERSION, nullptr, "X25519", "TLSv1.3 TLS_AES_256_GCM_SHA384"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        EXPECT_EQ(Negotiated(listener_->BoundPort(), c.Version, c.Suites, c.Groups), c.Expected);
    }
}

TEST_F(Listener, EveryAnswerCarriesTheCrossOriginHeadersOfItsOrigin)
{
    Start(FreePort());
    // Ordinary answers list these headers in another order than preflights and carry no Max-Age,
    // which has a meaning for preflights alone.
    const std::string allowed = "Access-Control-Allow-Origin: https://shop.example\n"
                                "Access-Control-Allow-Private-Network: true\n"
                                "Access-Control-Allow-Methods: GET, POST, OPTIONS\n"
                                "Access-Control-Allow-Headers: Content-Type, Authorization\n";
    const std::string refused = "Access-Control-Allow-Methods: GET, POST, OPTIONS\n"
                                "Access-Control-Allow-Headers: Content-Type, Authorization\n";
    auto r = Responses(Http("GET /x HTTP/1.1\r\nHost: localhost\r\nOrigin: https://shop.example\r\n\r\n"));
    ASSERT_EQ(r.size(), 1u);
    // 426 is "Upgrade Required": a plain GET is told to use WebSocket, yet still carries the
    // headers for its origin.
    EXPECT_EQ(r[0].substr(0, 12), "HTTP/1.1 426");
    EXPECT_EQ(CORSLines(r[0]), allowed);
    // Vary tells caches that the answer depends on the Origin header, so one site's answer is not
    // reused for another.
    EXPECT_NE(r[0].find("Vary: Origin\r\n"), std::string::npos);

    r = Responses(Http("GET /x HTTP/1.1\r\nHost: localhost\r\nOrigin: https://evil.example\r\n\r\n"));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(CORSLines(r[0]), refused);
}

TEST_F(Listener, WithoutCrossOriginAnswersAnOptionsRequestIsNoPreflight)
{
    Start(FreePort(), false);
    // The origin is on the allow list, so the missing headers come from the absent callback and
    // not from a refusal.
    auto r = Responses(Http("OPTIONS /x HTTP/1.1\r\nHost: localhost\r\nOrigin: https://shop.example\r\n\r\n"));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].substr(0, 12), "HTTP/1.1 426");
    EXPECT_EQ(CORSLines(r[0]), "");
}

TEST_F(Listener, RegistrationsNameOnlyTheUserWhoSendsThem)
{
    Start(FreePort());
    const std::string me = GetUserName();
    ASSERT_FALSE(me.empty());
    EXPECT_EQ(Listed(), me + ":" + std::to_string(port_));

    // The extra headers must end in CRLF, since the blank line follows them directly. In "HTTP/1.1
    // 403" the code starts at index 9; a shorter text is returned whole, so that a failure shows
    // it.
    auto status = [&](const std::string& query, const std::string& extra = {}) {
        const std::string text =
            Http("GET /setORVNInstance?" + query + " HTTP/1.1\r\nHost: localhost\r\n" + extra + "\r\n");
        return text.size() >= 12 ? text.substr(9, 3) : text;
    };
    // This test's process runs as `me`: it may enter that user only.
    EXPECT_EQ(status("user=someone-else&port=4242"), "403");
    EXPECT_EQ(status("user=" + me + "&port=4242", "Origin: https://shop.example\r\n"), "403");
    // The lower-case names here and below check that headers are recognised whatever their case.
    EXPECT_EQ(status("user=" + me + "&port=4242", "origin: null\r\n"), "403");
    // Nor through a browser: a cross-site image load carries no Origin.
    EXPECT_EQ(status("user=" + me + "&port=4242", "Sec-Fetch-Site: cross-site\r\n"), "403");
    EXPECT_EQ(status("user=" + me + "&port=4242", "sec-fetch-mode: no-cors\r\n"), "403");
    EXPECT_EQ(status("user=" + me + "&port=4242", "Referer: https://shop.example/\r\n"), "403");
    // The same two parameters in the other order are refused, as is a port that is not all digits:
    // the query has one accepted form.
    EXPECT_EQ(status("port=4242&user=" + me), "403");
    EXPECT_EQ(status("user=" + me + "&port=42x"), "403");
    // None of the refused requests changed the list; it still holds the entry the listener made
    // for itself.
    EXPECT_EQ(Listed(), me + ":" + std::to_string(port_));
    EXPECT_EQ(status("user=" + me + "&port=4242"), "200");
    // Registering a user already listed replaces the port instead of adding a second entry, and
    // port 0 below removes the entry.
    EXPECT_EQ(Listed(), me + ":4242");
    EXPECT_EQ(status("user=" + me + "&port=0"), "200");
    EXPECT_EQ(Listed(), "");
}

TEST_F(Listener, TheFallBackPortIsEnteredUnderItsUserAndLeavesWithTheListener)
{
    const std::string me = GetUserName();
    const fs::path file = fs::u8path(registryFolder_) / "app_registry.json";
    // Another program holds the configured port.
    boost::asio::io_context ioc;
    // Port 0 lets the system choose a free port. The acceptor lives to the end of the test, so the
    // listener cannot bind that port.
    boost::asio::ip::tcp::acceptor holder(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const uint16_t taken = holder.local_endpoint().port();

    Start(taken);
    const uint16_t bound = listener_->BoundPort();
    EXPECT_NE(bound, taken);
    EXPECT_EQ(Listed(), me + ":" + std::to_string(bound));
    listener_->Destroy();
    listener_.reset();
    // Not the master: its entry goes, the file stays for the others.
    ASSERT_TRUE(fs::exists(file));
    // Comparing parsed JSON makes the check independent of whitespace in the file.
    EXPECT_EQ(TJSONObject::parse(test::ReadFile(file)), TJSONObject::parse(R"({"instances":[]})"));

    // The master on its configured port deletes the files when it stops.
    Start(FreePort());
    // Binding the port it asked for is what makes this listener the master, so this is checked
    // before the file deletion that depends on it.
    EXPECT_EQ(listener_->BoundPort(), port_);
    EXPECT_EQ(Listed(), me + ":" + std::to_string(port_));
    listener_->Destroy();
    listener_.reset();
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(fs::exists(fs::u8path(registryFolder_) / "app_registry.lock"));
}
