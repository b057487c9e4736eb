// The main form's WebSocket gate and command line, with a scripted desktop.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "core/BrillUtils.h"
#include "core/ConfigManager.h"
#include "core/EventLog.h"
#include "core/MainThread.h"
#include "printing/PrintJobsWatcher.h"
#include "server/SSLUtils.h"
#include "server/ServerThread.h"
#include "server/SubscriptionBase.h"
#include "tests/support/StubDesktop.h"
#include "tests/support/TestEnv.h"
#include "ui/main.h"
#include "ui/siteManager.h"
#include "ui/viewlogs.h"
#include "tests/support/WSClient.h"

using namespace orvn;
using namespace orvn::test;

namespace {

class Connection : public THTTPSServerThread {
public:
    Connection(std::string origin, std::string path = "/")
    {
        origin_ = std::move(origin);
        path_ = std::move(path);
    }
    void SendText(const std::string& text) override { Texts.push_back(text); }
    void SendBinary(const ByteArray&) override {}
    void Terminate() override {}
    void CloseAfterSends() override { ClosedAfterSends = true; }
    std::vector<std::string> Texts;
    bool ClosedAfterSends = false;
};

class ScriptedDesktop : public StubDesktop {
public:
    std::function<TAskSiteAnswer(const std::string&)> Ask;
    int Asked = 0;
    TModalResult MessageBox(const std::string&, const std::string& text, TMsgDlgType, TMsgDlgButtons) override
    {
        Boxes.push_back(text);
        return mrOk;
    }
    std::vector<std::string> Boxes;
    TAskSiteAnswer AskSite(const std::string& site, bool) override
    {
        ++Asked;
        return Ask(site);
    }
    void ShowSettingsDialog(TSettingsForm& form) override
    {
        if (Settings)
            Settings(form);
    }
    void ShowLogViewer(const TViewLogsForm& form) override { LogLines = form.Lines; }
    std::function<void(TSettingsForm&)> Settings;
    std::vector<std::string> LogLines;
};

class GateFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        SetMainThread(&main_);
        SetDesktop(&desktop_);
        TConfigManager::Reset();
        TConfigManager::Init();
    }
    void TearDown() override
    {
        SetDesktop(nullptr);
        SetMainThread(nullptr);
        TConfigManager::Reset();
    }

    // Connects and answers the decision (-1 while none was given).
    int Connect(const std::shared_ptr<Connection>& c)
    {
        auto answer = std::make_shared<int>(-1);
        form_.OnWSConnect(c->Origin(), c, [answer](bool allowed) { *answer = allowed ? 1 : 0; });
        answers_.push_back(answer);
        return *answer;
    }

    // A real page on the listener: the upgrade's status, and the serial of the
    // certificate it was served. The listener may still be starting: refused
    // connections are tried again.
    int ConnectPage(uint16_t port, bool tls, std::string* serial = nullptr, const std::string& caPem = {})
    {
        std::atomic<int> status{0};
        std::thread client([&] {
            for (int i = 0; i < 100 && status == 0; ++i) {
                try {
                    WSClient ws;
                    const int s = ws.Connect(tls && !caPem.empty() ? "localhost" : "127.0.0.1", port, "/",
                                             "http://localhost:8000", tls, caPem);
                    if (serial)
                        *serial = ws.PeerSerial();
                    status = s;
                } catch (const std::exception&) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                }
            }
            if (status == 0)
                status = -1;
        });
        main_.RunUntil([&] { return status != 0; }, std::chrono::seconds(10));
        client.join();
        return status.load();
    }

    TempHome home_;
    QueueMainThread main_;
    ScriptedDesktop desktop_;
    TMainForm form_{TCommandLine(std::vector<std::string>{})};
    std::vector<std::shared_ptr<int>> answers_;
};

} // namespace

TEST_F(GateFixture, ListedOriginsAreDecidedWithoutAskingAndGreeted)
{
    SitesManagerAdd("shop.example:8443", true);
    SitesManagerAdd("evil.example", false);
    auto good = std::make_shared<Connection>("https://shop.example:8443");
    auto bad = std::make_shared<Connection>("https://evil.example");
    EXPECT_EQ(Connect(good), 1);
    EXPECT_EQ(Connect(bad), 0);
    EXPECT_EQ(desktop_.Asked, 0);
    ASSERT_EQ(good->Texts.size(), 1u);
    EXPECT_EQ(good->Texts[0], "{\"version\":\"" + GetVersionInfo() + "\",\"connection\":\"CONNECTED\"}");
    EXPECT_TRUE(bad->Texts.empty());
    // Allowed pages get the dispatcher.
    EXPECT_TRUE(static_cast<bool>(good->OnTextReceived));
}

TEST_F(GateFixture, SpecialPathsAnswerBeforeTheSiteCheck)
{
    SitesManagerAdd("evil.example", false);
    auto info = std::make_shared<Connection>("https://evil.example", "/getClientAppInfo?x=1");
    EXPECT_EQ(Connect(info), 1);
    ASSERT_EQ(info->Texts.size(), 1u);
    EXPECT_EQ(info->Texts[0].rfind("{\"version\":", 0), 0u);
    EXPECT_FALSE(static_cast<bool>(info->OnTextReceived)); // no dispatcher
    EXPECT_TRUE(info->ClosedAfterSends);
    // Matched exactly: a path that only contains the name is an ordinary page.
    auto other = std::make_shared<Connection>("https://evil.example", "/x/getClientAppInfo");
    EXPECT_EQ(Connect(other), 0);
}

TEST_F(GateFixture, OneDialogPerOriginAndARememberedAnswerDecidesTheNext)
{
    std::shared_ptr<Connection> second = std::make_shared<Connection>("https://new.example");
    desktop_.Ask = [&](const std::string& site) {
        EXPECT_EQ(site, "new.example");
        // Another connection from the same origin arrives while the dialog is
        // open (the dialog's loop runs the main thread's queue): it waits.
        if (desktop_.Asked == 1) {
            EXPECT_EQ(Connect(second), -1);
        }
        return TAskSiteAnswer{mrYes, true};
    };
    auto first = std::make_shared<Connection>("https://new.example");
    EXPECT_EQ(Connect(first), 1);
    EXPECT_EQ(desktop_.Asked, 1);
    // The remembered answer decided the waiting one without a second dialog.
    EXPECT_EQ(*answers_[1], 1);
    EXPECT_EQ(second->Texts.size(), 1u);
}

TEST_F(GateFixture, AnAnswerNotRememberedAsksAgainAndClosingRefusesOnlyThisConnection)
{
    std::vector<TAskSiteAnswer> script{{mrClose, true}, {mrYes, false}};
    desktop_.Ask = [&](const std::string&) { return script[static_cast<size_t>(desktop_.Asked - 1)]; };
    auto a = std::make_shared<Connection>("https://new.example");
    EXPECT_EQ(Connect(a), 0);
    EXPECT_EQ(CheckSiteTrust("https://new.example"), stNotListed); // closing remembers nothing
    auto b = std::make_shared<Connection>("https://new.example");
    EXPECT_EQ(Connect(b), 1);
    EXPECT_EQ(desktop_.Asked, 2);
}

TEST_F(GateFixture, OneDialogAtATimeForAllOriginsInArrivalOrderWithACappedQueue)
{
    std::vector<std::string> asked;
    int open = 0, deepest = 0;
    int first = -1;
    desktop_.Ask = [&](const std::string& site) {
        asked.push_back(site);
        deepest = std::max(deepest, ++open);
        if (asked.size() == 1) {
            // Pages of other sites arrive while the dialog runs the main loop:
            // they wait, up to the cap; one more is refused at once.
            for (int i = 0; i < 16; ++i) {
                EXPECT_EQ(Connect(std::make_shared<Connection>("https://s" + std::to_string(i) + ".example")), -1);
            }
            EXPECT_EQ(Connect(std::make_shared<Connection>("https://late.example")), 0);
        }
        // The earlier answer is given before the next dialog opens.
        if (asked.size() == 2) {
            EXPECT_EQ(first, 1);
        }
        --open;
        return TAskSiteAnswer{asked.size() % 2 ? mrYes : mrNo, false};
    };
    auto c = std::make_shared<Connection>("https://first.example");
    form_.OnWSConnect(c->Origin(), c, [&](bool allowed) { first = allowed ? 1 : 0; });
    EXPECT_EQ(first, 1);
    EXPECT_TRUE(main_.RunUntil([&] { return asked.size() == 17; }, std::chrono::seconds(5)));
    main_.ProcessPending();
    EXPECT_EQ(deepest, 1);
    ASSERT_EQ(asked.size(), 17u);
    EXPECT_EQ(asked[0], "first.example");
    for (size_t i = 0; i < 16; ++i) {
        EXPECT_EQ(asked[i + 1], "s" + std::to_string(i) + ".example");
        EXPECT_EQ(*answers_[i], i % 2 ? 1 : 0) << i;
    }
    // The queue is empty again: a new page is asked.
    EXPECT_EQ(Connect(std::make_shared<Connection>("https://again.example")), 0);
    EXPECT_EQ(asked.size(), 18u);
}

TEST(CommandLine, LettersLongOptionsAndLastOccurrence)
{
    TCommandLine cl(std::vector<std::string>{"-d", "--Port=1", "--Port=2", "--verbose", "--ProxyHost=", "-vx", "--proxyhost=x"});
    EXPECT_TRUE(cl.HasOption('d', "debug"));
    EXPECT_FALSE(cl.HasOption('v', "version")); // "-vx" is no letter option
    EXPECT_EQ(cl.GetOptionValue("Port"), "2");
    EXPECT_TRUE(cl.HasOption("verbose"));
    EXPECT_EQ(cl.GetOptionValue("ProxyHost"), "");
    EXPECT_FALSE(cl.HasOption("ProxyHost") && !cl.GetOptionValue("ProxyHost").empty());
    EXPECT_EQ(cl.GetOptionValue("proxyhost"), "x");
}

TEST(TextToBoolean, TrueFalseNumbersAndOtherText)
{
    EXPECT_TRUE(TextToBoolean("TRUE"));
    EXPECT_FALSE(TextToBoolean("false"));
    EXPECT_FALSE(TextToBoolean("0"));
    EXPECT_TRUE(TextToBoolean("-3"));
    EXPECT_THROW(TextToBoolean("no"), Exception);
    EXPECT_THROW(TextToBoolean(""), Exception);
}

TEST_F(GateFixture, TheSettingsItemRestartsTheServerWhenServerSettingsChanged)
{
    const uint16_t port = FreePort();
    form_.Port = port;
    ASSERT_TRUE(form_.ResetInitServer());
    SitesManagerAdd("localhost:8000", true);
    auto connects = [&](bool tls) { return ConnectPage(port, tls); };
    EXPECT_EQ(connects(true), 101);

    // Proxy Apply keeps the server as it is; Server Apply restarts it without TLS.
    desktop_.Settings = [](TSettingsForm& settings) { settings.btnProxyApply2Click(); };
    form_.OnTrayItem(TTrayItem::sitesMgrMenuItm);
    EXPECT_EQ(connects(true), 101);
    desktop_.Settings = [](TSettingsForm& settings) {
        settings.chkUseSSL = false;
        settings.btnServerApplyClick();
    };
    form_.OnTrayItem(TTrayItem::sitesMgrMenuItm);
    EXPECT_EQ(connects(false), 101);
    form_.CloseThreads();
}

TEST_F(GateFixture, GeneratingTheServerCertificateServesANewOneAtOnce)
{
    const uint16_t port = FreePort();
    form_.Port = port;
    ASSERT_TRUE(form_.ResetInitServer());
    SitesManagerAdd("localhost:8000", true);
    const std::string ca = ReadFile(CA_Public_Cert_Full_Path());
    ASSERT_FALSE(ca.empty());
    std::string before, during, after;
    ASSERT_EQ(ConnectPage(port, true, &before, ca), 101);
    ASSERT_FALSE(before.empty());

    desktop_.Boxes.clear();
    desktop_.Settings = [&](TSettingsForm& settings) {
        settings.btnGenServerCertClick();
        // Served while the dialog is still open, signed by the same authority.
        EXPECT_EQ(ConnectPage(port, true, &during, ca), 101);
    };
    form_.OnTrayItem(TTrayItem::sitesMgrMenuItm);
    EXPECT_FALSE(during.empty());
    EXPECT_NE(during, before);
    ASSERT_EQ(desktop_.Boxes.size(), 1u);
    EXPECT_NE(desktop_.Boxes[0].find("A new server certificate is in use"), std::string::npos) << desktop_.Boxes[0];
    EXPECT_NE(desktop_.Boxes[0].find("authority is unchanged"), std::string::npos) << desktop_.Boxes[0];
    // The copy the settings dialog opens is the certificate served.
    std::string copySerial;
    for (uint8_t byte : TCertificate::FromPEM(ReadFile(Server_Public_Cert_Full_Path()))->SerialNumber()) {
        static const char* digits = "0123456789ABCDEF";
        if (!copySerial.empty() || byte != 0)
            copySerial += {digits[byte >> 4], digits[byte & 15]};
    }
    EXPECT_EQ(copySerial, during);
    ASSERT_EQ(ConnectPage(port, true, &after, ca), 101);
    EXPECT_EQ(after, during);

    // Without TLS there is no certificate to replace, and the box says so.
    desktop_.Boxes.clear();
    desktop_.Settings = [](TSettingsForm& settings) {
        settings.chkUseSSL = false;
        settings.btnServerApplyClick();
    };
    form_.OnTrayItem(TTrayItem::sitesMgrMenuItm);
    desktop_.Boxes.clear();
    desktop_.Settings = [](TSettingsForm& settings) { settings.btnGenServerCertClick(); };
    form_.OnTrayItem(TTrayItem::sitesMgrMenuItm);
    ASSERT_EQ(desktop_.Boxes.size(), 1u);
    EXPECT_NE(desktop_.Boxes[0].find("without TLS"), std::string::npos) << desktop_.Boxes[0];
    form_.CloseThreads();
}

TEST_F(GateFixture, TheLogsItemShowsTheAgentsLogLines)
{
    std::filesystem::create_directories(std::filesystem::path(TEventLog::LogFilePath()).parent_path());
    WriteFile(TEventLog::LogFilePath(), "2026-12-26 10:00:00 orvn1[5] Information: started\n"
                                          "2026-12-26 10:00:01 other[6] INFO: not ours\n");
    form_.OnTrayItem(TTrayItem::viewLogsMenu);
    // Where a journal holds entries of this name they come first; here the file has them.
    ASSERT_FALSE(desktop_.LogLines.empty());
    EXPECT_EQ(desktop_.LogLines.back(), "2026-12-26 10:00:00 orvn1[5] Information: started");
}

TEST_F(GateFixture, AWatcherResetHandsTheNewWatcherToOpenPagesAndEndsTheOldOne)
{
    auto old = std::make_shared<TPrintJobsWatcher>(nullptr);
    form_.PrintJobsWatcher = old;
    SitesManagerAdd("shop.example", true);
    auto page = std::make_shared<Connection>("https://shop.example");
    ASSERT_EQ(Connect(page), 1);
    old->Subscribe(5, [](uint32_t, const TPrintJobStatus&, bool) {});
    form_.Resetting = false;

    form_.ResetPrintJobsWatcher();
    const std::shared_ptr<TPrintJobsWatcher> fresh = form_.PrintJobsWatcher;
    ASSERT_TRUE(fresh);
    EXPECT_GT(fresh->Generation(), old->Generation());
    const auto dispatchers = form_.LiveDispatchers();
    ASSERT_EQ(dispatchers.size(), 1u);
    EXPECT_EQ(dispatchers[0]->Parts.Get<TPrintJobsWatcher>(), fresh);
    // The old one ended with its subscriptions; a page's handler still holding
    // it finds nothing to leave.
    EXPECT_FALSE(old->IsSubscribed(5));
    EXPECT_FALSE(form_.Resetting);

    // One asked for while a reset runs is skipped.
    form_.Resetting = true;
    form_.ResetPrintJobsWatcher();
    EXPECT_EQ(form_.PrintJobsWatcher, fresh);
}

#ifdef _WIN32
// The Windows watcher takes its printers when it starts: the settings
// dialog's watcher Apply makes a new one (and changes nothing else).
TEST_F(GateFixture, TheWatcherApplyOfTheSettingsDialogReplacesTheWatcher)
{
    form_.PrintJobsWatcher = std::make_shared<TPrintJobsWatcher>(nullptr);
    const uint64_t before = form_.PrintJobsWatcher->Generation();
    form_.Resetting = false;
    desktop_.Settings = [](TSettingsForm& settings) { settings.btnPrintJobsThreadsApplyClick(); };
    form_.OnTrayItem(TTrayItem::sitesMgrMenuItm);
    ASSERT_TRUE(form_.PrintJobsWatcher);
    EXPECT_GT(form_.PrintJobsWatcher->Generation(), before);
    EXPECT_FALSE(form_.Listener); // no server restart

    desktop_.Settings = [](TSettingsForm& settings) { settings.btnProxyApply2Click(); };
    const uint64_t kept = form_.PrintJobsWatcher->Generation();
    form_.OnTrayItem(TTrayItem::sitesMgrMenuItm);
    EXPECT_EQ(form_.PrintJobsWatcher->Generation(), kept);
}

// The old watcher's thread may be waiting for the main thread in a delivery
// while the main thread ends that watcher: the wait serves it.
TEST_F(GateFixture, AReplacedWatcherEndsWhileItsDeliveryWaitsForTheMainThread)
{
    auto old = std::make_shared<TPrintJobsWatcher>(nullptr);
    old->SetPollInterval(std::chrono::milliseconds(20));
    old->Start();
    form_.PrintJobsWatcher = old;
    form_.Resetting = false;
    std::atomic<bool> entered{false};
    std::atomic<bool> served{false};
    // A job the spooler does not know: its final status comes at once.
    old->Subscribe(0x7FFFFF01u, [&](uint32_t, const TPrintJobStatus&, bool) {
        entered = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        GetMainThread().Invoke([&] { served = true; });
    });
    ASSERT_TRUE(main_.RunUntil([&] { return entered.load(); }, std::chrono::seconds(10)));
    form_.ResetPrintJobsWatcher();
    EXPECT_TRUE(served);
    EXPECT_NE(form_.PrintJobsWatcher, old);
}
#endif
