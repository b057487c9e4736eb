// The WinHTTP transfers and the system's proxy discovery, against local
// servers under the real WinHTTP.
#include <gtest/gtest.h>

#include <winhttp.h>

#include <chrono>
#include <map>
#include <thread>

#include "core/BrillFileStream.h"
#include "core/BrillResources.h"
#include "core/BrillUtils.h"
#include "core/ConfigManager.h"
#include "core/SecretStore.h"
#include "core/WinText.h"
#include "server/BrillHTTP.h"
#include "server/BrillHTTP_win.h"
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

// Takes the whole buffer, whatever the stream's position, so bytes that were there before a
// transfer show up as well.
std::string Str(TMemoryStream& s) { return std::string(s.Bytes().begin(), s.Bytes().end()); }

// Options with this connect and stall time-out.
TIPPOptions Stall(int32_t ms)
{
    // Only the stall limit is set here. Tests that need a total limit, a cancel or an address
    // check add them to the returned copy.
    TIPPOptions options;
    options.TimeoutMs = ms;
    return options;
}

// The text is captured by value, so the handler outlives the argument. Each request gets the same
// raw answer; an empty text makes the server close without answering.
HttpTestServer::Handler Always(std::string raw)
{
    return [raw](const THttpRequest&, int) { return THttpReply{raw}; };
}

// A private home and agent folder (the settings) for each test.
class WinHttpTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The memory store goes in before Init and comes out after the last Reset, so the
        // configuration is not live without it.
        SetSecretStore(&secrets_);
        TConfigManager::Reset();
        TConfigManager::Init();
    }
    void TearDown() override
    {
        TConfigManager::Reset();
        // The store is a member of the fixture and dies with it; clearing the global pointer keeps
        // it from dangling between tests.
        SetSecretStore(nullptr);
    }

    // Members are built before SetUp runs, so the temporary home already exists when the
    // configuration is initialised, and it is removed after TearDown.
    test::TempHome home_;
    test::MemorySecretStore secrets_;
};

TEST_F(WinHttpTest, GetSendsTheRequestOnceAndWritesTheBody)
{
    HttpTestServer server(Always(HttpResponse(200, "hello")));
    HTTPClient client;
    TMemoryStream stream(std::string("HEAD"));
    // The position is set behind the four existing bytes. The body is written from the current
    // position on, which is why "HEADhello" is expected rather than "hello" over the old text.
    stream.SetPosition(4);
    ASSERT_EQ(client.HttpGet(server.BaseURL() + "/files/a.pdf", "?x=1&y=2", stream, "Bearer t0ken"), 200);
    EXPECT_EQ(Str(stream), "HEADhello");
    auto reqs = server.Requests();
    // An ASSERT, because the lines below index the first request; it also proves that the request
    // was sent exactly once.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].Method, "GET");
    // The second argument is joined to the URL as it stands, its question mark included.
    EXPECT_EQ(reqs[0].Target, "/files/a.pdf?x=1&y=2");
    EXPECT_EQ(reqs[0].Header("User-Agent"), ORVNINTERNALNAME + " " + GetVersionInfo() + " Windows");
    EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer t0ken");

    TMemoryStream unused;
    // A CR LF inside the authorization value would start a header line of its own, so the call
    // must raise instead of sending it.
    EXPECT_THROW(client.HttpGet(server.BaseURL() + "/", "", unused, "x\r\nX-Injected: 1"), Exception);
    // A URL that is not HTTP is reported by the status 0, not by an exception, unlike a transfer
    // that fails.
    for (const char* url : test::NonHttpURLs())
        EXPECT_EQ(client.HttpGet(url, "", unused, ""), 0) << url;
}

TEST_F(WinHttpTest, AnyStatusIsAnAnswerAndAFailureRaisesAfterOneAttempt)
{
    HTTPClient client;
    {
        HttpTestServer server(Always(HttpResponse(404, "missing")));
        TMemoryStream s;
        // An error status is returned like any other, and its body still goes to the stream.
        EXPECT_EQ(client.HttpGet(server.BaseURL() + "/none", "", s, ""), 404);
        EXPECT_EQ(Str(s), "missing");
    }
    {
        // Closed without an answer: raised, never sent again, nothing written.
        HttpTestServer server(Always(""));
        TMemoryStream s;
        EXPECT_THROW(client.HttpGet(server.BaseURL() + "/", "", s, ""), Exception);
        EXPECT_EQ(server.Connections(), 1);
        EXPECT_EQ(s.GetSize(), 0);
    }
    TMemoryStream s;
    // Here the connection itself fails, whereas the server above accepted it and then closed; both
    // must raise.
    EXPECT_THROW(client.HttpGet("http://127.0.0.1:" + std::to_string(test::DeadPort()) + "/", "", s, ""), Exception);
}

TEST_F(WinHttpTest, BodyCapAndTimeOuts)
{
    HTTPClient client;
    THttpGetOptions options;
    options.MaxBodyBytes = test::kBodyCap;
    for (const auto& c : test::BodyCapCases()) {
        HttpTestServer server(Always(c.Raw));
        TMemoryStream s;
        // A fitting body is exactly kBodyCap bytes long, so the limit is inclusive.
        if (c.Fits) {
            EXPECT_EQ(client.HttpGet(server.BaseURL() + "/big", "", s, "", options), 200) << c.Name;
            EXPECT_EQ(s.GetSize(), test::kBodyCap) << c.Name;
        } else {
            EXPECT_THROW(client.HttpGet(server.BaseURL() + "/big", "", s, "", options), Exception) << c.Name;
            // The stream must be untouched after a refusal: a caller never finds the first part of
            // an oversized body in it.
            EXPECT_EQ(s.GetSize(), 0) << c.Name;
        }
        EXPECT_EQ(server.Connections(), 1) << c.Name;
    }

    // A server that answers late: the stall time-out, and the total deadline
    // below a generous stall time-out.
    HttpTestServer slow([](const THttpRequest&, int) {
        // The delay is longer than both limits tried below and longer than the 2000 ms bound, so a
        // call that simply waited for the answer would fail the test.
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        return THttpReply{HttpResponse(200, "late")};
    });
    // With 500/0 the stall limit has to end the call. With 20000/600 the stall limit lies far
    // beyond the server's 2500 ms delay, so only the total deadline of 600 ms can end it in time.
    for (auto [stall, total] : {std::pair<int32_t, int32_t>{500, 0}, {20000, 600}}) {
        THttpGetOptions limited;
        limited.TimeoutMs = stall;
        limited.TotalTimeoutMs = total;
        TMemoryStream s;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_THROW(client.HttpGet(slow.BaseURL() + "/", "", s, "", limited), Exception);
        // 2000 ms leaves slack above 600 ms for a busy machine yet stays below the 2500 ms at
        // which the answer would arrive.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000)) << stall << "/" << total;
    }
}

TEST_F(WinHttpTest, RedirectsStayWithinHttpAndEveryAddressIsChecked)
{
    // The body tells whether an Authorization header arrived, so the test can see it from the
    // answer alone. This server is declared before the outer one, whose handler refers to it.
    HttpTestServer inner([](const THttpRequest& r, int) {
        return THttpReply{HttpResponse(200, r.HasHeader("Authorization") ? "with authorization" : "final")};
    });
    HttpTestServer outer([&](const THttpRequest& r, int) {
        if (r.Target == "/to-inner")
            return THttpReply{HttpResponse(302, "", {"Location: " + inner.BaseURL() + "/done"})};
        if (r.Target == "/relative")
            return THttpReply{HttpResponse(301, "", {"Location: same?q=1"})};
        // The relative location "same?q=1" replaces the last segment of "/relative", so the client
        // must ask for "/same?q=1".
        if (r.Target == "/same?q=1")
            return THttpReply{HttpResponse(200, "same")};
        if (r.Target == "/to-file")
            return THttpReply{HttpResponse(302, "", {"Location: file:///c:/windows/win.ini"})};
        // Any other path is sent to "/loop", which is sent to itself again, so the request ends
        // only if the client limits the number of redirects.
        return THttpReply{HttpResponse(302, "", {"Location: /loop"})};
    });
    HTTPClient client;
    TMemoryStream s;
    // The page's authorization is not carried to another server.
    EXPECT_EQ(client.HttpGet(outer.BaseURL() + "/to-inner", "", s, "Bearer x"), 200);
    EXPECT_EQ(Str(s), "final");
    TMemoryStream s2;
    EXPECT_EQ(client.HttpGet(outer.BaseURL() + "/relative", "", s2, ""), 200);
    EXPECT_EQ(Str(s2), "same");
    TMemoryStream s3;
    EXPECT_THROW(client.HttpGet(outer.BaseURL() + "/to-file", "", s3, ""), Exception);
    EXPECT_THROW(client.HttpGet(outer.BaseURL() + "/loop", "", s3, ""), Exception);

    // A refused address is never contacted, redirects included.
    const int before = inner.Connections();
    THttpGetOptions options;
    std::vector<std::string> asked;
    // The callback records each question and refuses the inner server's port alone. The first hop
    // is therefore allowed and the redirect's target is the one refused.
    options.AllowAddress = [&](const std::string& address, uint16_t port) {
        asked.push_back(address + " " + std::to_string(port));
        return port != inner.Port();
    };
    TMemoryStream s4;
    EXPECT_THROW(client.HttpGet(outer.BaseURL() + "/to-inner", "", s4, "", options), Exception);
    EXPECT_EQ(inner.Connections(), before);
    // Calling front or back on an empty vector is undefined, so the test stops here if nothing was
    // asked.
    ASSERT_FALSE(asked.empty());
    // The first question is about the outer server and the last about the inner one, each with a
    // numeric address and the port about to be used.
    EXPECT_EQ(asked.front(), "127.0.0.1 " + std::to_string(outer.Port()));
    EXPECT_EQ(asked.back(), "127.0.0.1 " + std::to_string(inner.Port()));
    EXPECT_EQ(s4.GetSize(), 0);
}

TEST_F(WinHttpTest, HttpsChecksTheCertificateUnlessToldNotTo)
{
    // The second argument makes the server speak TLS, with a certificate that the default check
    // does not accept.
    HttpTestServer server(Always(HttpResponse(200, "secure")), true);
    HTTPClient client;
    TMemoryStream s;
    EXPECT_THROW(client.HttpGet(server.BaseURL() + "/", "", s, ""), Exception);
    THttpGetOptions unchecked;
    // Only this option differs between the two calls, so the first failure comes from the
    // certificate check and not from the server.
    unchecked.VerifyPeer = false;
    EXPECT_EQ(client.HttpGet(server.BaseURL() + "/", "", s, "", unchecked), 200);
    EXPECT_EQ(Str(s), "secure");
}

TEST_F(WinHttpTest, IPPPostReachesThePrinterOnce)
{
    // The printer echoes the body behind "ipp:", so one comparison covers the bytes in both
    // directions.
    HttpTestServer printer([](const THttpRequest& r, int) {
        return THttpReply{HttpResponse(200, "ipp:" + r.Body, {"Content-Type: application/ipp"})};
    });
    HTTPClient client;
    const std::string url = "ipp://127.0.0.1:" + std::to_string(printer.Port()) + "/ipp/print";
    // The body holds zero bytes. Code that treated it as a C string would cut it after the third
    // byte, and the comparison by iterators below would show that.
    const ByteArray body = {1, 1, 0, 0x0B, 0, 0, 0, 1, 3};
    IPPResult r = client.IPPPost(url, Stall(5000), "alice", "s3cret", body);
    EXPECT_EQ(r.ResponseCode, 200);
    EXPECT_EQ(std::string(r.ResponseData.begin(), r.ResponseData.end()),
              "ipp:" + std::string(body.begin(), body.end()));
    // An empty password means that no Authorization header is sent, even though a user name is
    // given; the second recorded request is checked for that.
    r = client.IPPPost(url, Stall(5000), "alice", "", body);
    EXPECT_EQ(r.ResponseCode, 200);
    auto reqs = printer.Requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].Method, "POST");
    EXPECT_EQ(reqs[0].Target, "/ipp/print");
    EXPECT_EQ(reqs[0].Header("Content-Type"), "application/ipp");
    EXPECT_EQ(reqs[0].Header("Accept"), "application/ipp");
    // The credentials go out with the first request, without waiting for a challenge: this printer
    // never sends a 401.
    EXPECT_EQ(reqs[0].Header("Authorization"), "Basic YWxpY2U6czNjcmV0");
    EXPECT_NE(reqs[0].Header("User-Agent").find(" Windows"), std::string::npos);
    EXPECT_FALSE(reqs[1].HasHeader("Authorization"));

    // ipps accepts the printer's own certificate.
    HttpTestServer tls(Always(HttpResponse(200, "ok")), true);
    // The same kind of server makes HttpGet fail by default, so IPPPost must treat the certificate
    // differently for this scheme.
    r = client.IPPPost("ipps://127.0.0.1:" + std::to_string(tls.Port()) + "/ipp/print", Stall(5000), "", "", body);
    EXPECT_EQ(r.ResponseCode, 200);

    // A printer that cannot be reached raises, after one attempt.
    HttpTestServer silent(Always(""));
    EXPECT_THROW(client.IPPPost("ipp://127.0.0.1:" + std::to_string(silent.Port()) + "/", Stall(5000), "", "", body),
                 Exception);
    // A post that was sent again after a lost answer could be carried out twice, so one connection
    // is the whole allowance.
    EXPECT_EQ(silent.Connections(), 1);
    EXPECT_THROW(client.IPPPost("ftp://127.0.0.1/ipp", Stall(2000), "", "", body), Exception);
}

TEST_F(WinHttpTest, IPPPostIsBoundedInSizeTimeAndByACancel)
{
    // 4 * 1024 * 1024 is 4194304 bytes, the largest answer accepted; the next text is one byte
    // longer, the smallest one refused.
    const std::string atCap(4u * 1024 * 1024, '\x05');
    const std::string over = atCap + "x";
    // One printer each: a refused answer may keep its server sending for a while.
    HttpTestServer announced(Always(HttpResponse(200, over)));
    // The body runs until the connection closes.
    HttpTestServer unannounced(Always("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + over));
    HttpTestServer whole(Always(HttpResponse(200, atCap)));
    const auto url = [](const HttpTestServer& s) { return "ipp://127.0.0.1:" + std::to_string(s.Port()) + "/"; };
    HTTPClient client;
    // Turns the outcome into text: the exception's message, or "no failure" when the call returns.
    // The tests can then compare the exact reason.
    const auto failure = [&](const std::string& url, const TIPPOptions& options) -> std::string {
        try {
            client.IPPPost(url, options, "", "", {1});
        } catch (const Exception& e) {
            return e.what();
        }
        return "no failure";
    };
    EXPECT_EQ(failure(url(announced), Stall(5000)), "The printer's answer is larger than 4 MiB.");
    EXPECT_EQ(failure(url(unannounced), Stall(5000)), "The printer's answer is larger than 4 MiB.");
    const IPPResult answer = client.IPPPost(url(whole), Stall(5000), "", "", {1});
    EXPECT_EQ(answer.ResponseCode, 200);
    // Compared inside EXPECT_TRUE, since EXPECT_EQ would print both 4 MiB texts on a mismatch.
    EXPECT_TRUE(std::string(answer.ResponseData.begin(), answer.ResponseData.end()) == atCap);

    // A printer that keeps trickling: the total time-out ends the exchange.
    test::TricklePeer slow;
    const std::string slowUrl = "ipp://127.0.0.1:" + std::to_string(slow.Port()) + "/";
    TIPPOptions bounded = Stall(5000);
    // Bytes that keep arriving hold off the 5000 ms stall limit, so the 2000 ms total is what has
    // to end this exchange.
    bounded.TotalTimeoutMs = 2000;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_NE(failure(slowUrl, bounded), "no failure");
    // A loose bound: it proves that the exchange ends, not that it ends precisely at 2000 ms.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));

    // A cancel from another thread ends it too, and the printer's connection with it.
    TIPPOptions cancelled = Stall(5000);
    // The object is shared between the options and the thread below, so the cancel reaches the
    // exchange that is already running.
    cancelled.Cancel = std::make_shared<TTransferCancel>();
    std::thread canceller([&] {
        // The peer has counted one request from the bounded exchange, so the second is the one to
        // cancel. Waiting for it makes the cancel arrive in mid-exchange and not before the start.
        // If the wait runs out after 10 seconds, the cancel is given all the same.
        slow.WaitFor([&] { return slow.Requests() == 2; }, std::chrono::seconds(10));
        cancelled.Cancel->Cancel();
    });
    EXPECT_EQ(failure(slowUrl, cancelled), "The exchange was cancelled.");
    // The thread refers to locals of this test, and destroying a thread that was not joined would
    // end the process. The helper above catches the exception, so this line is reached when the
    // exchange fails.
    canceller.join();
    // The count is 2 because the exchange ended by the deadline must have closed its connection as
    // well. The peer notices a close a little later, hence the wait.
    EXPECT_TRUE(slow.WaitFor([&] { return slow.Closed() == 2; }, std::chrono::seconds(10)));
}

// The relay connects only to addresses the gate checked: WinHTTP is given
// the checked address, and the printer still sees the name it was asked by.
TEST_F(WinHttpTest, IPPPostConnectsOnlyToCheckedAddresses)
{
    HttpTestServer printer(Always(HttpResponse(200, "ipp", {"Content-Type: application/ipp"})));
    HTTPClient client;
    const std::string port = std::to_string(printer.Port());
    const ByteArray body = {1, 1, 0, 0x0B, 0, 0, 0, 1, 3};
    std::vector<std::string> asked;
    // Refuses everything but notes what it was asked, so the test can check the questions although
    // no connection is made.
    const auto refuse = [&](const std::string& address, uint16_t p) {
        asked.push_back(address + " " + std::to_string(p));
        return false;
    };
    // Builds the usual options with the given check in place; both checks below go through it, so
    // nothing else differs between the calls.
    const auto gated = [](std::function<bool(const std::string&, uint16_t)> allow) {
        TIPPOptions options = Stall(5000);
        options.AllowAddress = std::move(allow);
        return options;
    };
    EXPECT_THROW(client.IPPPost("ipp://localhost:" + port + "/ipp/print", gated(refuse), "", "", body), Exception);
    // The refusal must come before the connection: the server has not even seen one opened and
    // closed.
    EXPECT_EQ(printer.Connections(), 0);
    ASSERT_FALSE(asked.empty());
    // The name localhost may resolve to the IPv4 or the IPv6 loopback address, or to both, so
    // either is accepted. The check must get addresses, never the name itself.
    for (const std::string& a : asked)
        EXPECT_TRUE(a == "127.0.0.1 " + port || a == "::1 " + port) << a;

    // Allows the IPv4 loopback address alone. If localhost also yields "::1", that address is
    // passed over and the post still succeeds.
    const auto allow = [](const std::string& address, uint16_t) { return address == "127.0.0.1"; };
    IPPResult r = client.IPPPost("ipp://localhost:" + port + "/ipp/print", gated(allow), "", "", body);
    EXPECT_EQ(r.ResponseCode, 200);
    ASSERT_EQ(printer.Requests().size(), 1u);
    // The connection goes to the checked address, but the Host header keeps the name and port from
    // the URL.
    EXPECT_EQ(printer.Requests().back().Header("Host"), "localhost:" + port);

    // ipps, whose certificate is not checked, is pinned as well.
    HttpTestServer tls(Always(HttpResponse(200, "ok")), true);
    r = client.IPPPost("ipps://localhost:" + std::to_string(tls.Port()) + "/ipp/print", gated(allow), "", "", body);
    EXPECT_EQ(r.ResponseCode, 200);
}

TEST_F(WinHttpTest, ProxyFromTheSettings)
{
    HttpTestServer proxy(Always(HttpResponse(200, "via proxy")));
    TConfigManager::InsertOrUpdate("ProxyHost", "127.0.0.1");
    TConfigManager::InsertOrUpdate("ProxyPort", std::to_string(proxy.Port()));
    HTTPClient client;
    TMemoryStream s;
    // Names under ".example" are reserved and do not resolve, so a 200 can come only from the
    // proxy.
    EXPECT_EQ(client.HttpGet("http://printing.example/file.pdf", "", s, ""), 200);
    EXPECT_EQ(Str(s), "via proxy");
    auto reqs = proxy.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    // The absolute form, the default port written out or not.
    EXPECT_EQ(reqs[0].Target.rfind("http://printing.example", 0), 0u) << reqs[0].Target;
    EXPECT_EQ(reqs[0].Target.substr(reqs[0].Target.find('/', 7)), "/file.pdf");

    // "BASIC" answers the proxy's challenge once with the settings' credentials.
    HttpTestServer guarded([](const THttpRequest& r, int) {
        if (r.Header("Proxy-Authorization") == "Basic cHJveHl1c2VyOnByb3h5cGFzcw==")
            return THttpReply{HttpResponse(200, "authenticated")};
        return THttpReply{HttpResponse(407, "", {"Proxy-Authenticate: Basic realm=\"proxy\""})};
    });
    TConfigManager::InsertOrUpdate("ProxyPort", std::to_string(guarded.Port()));
    TConfigManager::InsertOrUpdate("ProxyUser", "proxyuser");
    TConfigManager::InsertOrUpdate("ProxyPass", "proxypass");
    for (const auto& c : test::ProxyAuthCases()) {
        // Any other spelling chooses no scheme: the challenge is the answer.
        TConfigManager::InsertOrUpdate("ProxyAuth", c.Setting);
        TMemoryStream got;
        // Without a chosen scheme the 407 comes back as an ordinary status and no exception is
        // raised.
        EXPECT_EQ(client.HttpGet("http://printing.example/file.pdf", "", got, ""), c.Basic ? 200 : 407) << c.Setting;
        if (c.Basic) {
            EXPECT_EQ(Str(got), "authenticated");
        }
    }
    // The settings name the first proxy again, so a request that wrongly went through it would
    // raise its count, which the last check expects to be still 1.
    TConfigManager::InsertOrUpdate("ProxyPort", std::to_string(proxy.Port()));

    // Told to go direct, the settings' proxy is not used.
    HttpTestServer direct(Always(HttpResponse(200, "direct")));
    THttpGetOptions noProxy;
    noProxy.UseProxy = false;
    TMemoryStream s2;
    EXPECT_EQ(client.HttpGet(direct.BaseURL() + "/", "", s2, "", noProxy), 200);
    EXPECT_EQ(Str(s2), "direct");
    EXPECT_EQ(proxy.Requests().size(), 1u);
}

// The border lies at 6.3. The major number decides first: 5.9 stays below it in spite of its
// higher minor number, and 10.0 is above it.
TEST(ProxyDiscovery, SessionAccessTypeByWindowsVersion)
{
    EXPECT_EQ(AutoProxyAccessType(10, 0), 4u);
    EXPECT_EQ(AutoProxyAccessType(6, 3), 4u);
    EXPECT_EQ(AutoProxyAccessType(6, 2), 0u);
    EXPECT_EQ(AutoProxyAccessType(6, 1), 0u);
    EXPECT_EQ(AutoProxyAccessType(5, 9), 0u);
}

// The configuration script names a second local server as the proxy.
class PacTest : public WinHttpTest {
protected:
    void SetUp() override
    {
        // The base part comes first, so the settings are fresh before the servers start.
        WinHttpTest::SetUp();
        // The proxy must be running before the script is written, because the script's text
        // contains its port.
        proxy_ = std::make_unique<HttpTestServer>(Always(HttpResponse(200, "via discovered proxy")));
        const std::string script = "function FindProxyForURL(url, host) {\n"
                                   "  if (host == \"direct.example\") return \"DIRECT\";\n"
                                   "  return \"PROXY 127.0.0.1:" + std::to_string(proxy_->Port()) + "\";\n}\n";
        pac_ = std::make_unique<HttpTestServer>(
            Always(HttpResponse(200, script, {"Content-Type: application/x-ns-proxy-autoconfig"})));
        // The fixture only offers this address; each test decides how the client learns of it,
        // through a TIEProxyConfig or through the user's Internet Options.
        pacUrl_ = pac_->BaseURL() + "/proxy.pac";
    }
    std::unique_ptr<HttpTestServer> proxy_;
    std::unique_ptr<HttpTestServer> pac_;
    std::string pacUrl_;
};

TEST_F(PacTest, TheScriptsProxyIsFoundAndAManualProxyIsNot)
{
    // The configuration is handed over by pointer, so this test does not depend on the Internet
    // Options of the user who runs it.
    TIEProxyConfig config;
    config.AutoConfigUrl = pacUrl_;
    TProxyInfo info;
    // 0 means success. The fields are read only after that, hence the ASSERT.
    ASSERT_EQ(GetProxyForUrl("http://printing.example/a.pdf", info, &config), 0u);
    EXPECT_TRUE(info.AutoFlag);
    EXPECT_EQ(info.Proxy, "127.0.0.1:" + std::to_string(proxy_->Port()));
    EXPECT_EQ(info.Host, "127.0.0.1");
    EXPECT_EQ(info.Port, proxy_->Port());

    // The script's DIRECT: discovered, but no proxy.
    ASSERT_EQ(GetProxyForUrl("http://direct.example/", info, &config), 0u);
    EXPECT_TRUE(info.Host.empty());

    // A script that cannot be downloaded: its error code, no proxy.
    TIEProxyConfig missing;
    missing.AutoConfigUrl = "http://127.0.0.1:" + std::to_string(test::DeadPort()) + "/none.pac";
    // The code itself depends on how the download fails, so any value but 0 is accepted.
    EXPECT_NE(GetProxyForUrl("http://printing.example/", info, &missing), 0u);
    EXPECT_FALSE(info.AutoFlag);
    EXPECT_TRUE(info.Host.empty());

    // A manual proxy is copied but does not count as discovered.
    TIEProxyConfig manual;
    manual.Proxy = "http=p1:8080;https=p2:8443";
    // The URL is https, so of the two entries p2 with port 8443 is chosen, by the same rule as in
    // a proxy list.
    ASSERT_EQ(GetProxyForUrl("https://printing.example/", info, &manual), 0u);
    EXPECT_FALSE(info.AutoFlag);
    EXPECT_EQ(info.Host, "p2");
    EXPECT_EQ(info.Port, 8443);
    // Proves that the results above came from the served script and not from some other source of
    // settings.
    EXPECT_EQ(pac_->Connections() > 0, true);
}

// Writes the current user's Internet Options connection settings: a
// configuration script URL only.
class IEConfigScope {
public:
    // Saves the present settings value, then writes one that names the script. The destructor puts
    // the saved bytes back, so an object of this class should live as long as the test needs the
    // setting.
    explicit IEConfigScope(const std::string& pacUrl)
    {
        const wchar_t* path = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
        ::RegCreateKeyExW(HKEY_CURRENT_USER, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key_, nullptr);
        DWORD size = 0;
        // The first query passes no buffer and only asks for the size; the second one fills the
        // buffer sized from it.
        if (::RegQueryValueExW(key_, L"DefaultConnectionSettings", nullptr, nullptr, nullptr, &size) == ERROR_SUCCESS) {
            old_.resize(size);
            ::RegQueryValueExW(key_, L"DefaultConnectionSettings", nullptr, nullptr, old_.data(), &size);
            hadOld_ = true;
        }
        // Header (version 0x46, counter, flags: direct | script), then the
        // lengths and texts of the proxy, the bypass list and the script URL.
        std::vector<BYTE> blob;
        // Appends a number as four bytes, lowest first: 0x46 becomes 46 00 00 00.
        auto dword = [&](DWORD v) {
            for (int i = 0; i < 4; ++i)
                blob.push_back(static_cast<BYTE>(v >> (8 * i)));
        };
        dword(0x46);
        dword(1);
        // The two flags together give 5.
        dword(0x1 | 0x4);
        // The proxy and the bypass list are empty: each is a length of 0 with no text behind it.
        dword(0);
        dword(0);
        // The length counts the bytes of the URL, which follow without a terminator. It must match
        // them exactly, or a reader would take the wrong bytes for the script's address.
        dword(static_cast<DWORD>(pacUrl.size()));
        blob.insert(blob.end(), pacUrl.begin(), pacUrl.end());
        for (int i = 0; i < 32; ++i)
            blob.push_back(0);
        ::RegSetValueExW(key_, L"DefaultConnectionSettings", 0, REG_BINARY, blob.data(), static_cast<DWORD>(blob.size()));
        HKEY settings = nullptr;
        ::RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings", 0,
                        KEY_ALL_ACCESS, &settings);
        // The same URL is also stored as a wide string. Its size is given in bytes and includes
        // the terminator, so 10 characters take (10 + 1) * 2 = 22 bytes.
        const std::wstring wide = Utf8ToWide(pacUrl);
        ::RegSetValueExW(settings, L"AutoConfigURL", 0, REG_SZ, reinterpret_cast<const BYTE*>(wide.c_str()),
                         static_cast<DWORD>((wide.size() + 1) * sizeof(wchar_t)));
        ::RegCloseKey(settings);
    }
    ~IEConfigScope()
    {
        // A value that did not exist before is deleted and not written back empty, so the key
        // looks as it did.
        if (hadOld_)
            ::RegSetValueExW(key_, L"DefaultConnectionSettings", 0, REG_BINARY, old_.data(),
                             static_cast<DWORD>(old_.size()));
        else
            ::RegDeleteValueW(key_, L"DefaultConnectionSettings");
        ::RegCloseKey(key_);
        HKEY settings = nullptr;
        if (::RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings", 0,
                            KEY_ALL_ACCESS, &settings) == ERROR_SUCCESS) {
            ::RegDeleteValueW(settings, L"AutoConfigURL");
            ::RegCloseKey(settings);
        }
    }

private:
    // Opened in the constructor and kept until the destructor, which restores the value through
    // the same handle.
    HKEY key_ = nullptr;
    std::vector<BYTE> old_;
    // Set only after the value was found, which tells a missing value from an empty one.
    bool hadOld_ = false;
};

TEST_F(PacTest, ProxyAutoDetectSendsTheRequestThroughTheDiscoveredProxy)
{
    // Declared first, so the setting is in force for the whole test and is undone even when an
    // ASSERT returns early.
    IEConfigScope scope(pacUrl_);
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG ie{};
    ASSERT_TRUE(::WinHttpGetIEProxyConfigForCurrentUser(&ie));
    // Copied before the strings are released just below.
    const std::string seen = ie.lpszAutoConfigUrl ? WideToUtf8(ie.lpszAutoConfigUrl) : std::string();
    // WinHTTP allocates these strings and leaves it to the caller to free them with GlobalFree; a
    // setting that is not present comes back as null.
    for (LPWSTR p : {ie.lpszAutoConfigUrl, ie.lpszProxy, ie.lpszProxyBypass})
        if (p != nullptr)
            ::GlobalFree(p);
    // If Windows did not take the setting, the checks below would fail for a misleading reason, so
    // the test stops here.
    ASSERT_EQ(seen, pacUrl_) << "the Internet Options configuration did not take the script URL";

    HTTPClient client;
    HttpTestServer site(Always(HttpResponse(200, "direct")));
    TMemoryStream s;
    // Off (the default, and "false"): no discovery, the request goes direct.
    EXPECT_EQ(client.HttpGet(site.BaseURL() + "/", "", s, ""), 200);
    TConfigManager::InsertOrUpdate("ProxyAutoDetect", "false");
    // The same stream is used for both calls and its position moves on, so the two bodies end up
    // one behind the other as "directdirect".
    EXPECT_EQ(client.HttpGet(site.BaseURL() + "/", "", s, ""), 200);
    // No connection to the script's server means that discovery did not even begin.
    EXPECT_EQ(pac_->Connections(), 0);
    EXPECT_EQ(Str(s), "directdirect");

    // The client made earlier sees this change, so the setting is read for each request and not
    // once at construction.
    TConfigManager::InsertOrUpdate("ProxyAutoDetect", "TRUE");
    TMemoryStream viaProxy;
    // The reserved name does not resolve, so this answer shows that the script was fetched and its
    // proxy used.
    EXPECT_EQ(client.HttpGet("http://printing.example/b.pdf", "", viaProxy, ""), 200);
    EXPECT_EQ(Str(viaProxy), "via discovered proxy");
    auto reqs = proxy_->Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].Target.rfind("http://printing.example", 0), 0u) << reqs[0].Target;
    EXPECT_EQ(reqs[0].Target.substr(reqs[0].Target.find('/', 7)), "/b.pdf");

    // The site could be reached directly, so the failure has to come from the setting's text: a
    // bad value is not taken as "off".
    TConfigManager::InsertOrUpdate("ProxyAutoDetect", "maybe");
    TMemoryStream failed;
    try {
        client.HttpGet(site.BaseURL() + "/", "", failed, "");
        ADD_FAILURE() << "a value that is no Boolean must fail the request";
    } catch (const Exception& e) {
        EXPECT_EQ(std::string(e.what()), "'maybe' is not a valid boolean value");
    }
}

} // namespace
} // namespace orvn
