#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <map>
#include <optional>
#include <unistd.h>

#include <curl/curl.h>

#include "core/BrillFileStream.h"
#include "core/BrillResources.h"
#include "core/BrillUtils.h"
#include "core/ConfigManager.h"
#include "core/SecretStore.h"
#include "server/BrillHTTP.h"
#include "tests/server/HttpClientCases.h"
#include "tests/support/HttpTestServer.h"
#include "tests/support/MemorySecretStore.h"
#include "tests/support/TestEnv.h"

namespace orvn {
namespace {

using test::HttpResponse;
using test::HttpTestServer;
using test::THttpReply;
using test::THttpRequest;

std::string Str(const ByteArray& b) { return std::string(b.begin(), b.end()); }
std::string Str(TMemoryStream& s) { return Str(s.Bytes()); }

// Options with this connect and stall time-out.
TIPPOptions Stall(int32_t ms)
{
    TIPPOptions options;
    options.TimeoutMs = ms;
    return options;
}

// Answers any request with the same raw bytes, status line and headers included. The text is
// captured by value, so the handler can outlive the argument. An empty string stands for a
// connection closed without an answer.
HttpTestServer::Handler Always(std::string raw)
{
    return [raw](const THttpRequest&, int) { return THttpReply{raw}; };
}

// Sets (or, with nullopt, removes) an environment variable for one scope.
class ScopedEnv {
public:
    // The old value is copied before the change, since setenv may invalidate the pointer getenv
    // returned. The name is kept as a bare pointer and must outlive the object; string literals
    // do.
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name)
    {
        if (const char* old = std::getenv(name))
            old_ = old;
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    // A variable that was unset is removed again rather than set to an empty string, which
    // programs can tell apart.
    ~ScopedEnv()
    {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    const char* name_;
    // Empty when the variable did not exist beforehand.
    std::optional<std::string> old_;
};

// The configuration and the secret store are process-wide, so they are set up and cleared around
// each test to keep one test's proxy settings out of the next.
class HttpClientTest : public ::testing::Test {
protected:
    // The members below are already constructed here, so the temporary home and the cleared
    // variables are in place before the configuration is initialised.
    void SetUp() override
    {
        TConfigManager::Reset();
        TConfigManager::Init();
        SetSecretStore(&secrets_);
    }
    void TearDown() override
    {
        // The global store points at a member of this fixture and must be detached before that
        // member is destroyed.
        SetSecretStore(nullptr);
        TConfigManager::Reset();
    }

    test::TempHome home_;
    test::MemorySecretStore secrets_;
    // Proxy variables of the environment the tests run in must not interfere.
    ScopedEnv env1_{"http_proxy", std::nullopt}, env2_{"https_proxy", std::nullopt},
        env3_{"HTTPS_PROXY", std::nullopt}, env4_{"all_proxy", std::nullopt}, env5_{"ALL_PROXY", std::nullopt},
        env6_{"no_proxy", std::nullopt}, env7_{"NO_PROXY", std::nullopt};
};

TEST_F(HttpClientTest, GetSendsTheRequestAndWritesTheDecodedBody)
{
    // "compressed hello", gzip-compressed.
    const std::string gz("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\x4b\xce\xcf\x2d\x28\x4a\x2d\x2e\x4e\x4d\x51\xc8"
                         "\x48\xcd\xc9\xc9\x07\x00\xb6\x01\x99\x46\x10\x00\x00\x00",
                         36);
    HttpTestServer server(Always(HttpResponse(200, gz, {"Content-Encoding: gzip"})));
    HTTPClient client;
    // Starting at position 4 of a filled stream shows that the body is written from the current
    // position and the existing content is kept.
    TMemoryStream stream(std::string("HEAD"));
    stream.SetPosition(4);
    ASSERT_EQ(client.HttpGet(server.BaseURL() + "/files/a.pdf", "?x=1&y=2", stream, "Bearer t0ken"), 200);
    EXPECT_EQ(Str(stream), "HEADcompressed hello");

    TMemoryStream second;
    ASSERT_EQ(client.HttpGet(server.BaseURL() + "/b", "", second, ""), 200);

    auto reqs = server.Requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].Method, "GET");
    EXPECT_EQ(reqs[0].Target, "/files/a.pdf?x=1&y=2");
    EXPECT_EQ(reqs[0].Version, "HTTP/1.1");
    EXPECT_EQ(reqs[0].Header("User-Agent"), ORVNINTERNALNAME + " " + GetVersionInfo() + " Linux");
    EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer t0ken");
    EXPECT_NE(reqs[0].Header("Accept-Encoding").find("gzip"), std::string::npos);
    // An empty authorization argument leaves the header out altogether instead of sending it
    // empty.
    EXPECT_FALSE(reqs[1].HasHeader("Authorization"));

    TMemoryStream unused;
    // A line break in the value would start a new header, so the call throws instead of returning
    // 0 like a failed transfer.
    EXPECT_THROW(client.HttpGet(server.BaseURL() + "/", "", unused, "x\r\nX-Injected: 1"), Exception);
}

TEST_F(HttpClientTest, GetStatusCodesAndAttempts)
{
    HTTPClient client;
    {
        // Any response is a success: one attempt, its code and body.
        HttpTestServer server(Always(HttpResponse(404, "missing")));
        TMemoryStream s;
        EXPECT_EQ(client.HttpGet(server.BaseURL() + "/none", "", s, ""), 404);
        EXPECT_EQ(Str(s), "missing");
        EXPECT_EQ(server.Connections(), 1);
    }
    {
        // No answer at all: tried twice, then 0 with nothing written.
        HttpTestServer server(Always(""));
        TMemoryStream s;
        EXPECT_EQ(client.HttpGet(server.BaseURL() + "/", "", s, ""), 0);
        EXPECT_EQ(server.Connections(), 2);
        THttpGetOptions once;
        once.Attempts = 1;
        EXPECT_EQ(client.HttpGet(server.BaseURL() + "/", "", s, "", once), 0);
        EXPECT_EQ(server.Connections(), 3);
        EXPECT_EQ(s.GetSize(), 0);
    }
    TMemoryStream s;
    EXPECT_EQ(client.HttpGet("http://127.0.0.1:" + std::to_string(test::DeadPort()) + "/", "", s, ""), 0);
    for (const char* url : test::NonHttpURLs())
        EXPECT_EQ(client.HttpGet(url, "", s, ""), 0) << url;
    EXPECT_EQ(s.GetSize(), 0);
}

TEST_F(HttpClientTest, RetryStartsTheDownloadAfresh)
{
    // At 50 bytes this is much shorter than what the first connection delivers, so leftovers of
    // the broken attempt would show after it if the stream were only rewound and not cut.
    const std::string body = "the whole body, delivered on the second connection";
    // The first connection announces a longer body and drops half-way.
    auto dropFirst = [&](const THttpRequest&, int n) {
        // The handler's n is 0 for the first connection. The response announces 4000 bytes but is
        // cut off at 2500, so the client has already received part of the body when the transfer
        // fails.
        if (n == 0)
            return THttpReply{HttpResponse(200, std::string(4000, 'x')), 2500};
        return THttpReply{HttpResponse(200, body)};
    };
    HTTPClient client;
    {
        HttpTestServer server(dropFirst);
        TMemoryStream s;
        EXPECT_EQ(client.HttpGet(server.BaseURL() + "/f", "", s, ""), 200);
        EXPECT_EQ(Str(s), body);
        EXPECT_EQ(server.Connections(), 2);
    }
    test::TempDir dir;
    const auto path = dir.Path() / "download.bin";
    {
        HttpTestServer server(dropFirst);
        // The same retry is run on a real file, because emptying a file means truncating it as
        // well as moving its position. O_EXCL requires that the file does not exist yet.
        THandleStream file(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600), path.string());
        EXPECT_EQ(client.HttpGet(server.BaseURL() + "/f", "", file, ""), 200);
        EXPECT_EQ(test::ReadFile(path), body);
        // The position must end behind the new body, not where the dropped attempt had got to.
        EXPECT_EQ(file.GetPosition(), static_cast<int64_t>(body.size()));
    }
    {
        // Both attempts drop: nothing of either partial body stays.
        auto cut = [](const THttpRequest&, int) { return THttpReply{HttpResponse(200, std::string(4000, 'y')), 1500}; };
        HttpTestServer cutting(cut);
        // Opened without O_CREAT, so it relies on the file made in the block above; O_TRUNC clears
        // the body that block left in it.
        THandleStream file(::open(path.c_str(), O_RDWR | O_TRUNC | O_CLOEXEC), path.string());
        EXPECT_EQ(client.HttpGet(cutting.BaseURL() + "/f", "", file, ""), 0);
        EXPECT_EQ(cutting.Connections(), 2);
        EXPECT_EQ(file.GetSize(), 0);
        TMemoryStream s;
        EXPECT_EQ(client.HttpGet(cutting.BaseURL() + "/f", "", s, ""), 0);
        EXPECT_EQ(s.GetSize(), 0);
    }
}

TEST_F(HttpClientTest, BodyCapFailsTheRequestWithoutRetry)
{
    HTTPClient client;
    THttpGetOptions options;
    options.MaxBodyBytes = test::kBodyCap;
    for (const auto& c : test::BodyCapCases()) {
        HttpTestServer server(Always(c.Raw));
        TMemoryStream s;
        EXPECT_EQ(client.HttpGet(server.BaseURL() + "/big", "", s, "", options), c.Fits ? 200 : 0) << c.Name;
        EXPECT_EQ(s.GetSize(), c.Fits ? test::kBodyCap : 0) << c.Name;
        EXPECT_EQ(server.Connections(), 1) << c.Name;
    }
}

TEST_F(HttpClientTest, RedirectsStayWithinHttp)
{
    HttpTestServer target(Always(HttpResponse(200, "final")));
    // Redirects according to the path; anything but the first two, here "/to-file", is sent to a
    // file address.
    HttpTestServer server([&](const THttpRequest& r, int) {
        if (r.Target == "/to-http")
            return THttpReply{HttpResponse(302, "", {"Location: " + target.BaseURL() + "/doc"})};
        // The FTP address carries the target's real port, so a client that followed it would raise
        // the connection count checked at the end.
        if (r.Target == "/to-ftp")
            return THttpReply{HttpResponse(302, "", {"Location: ftp://127.0.0.1:" + std::to_string(target.Port()) + "/doc"})};
        return THttpReply{HttpResponse(301, "", {"Location: file:///etc/passwd"})};
    });
    HTTPClient client;
    TMemoryStream s;
    EXPECT_EQ(client.HttpGet(server.BaseURL() + "/to-http", "", s, ""), 200);
    EXPECT_EQ(Str(s), "final");
    for (const char* path : {"/to-ftp", "/to-file"}) {
        TMemoryStream refused;
        EXPECT_EQ(client.HttpGet(server.BaseURL() + path, "", refused, ""), 0) << path;
        EXPECT_EQ(refused.GetSize(), 0) << path;
    }
    // Only the HTTP redirect reached the target; the two refused ones did not even connect.
    EXPECT_EQ(target.Connections(), 1);
}

TEST_F(HttpClientTest, EveryConnectionIsCheckedRedirectsIncluded)
{
    HttpTestServer inner(Always(HttpResponse(200, "internal")));
    // The outer server answers normally and points to the inner one, so a check made only on the
    // address first requested would miss the second connection.
    HttpTestServer outer([&](const THttpRequest&, int) {
        return THttpReply{HttpResponse(302, "", {"Location: " + inner.BaseURL() + "/doc"})};
    });
    std::vector<std::string> asked;
    THttpGetOptions options;
    // The callback gets the numeric address and the port of a connection about to be made;
    // returning false stops it. This one notes what it was asked and refuses just the inner
    // server.
    options.AllowAddress = [&](const std::string& address, uint16_t port) {
        asked.push_back(address + ":" + std::to_string(port));
        return port != inner.Port();
    };
    HTTPClient client;
    TMemoryStream s;
    // The outer server's 302 is not reported: a refused hop makes the whole request fail with 0.
    EXPECT_EQ(client.HttpGet(outer.BaseURL() + "/", "", s, "", options), 0);
    EXPECT_EQ(s.GetSize(), 0);
    EXPECT_EQ(inner.Connections(), 0);
    EXPECT_NE(std::find(asked.begin(), asked.end(), "127.0.0.1:" + std::to_string(outer.Port())), asked.end());
    EXPECT_NE(std::find(asked.begin(), asked.end(), "127.0.0.1:" + std::to_string(inner.Port())), asked.end());

    // Refused at once: the server never sees the request.
    options.AllowAddress = [](const std::string&, uint16_t) { return false; };
    EXPECT_EQ(client.HttpGet(inner.BaseURL() + "/", "", s, "", options), 0);
    EXPECT_EQ(inner.Connections(), 0);
    // The same redirect now succeeds, which shows that the failures above came from the callback
    // and not from the servers.
    options.AllowAddress = [](const std::string&, uint16_t) { return true; };
    EXPECT_EQ(client.HttpGet(outer.BaseURL() + "/", "", s, "", options), 200);
    EXPECT_EQ(Str(s), "internal");
}

// One byte every 100 ms keeps any stall time-out happy.
TEST_F(HttpClientTest, TotalTimeOutEndsATricklingDownload)
{
    test::TricklePeer trickle(std::chrono::milliseconds(100));
    THttpGetOptions options;
    options.TotalTimeoutMs = 1500;
    HTTPClient client;
    TMemoryStream s;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client.HttpGet("http://127.0.0.1:" + std::to_string(trickle.Port()) + "/", "", s, "", options), 0);
    const auto took = std::chrono::steady_clock::now() - start;
    // Both attempts share the one deadline.
    EXPECT_LT(took, std::chrono::milliseconds(4000));
    EXPECT_GE(took, std::chrono::milliseconds(1400));
    EXPECT_EQ(s.GetSize(), 0);
}

TEST_F(HttpClientTest, HttpsChecksTheCertificateUnlessToldNotTo)
{
    HttpTestServer server(Always(HttpResponse(200, "secure")), true);
    HTTPClient client;
    TMemoryStream s;
    EXPECT_EQ(client.HttpGet(server.BaseURL() + "/", "", s, ""), 0); // self-made certificate
    EXPECT_EQ(s.GetSize(), 0);

    // Accepting the certificate is an explicit choice per request; the default options used above
    // refuse it.
    THttpGetOptions registration;
    registration.VerifyPeer = false;
    registration.UseProxy = false;
    registration.TimeoutMs = 3000;
    EXPECT_EQ(client.HttpGet(server.BaseURL() + "/", "", s, "", registration), 200);
    EXPECT_EQ(Str(s), "secure");
    TMemoryStream byName;
    EXPECT_EQ(client.HttpGet("https://localhost:" + std::to_string(server.Port()) + "/", "", byName, "", registration),
              200);
    auto reqs = server.Requests();
    // The refused call is not among the requests: its handshake failed before any HTTP was sent,
    // which leaves the two calls made with the relaxed options.
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].ServerName, ""); // an address gets no server name
    EXPECT_EQ(reqs[1].ServerName, "localhost");
}

TEST_F(HttpClientTest, EnvironmentProxyIsIgnoredWithoutProxySetting)
{
    HttpTestServer server(Always(HttpResponse(200, "direct")));
    const std::string deadProxy = "http://127.0.0.1:" + std::to_string(test::DeadPort());
    // These override the variables the fixture cleared, and put the cleared state back at the end
    // of the test.
    ScopedEnv a("http_proxy", deadProxy), b("https_proxy", deadProxy), c("ALL_PROXY", deadProxy);

    // The variable does reach a transfer that leaves the proxy unset.
    CURL* raw = curl_easy_init();
    // A control: plain curl picks up the dead proxy and fails. Without it, the success below could
    // simply mean that the variables had no effect.
    curl_easy_setopt(raw, CURLOPT_URL, (server.BaseURL() + "/control").c_str());
    // The unary plus turns the lambda into a function pointer, which a variadic call such as
    // curl_easy_setopt needs.
    curl_easy_setopt(raw, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
    EXPECT_NE(curl_easy_perform(raw), CURLE_OK);
    curl_easy_cleanup(raw);

    HTTPClient client;
    TMemoryStream s;
    EXPECT_EQ(client.HttpGet(server.BaseURL() + "/doc", "", s, ""), 200);
    EXPECT_EQ(Str(s), "direct");
}

TEST_F(HttpClientTest, ProxyFromTheSettings)
{
    HttpTestServer proxy(Always(HttpResponse(200, "via proxy")));
    HttpTestServer target(Always(HttpResponse(200, "direct")));
    TConfigManager::InsertOrUpdate("ProxyHost", "127.0.0.1");
    TConfigManager::InsertOrUpdate("ProxyPort", std::to_string(proxy.Port()));
    TConfigManager::InsertOrUpdate("ProxyUser", "puser");
    secrets_.values["ProxyPass"] = "ppass";
    const std::string url = target.BaseURL() + "/doc";
    HTTPClient client;

    for (const auto& c : test::ProxyAuthCases()) {
        TConfigManager::InsertOrUpdate("ProxyAuth", c.Setting);
        TMemoryStream s;
        EXPECT_EQ(client.HttpGet(url, "", s, ""), 200) << c.Setting;
        EXPECT_EQ(Str(s), "via proxy") << c.Setting;
        const THttpRequest r = proxy.Requests().back();
        EXPECT_EQ(r.Target, url) << c.Setting; // absolute form: the proxy was asked
        EXPECT_EQ(r.Header("Proxy-Authorization"), c.Basic ? "Basic cHVzZXI6cHBhc3M=" : "") << c.Setting;
    }
    EXPECT_EQ(target.Connections(), 0);

    // The instance registration goes direct whatever the settings say.
    THttpGetOptions direct;
    direct.UseProxy = false;
    TMemoryStream s;
    EXPECT_EQ(client.HttpGet(url, "", s, "", direct), 200);
    EXPECT_EQ(Str(s), "direct");
    EXPECT_EQ(target.Requests().back().Target, "/doc");

    // A proxy that is down fails the request instead of going around it.
    TConfigManager::InsertOrUpdate("ProxyPort", std::to_string(test::DeadPort()));
    EXPECT_EQ(client.HttpGet(url, "", s, ""), 0);
    EXPECT_EQ(target.Connections(), 1);
}

TEST_F(HttpClientTest, IPPPostReachesThePrinterOverHttp)
{
    const std::string answer("\x02\x00\x00\x00\x00\x00\x00\x01\x03", 9);
    HttpTestServer printer(Always(HttpResponse(200, answer, {"Content-Type: application/ipp"})));
    // No proxy is ever used for a printer, from the settings or the environment.
    const std::string deadProxy = "http://127.0.0.1:" + std::to_string(test::DeadPort());
    ScopedEnv env("http_proxy", deadProxy);
    TConfigManager::InsertOrUpdate("ProxyHost", "127.0.0.1");
    TConfigManager::InsertOrUpdate("ProxyPort", std::to_string(test::DeadPort()));

    // Large enough that a transfer would announce it with "Expect: 100-continue".
    ByteArray data(2 * 1024 * 1024 + 3);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 7);
    struct Case {
        const char* user;
        const char* password;
        const char* authorization;
    };
    const Case cases[] = {
        {"u", "p", "Basic dTpw"},
        {"u", "", ""},
        {"", "p", ""},
        {"", "", ""},
    };
    HTTPClient client;
    const std::string url = "ipp://127.0.0.1:" + std::to_string(printer.Port()) + "/ipp/print";
    for (const auto& c : cases) {
        IPPResult r = client.IPPPost(url, Stall(20000), c.user, c.password, data);
        EXPECT_EQ(r.ResponseCode, 200);
        EXPECT_EQ(Str(r.ResponseData), answer);
        const THttpRequest req = printer.Requests().back();
        EXPECT_EQ(req.Method, "POST");
        EXPECT_EQ(req.Target, "/ipp/print");
        EXPECT_EQ(req.Header("Content-Type"), "application/ipp");
        EXPECT_EQ(req.Header("Accept"), "application/ipp");
        EXPECT_FALSE(req.HasHeader("Expect"));
        EXPECT_EQ(req.Header("User-Agent"), ORVNINTERNALNAME + " " + GetVersionInfo() + " Linux");
        EXPECT_EQ(req.Body, Str(data));
        EXPECT_EQ(req.Header("Authorization"), c.authorization) << c.user << "/" << c.password;
    }
}

TEST_F(HttpClientTest, IPPSAcceptsThePrinterCertificate)
{
    HttpTestServer printer(Always(HttpResponse(200, "ok")), true);
    HTTPClient client;
    IPPResult r = client.IPPPost("ipps://127.0.0.1:" + std::to_string(printer.Port()) + "/printers/q", Stall(20000),
                                 "", "", ByteArray{1, 2, 3});
    EXPECT_EQ(r.ResponseCode, 200);
    EXPECT_EQ(Str(r.ResponseData), "ok");
    ASSERT_EQ(printer.Requests().size(), 1u);
    EXPECT_EQ(printer.Requests()[0].Target, "/printers/q");
}

TEST_F(HttpClientTest, IPPPostIsSentAgainOnlyWhenItCannotHaveArrived)
{
    struct Case {
        const char* name;
        THttpReply reply;
        int32_t code;
        std::string data;
    };
    const Case cases[] = {
        {"closed without an answer", THttpReply{""}, 0, ""},
        {"answer cut in the body", THttpReply{HttpResponse(200, std::string(500, 'r')), 100}, 0, ""},
        {"redirect is not followed", THttpReply{HttpResponse(302, "moved", {"Location: /elsewhere"})}, 302, "moved"},
        {"server error is an answer", THttpReply{HttpResponse(500, "fault")}, 500, "fault"},
    };
    HTTPClient client;
    for (const auto& c : cases) {
        HttpTestServer printer([&](const THttpRequest&, int) { return c.reply; });
        IPPResult r = client.IPPPost(printer.BaseURL() + "/ipp/print", Stall(20000), "", "", ByteArray{1, 1, 0, 2});
        EXPECT_EQ(r.ResponseCode, c.code) << c.name;
        EXPECT_EQ(Str(r.ResponseData), c.data) << c.name;
        EXPECT_EQ(printer.Connections(), 1) << c.name;
    }
    {
        // The TLS session never came up: the printer cannot have the message.
        HttpTestServer printer(Always(HttpResponse(200, "")), true);
        printer.SetDropOnAccept(true);
        IPPResult r =
            client.IPPPost("ipps://127.0.0.1:" + std::to_string(printer.Port()) + "/", Stall(2000), "", "", {1});
        EXPECT_EQ(r.ResponseCode, 0);
        EXPECT_EQ(printer.Connections(), 2);
    }
    IPPResult dead =
        client.IPPPost("ipp://127.0.0.1:" + std::to_string(test::DeadPort()) + "/", Stall(2000), "", "", {1});
    EXPECT_EQ(dead.ResponseCode, 0);
    EXPECT_TRUE(dead.ResponseData.empty());
    EXPECT_THROW(client.IPPPost("ftp://127.0.0.1/ipp", Stall(2000), "", "", {1}), Exception);
}

// The URL text curl is given (host and port: the portable test).
TEST(IPPTarget, MapsSchemesIntoTheURLCurlIsGiven)
{
    const std::pair<const char*, const char*> cases[] = {
        {"ipp://printer/ipp/print", "http://printer:631/ipp/print"},
        {"ipps://printer:443/ipp/print", "https://printer:443/ipp/print"},
        {"ipps://printer/ipp/print", "https://printer:631/ipp/print"},
        {"IPP://Office-Printer:8631/q?a=1", "http://Office-Printer:8631/q?a=1"},
        {"ipp://[::1]/ipp", "http://[::1]:631/ipp"},
        {"ipp://user:pw@printer:632/x", "http://user:pw@printer:632/x"},
        {"http://printer/ipp", "http://printer/ipp"},
        {"https://printer/ipp", "https://printer/ipp"},
        {"http://evil#@printer:631/", "http://evil/#@printer:631/"},
        {"ipp://evil#@printer:631/", "http://evil:631/#@printer:631/"},
    };
    for (const auto& [url, target] : cases)
        EXPECT_EQ(IPPTargetURL(url), target) << url;
}

} // namespace
} // namespace orvn
