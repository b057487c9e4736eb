#include "ui/main.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "core/AsciiCase.h"
#include "core/BrillResources.h"
#include "core/BrillUtils.h"
#include "core/ConfigManager.h"
#include "core/ConnectGate.h"
#include "core/EventLog.h"
#include "core/MainThread.h"
#include "core/UIUtils.h"
#include "printing/PrintJobsWatcher.h"
#include "printing/PrintersWatcher.h"
#include "scanning/ScannersWatcher.h"
#include "server/SSLUtils.h"
#include "server/ServerThread.h"
#include "server/SubscriberManager.h"
#include "ui/UnhandledFailure.h"
#include "ui/WatcherResetTimer.h"
#include "ui/WhiteListForm.h"
#include "ui/siteManager.h"
#include "ui/viewlogs.h"

namespace orvn {

namespace {

// The path of a request target without its query.
std::string TargetPath(const std::string& target)
{
    return target.substr(0, target.find('?'));
}

} // namespace

TCommandLine::TCommandLine(const std::vector<std::string>& args)
{
    for (const auto& arg : args) {
        if (arg.size() > 2 && arg[0] == '-' && arg[1] == '-') {
            std::string body = arg.substr(2);
            auto eq = body.find('=');
            if (eq == std::string::npos)
                longs_[body] = "";
            else
                longs_[body.substr(0, eq)] = body.substr(eq + 1);
        } else if (arg.size() == 2 && arg[0] == '-') {
            letters_.push_back(arg[1]);
        }
    }
}

bool TCommandLine::HasOption(char letter, const std::string& longName) const
{
    return std::find(letters_.begin(), letters_.end(), letter) != letters_.end() || HasOption(longName);
}

bool TCommandLine::HasOption(const std::string& longName) const { return longs_.count(longName) != 0; }

std::string TCommandLine::GetOptionValue(const std::string& longName) const
{
    auto it = longs_.find(longName);
    return it == longs_.end() ? std::string() : it->second;
}

bool TextToBoolean(const std::string& text)
{
    const std::string lower = AsciiLower(text);
    if (lower == "true")
        return true;
    if (lower == "false")
        return false;
    long long value = 0;
    const char* first = text.data();
    const char* last = text.data() + text.size();
    if (first != last && *first == '+')
        ++first;
    auto [end, ec] = std::from_chars(first, last, value);
    if (ec == std::errc() && end == last && first != last)
        return value != 0;
    throw Exception("\"" + text + "\" is not a valid boolean.", "EConvertError");
}

TMainForm::TMainForm(TCommandLine commandLine)
    : Port(static_cast<uint16_t>(ORVNPORT)), commandLine_(std::move(commandLine))
{
    // An inactive logger until FormCreate makes the real one: the server's
    // life cycle logs whether or not the form went through its creation.
    Logger = std::make_unique<TEventLog>();
    ResetTimer = std::make_unique<TWatcherResetTimer>(5000, [this] { ResetTimerTick(); });
}

TMainForm::~TMainForm()
{
    // The gate logs from other threads: it lets go of the log before the log goes.
    SetConnectGateLog({});
}

void TMainForm::EndProgram(int code)
{
    if (OnEndProgram)
        OnEndProgram(code);
    else
        std::exit(code);
}

void TMainForm::ShowAnswer(const std::string& text)
{
    if (kAnswersOnAConsole)
        std::cout << text << std::flush;
    else
        GetDesktop().MessageBox(ORVNPRODUCTNAME, text, TMsgDlgType::mtInformation, mbOK);
}

void TMainForm::ErrorBox(const std::string& message)
{
    try {
        GetDesktop().MessageBox(ORVNPRODUCTNAME, message, TMsgDlgType::mtError, mbOK);
    } catch (const std::exception&) {
        std::cerr << message << std::endl;
    }
}

TMainForm::TStartResult TMainForm::FormCreate()
{
    try {
        TConfigManager::Init();

        try {
            LoadUICaptions(GetOSLanguage());
        } catch (const std::exception& e) {
            // A broken caption file: the built-in captions stay.
            captionsFailure_ = std::string("Could not load the captions: ") + e.what();
            ResetUICaptions();
        }

        SetConnectGateLog({});
        Logger = std::make_unique<TEventLog>();
        SetConnectGateLog([log = Logger.get()](const std::string& line) { log->Warning(line); });

        if (commandLine_.HasOption('v', "version")) {
            // A line on a console; a box has no line to end.
            ShowAnswer(kAnswersOnAConsole ? GetVersionInfo() + kLineEnd : GetVersionInfo());
            return TStartResult::End;
        }
        if (commandLine_.HasOption('c', "reinstall-certificates")) {
            // The system store and the Firefox policy belong to the elevated
            // run only (pkexec); any other run installs for this user.
            const bool elevated = IsRoot() && std::getenv("PKEXEC_UID") != nullptr;
            // Whatever this run makes in the user's folders stays the user's.
            struct HandBack {
                ~HandBack()
                {
                    try {
                        HandAgentFolderToUser();
                    } catch (const std::exception&) {
                    }
                }
            } handBack;
            HandAgentFolderToUser();
            // The reports (the fingerprint of what was installed among them)
            // are this run's output.
            ReconfigureCertificates(
                [this](const std::string& m) {
                    Logger->Warning(m);
                    std::cout << m << std::endl;
                },
                elevated);
            return TStartResult::End;
        }
        if (commandLine_.HasOption('d', "debug"))
            Logger->SetActive(true);
        if (!captionsFailure_.empty())
            Logger->Error(captionsFailure_);

        if (!std::filesystem::exists(Storage_Full_Path()))
            ReconfigureCertificates([this](const std::string& m) { Logger->Warning(m); });

        const auto report = SetParameters();
        if (!report.empty()) {
            if (commandLine_.HasOption("verbose")) {
                std::string text = std::string("Configurations updated: ") + kLineEnd + kLineEnd;
                for (const auto& line : report)
                    text += line + kLineEnd;
                ShowAnswer(text);
            }
            return TStartResult::End;
        }

        try {
            const int32_t port = TConfigManager::GetInteger("Port", Port);
            if (port < 1 || port > 65535)
                throw Exception("The port must be a number from 1 to 65535, not " + std::to_string(port) + ".");
            Port = static_cast<uint16_t>(port);
        } catch (const std::exception& e) {
            Logger->Error(std::string("Error trying to change server port: ") + e.what());
        }
        // Only one agent of this user runs (the instance lock is held), so
        // what its temporary files' names match was left by an earlier run.
        if (const int32_t removed = RemoveTempLeftovers(); removed > 0)
            Logger->Warning("Removed " + std::to_string(removed) + " temporary files and folders of an earlier run.");
        TrayInit();
        if (!ResetInitServer())
            return TStartResult::End;
        Resetting = false;
        // Changes reported during the first server start are dropped.
        ResetTimer->Activate();
        return TStartResult::Run;
    } catch (const std::exception& e) {
        ErrorBox(e.what());
        return TStartResult::End;
    }
}

std::vector<std::string> TMainForm::SetParameters()
{
    std::vector<std::string> report;
    for (const auto& key : TConfigManager::TParameters()) {
        if (!commandLine_.HasOption(key))
            continue;
        const std::string value = commandLine_.GetOptionValue(key);
        if (value.empty())
            continue;
        if (AsciiLower(value) == "delete") {
            TConfigManager::Delete(key);
            report.push_back(key + "<deleted>");
        } else {
            TConfigManager::InsertOrUpdate(key, value);
            // A secret never shows in the report.
            report.push_back(key + "=" + (TConfigManager::IsSecretKey(key) ? std::string("********") : value));
        }
    }
    return report;
}

void TMainForm::TrayInit()
{
    auto& desktop = GetDesktop();
    desktop.OnTrayItemClicked([this](TTrayItem item) { OnTrayItem(item); });
    const bool autoRestart = TConfigManager::GetBoolean("AutoRestart", true);
    desktop.SetTrayItem(TTrayItem::AutoRestartItem, {"Autostart", false, true, autoRestart});
    desktop.SetTrayItem(TTrayItem::VersionMenu, {sysMenuVersion + ": " + GetVersionInfo(), true, false, false});
    desktop.SetTrayItem(TTrayItem::srvStatusMenu, {"Waiting port to be ready...", true, false, false});
    desktop.SetTrayItem(TTrayItem::About, {sysMenuAbout + " " + ORVNPRODUCTNAME, true, true, false});
    desktop.SetTrayItem(TTrayItem::viewLogsMenu, {sysMenuLogs, true, true, false});
    desktop.SetTrayItem(TTrayItem::ReconfigCertsItem, {"Reconfigure SSL Certificates...", false, true, false});
    desktop.SetTrayItem(TTrayItem::ExitItem, {sysMenuQuit, true, true, false});
    desktop.SetTrayItem(TTrayItem::sitesMgrMenuItm, {sysMenuSettings, true, true, false});
    desktop.SetTrayImage(2);
    if (!desktop.ShowTray(ORVNPRODUCTNAME + " " + GetMajorVersion())) {
        const std::string line =
            "No system tray on this desktop yet: the agent serves, and its icon appears when a tray does.";
        Logger->Warning(line);
        std::cerr << ORVNPRODUCTNAME << ": " << line << std::endl;
    }
}

bool TMainForm::ResetInitServer()
{
    try {
        CloseThreads();
        Listener = THTTPSServerListeningThread::Create(Port);
        PrintJobsWatcher = std::make_shared<TPrintJobsWatcher>(Logger.get());
        PrintersWatcher = std::make_shared<TPrintersWatcher>(Logger.get());

        // The first copy of the vault becomes the TLS identity, the second
        // keeps the authority for session certificates.
        const TCertLogSink log = [this](const std::string& m) { Logger->Warning(m); };
        auto identity = std::shared_ptr<TMemoryCertStorage>(GetCertificateStorage(log));
        // The certificates are never changed once loaded, so the second copy
        // shares them instead of reading the vault again.
        CAStorage = std::make_shared<TMemoryCertStorage>(*identity);
        ServerCertStorage = identity;
        if (identity->Certificates.empty())
            throw Exception("The certificate vault holds no certificate authority.");
        if (identity->NewAuthority) {
            // Browsers know only the authority they were given: the new one
            // goes to them at once, and the user learns why.
            const std::string note = InstallNewAuthority(*identity->Certificates.front());
            Logger->Warning(note);
            GetMainThread().Post(
                [note] { GetDesktop().MessageBox(ORVNPRODUCTNAME, note, TMsgDlgType::mtWarning, mbOK); });
        }
        auto server = GenerateServerCertificate(*identity->Certificates.front(), log);
        identity->Certificates.clear();
        identity->Certificates.push_back(server);

        Listener->OnConnect = [this](const std::string& origin, const std::shared_ptr<THTTPSServerThread>& c,
                                     std::function<void(bool)> decide) { OnWSConnect(origin, c, std::move(decide)); };
        useSSL_ = TextToBoolean(TConfigManager::Get("UseSSL", "True"));
        Listener->UseSSL = useSSL_;
        Listener->CertStorage = identity;
        Listener->OnServerStatus = [this](TServerStatus s) { OnServerStatusChanged(s); };
        Listener->OnLog = [this](const std::string& m) { OnServerError(m); };
        Listener->Start();
        InitThreads();
        MonitorPrinterChanges();
        serverStarted_ = true;
        return true;
    } catch (const std::exception& e) {
        ErrorBox(e.what());
        if (serverStarted_)
            EndProgram(0);
        return false;
    }
}

void TMainForm::InitThreads()
{
    // Each start is guarded so that one failing watcher leaves the others running.
    try {
        if (PrintJobsWatcher)
            PrintJobsWatcher->Start();
    } catch (const std::exception& e) {
        Logger->Error(e.what());
    }
    try {
        if (PrintersWatcher)
            PrintersWatcher->Start();
    } catch (const std::exception& e) {
        Logger->Error(e.what());
    }
    try {
        ScannersWatcher = std::make_shared<TScannersWatcher>();
    } catch (const std::exception& e) {
        Logger->Error(e.what());
    }
}

void TMainForm::CloseThreads()
{
    // Each step in its own guard: a failing one leaves the next to run.
    auto step = [this](const char* text, const std::function<void()>& body) {
        try {
            body();
        } catch (const std::exception& e) {
            if (Logger)
                Logger->Error(text + std::string(e.what()));
        }
    };
    ClosePages();
    dispatchers_.clear();
    // Connections that outlived the listener's wait may still hold the
    // watchers; those have ended by then and only their memory stays.
    step("CloseThreads PrintJobThread: ", [this] {
        std::shared_ptr<TPrintJobsWatcher> watcher = std::move(PrintJobsWatcher);
        if (watcher)
            EndPrintJobsWatcher(watcher);
    });
    step("CloseThreads PrintersThread: ", [this] { PrintersWatcher.reset(); });
    step("CloseThreads ScannersThread: ", [this] { ScannersWatcher.reset(); });
    ServerCertStorage.reset();
    CAStorage.reset();
    closing_ = false;
}

void TMainForm::MonitorPrinterChanges()
{
    if (!kPrintJobsWatcherTakesPrintersAtStart)
        return;
    if (!PrintersWatcher) {
        Logger->Warning("Printer watcher is not running. Can't update printer changes");
        return;
    }
    // Added, changed and deleted; the old watcher ended with its subscriptions.
    PrintersWatcher->Subscribe(
        7, [this](uint32_t changes, const TExtendedInfoPrinter&, bool) { PrinterChangeListener(changes); },
        std::weak_ptr<void>(alive_));
}

void TMainForm::PrinterChangeListener(uint32_t changes) { ResetTimer->PrinterChanged(changes); }

void TMainForm::RestartResetTimer() { ResetTimer->Restart(); }

void TMainForm::ResetTimerTick()
{
    // The timer disabled itself: it fires once per arming.
    ResetPrintJobsWatcher();
}

void TMainForm::ResetPrintJobsWatcher()
{
    if (Resetting || closing_) {
        Logger->Info("Print Jobs Watcher reset skipped (reset already in progress).");
        return;
    }
    Resetting = true;
    try {
        auto fresh = std::make_shared<TPrintJobsWatcher>(Logger.get());
        fresh->Start();
        // Handlers made from now on subscribe to the new one; the old one's
        // jobs get no further status.
        std::shared_ptr<TPrintJobsWatcher> old = PrintJobsWatcher;
        PrintJobsWatcher = fresh;
        for (const auto& dispatcher : LiveDispatchers())
            dispatcher->Parts.Set(fresh);
        if (old)
            EndPrintJobsWatcher(old);
        Logger->Info("Print Jobs Watcher reset succeeded.");
    } catch (const std::exception& e) {
        Logger->Error(std::string("Print Jobs Watcher reset failed! ") + e.what());
    }
    Resetting = false;
}

std::vector<std::shared_ptr<SubscriberManager>> TMainForm::LiveDispatchers() const
{
    std::vector<std::shared_ptr<SubscriberManager>> live;
    for (const auto& weak : dispatchers_) {
        if (auto dispatcher = weak.lock())
            live.push_back(std::move(dispatcher));
    }
    return live;
}

void TMainForm::EndPrintJobsWatcher(const std::shared_ptr<TPrintJobsWatcher>& watcher)
{
    // Its threads may be waiting for the main thread (a delivery, a log
    // line): the wait keeps serving queued calls.
    RunAside([watcher] { watcher->Shutdown(); });
}

void TMainForm::OnWSConnect(const std::string& origin, const std::shared_ptr<THTTPSServerThread>& connection,
                            std::function<void(bool)> decide)
{
    // The two special paths are served before, and without, the site check.
    const std::string path = TargetPath(connection->Path());
    // Their connections end after this one message.
    if (path == "/getClientAppInfo") {
        connection->SendText(JSONToText(GetAppInfo()));
        decide(true);
        return connection->CloseAfterSends();
    }
    if (path == "/getInstances") {
        // Only the agents of the user whose browser asks: no other user's name.
        connection->SendText(JSONToText(Listener ? Listener->ORVNInstancesGet(connection->PeerUser())
                                                 : TJSONObject{{"instances", TJSONObject::array()}}));
        decide(true);
        return connection->CloseAfterSends();
    }

    const TSiteTrust trust = CheckSiteTrust(origin);
    if (trust == stAllowed) {
        Allow(connection);
        return decide(true);
    }
    if (trust == stBlocked)
        return decide(false);

    if (asking_.size() >= kMaxWaitingAsks) {
        if (Logger)
            Logger->Warning("Too many pages wait for the user's answer; the connection from " + LogText(origin) +
                            " was refused.");
        return decide(false);
    }
    asking_.push_back({connection, std::move(decide)});
    if (!askOpen_)
        AskNext();
}

// Shows the ask dialog for the oldest waiting connection. Connections that
// arrive meanwhile (the dialog runs the main loop) only queue; the next dialog
// comes from the main loop after this one closed. A remembered answer decides
// the waiting connections of its site without a dialog.
void TMainForm::AskNext()
{
    if (askOpen_)
        return;
    auto decideListed = [this] {
        while (!asking_.empty()) {
            const TSiteTrust trust = CheckSiteTrust(asking_.front().Connection->Origin());
            if (trust == stNotListed)
                break;
            TPendingAsk decided = std::move(asking_.front());
            asking_.pop_front();
            if (trust == stAllowed)
                Allow(decided.Connection);
            decided.Decide(trust == stAllowed);
        }
    };
    decideListed();
    if (asking_.empty())
        return;
    TPendingAsk pending = std::move(asking_.front());
    asking_.pop_front();
    bool allowed = false;
    askOpen_ = true;
    try {
        if (!GetDesktop().CanAsk()) {
            if (Logger)
                Logger->Warning("Nobody can be asked whether " + LogText(pending.Connection->Origin()) +
                                " may connect (no display); the connection was refused.");
        } else {
            TWhiteListAskForm form;
            allowed = form.Execute(pending.Connection->Origin());
        }
    } catch (const std::exception& e) {
        if (Logger)
            Logger->Error(std::string("Site check failed: ") + LogText(e.what()));
        allowed = false;
    }
    askOpen_ = false;
    if (allowed)
        Allow(pending.Connection);
    pending.Decide(allowed);
    decideListed();
    if (!asking_.empty())
        GetMainThread().Post([this] { AskNext(); });
}

void TMainForm::Allow(const std::shared_ptr<THTTPSServerThread>& connection)
{
    TJSONObject greeting{{"version", GetVersionInfo()}, {"connection", "CONNECTED"}};
    connection->SendText(JSONToText(greeting));
    auto manager = TSubscriberManager::Create(Logger.get(), connection, CAStorage);
    manager->Parts.Set(PrintJobsWatcher);
    manager->Parts.Set(PrintersWatcher);
    manager->Parts.Set(ScannersWatcher);
    // Kept to hand it a replaced print-jobs watcher; gone ones are dropped.
    std::erase_if(dispatchers_, [](const std::weak_ptr<SubscriberManager>& d) { return d.expired(); });
    dispatchers_.push_back(manager);
}

void TMainForm::OnServerStatusChanged(TServerStatus status)
{
    auto& desktop = GetDesktop();
    switch (status) {
    case ssWaiting:
        desktop.SetTrayItem(TTrayItem::srvStatusMenu,
                            {FillPort(sysMenuWSSWaiting, std::to_string(Port)), true, false, false});
        desktop.SetTrayImage(2);
        break;
    case ssListening: {
        const uint16_t bound = Listener ? Listener->BoundPort() : Port;
        desktop.SetTrayItem(TTrayItem::srvStatusMenu,
                            {FillPort(sysMenuWSSPort, std::to_string(bound)) + " - " + GetTheComputerName(), true,
                             false, true});
        desktop.SetTrayImage(0);
        break;
    }
    case ssReceiving:
        desktop.SetTrayItem(TTrayItem::srvStatusMenu, {sysMenuWSSDownloadingData, true, false, true});
        desktop.SetTrayImage(1);
        break;
    }
}

void TMainForm::OnServerError(const std::string& message)
{
    if (Logger)
        Logger->Error("Main Server - " + message);
}

void TMainForm::CustomExceptionHandler(const std::exception* failure)
{
    if (Logger)
        Logger->Error("Program halted: " + DumpExceptionCallStack(failure));
    ErrorBox("Program halted, please review the logs for error details.");
    EndProgram(0);
}

void TMainForm::OnTrayItem(TTrayItem item)
{
    switch (item) {
    case TTrayItem::About: AboutClick(); break;
    case TTrayItem::sitesMgrMenuItm: sitesMgrMenuItmClick(); break;
    case TTrayItem::viewLogsMenu: viewLogsMenuClick(); break;
    case TTrayItem::ReconfigCertsItem: ReconfigCertsItemClick(); break;
    case TTrayItem::AutoRestartItem: AutoRestartItemClick(); break;
    case TTrayItem::ExitItem: ExitItemClick(); break;
    default: break;
    }
}

std::string TMainForm::AboutText()
{
    return ORVNPRODUCTNAME + "\n" + sysMenuVersion + ": " + GetVersionInfo() + "\n\n" + ORVNCOMPANYNAME + "\n" +
           ORVNCOMPANYWEBSITE + "\n\nLets the web pages you allow use this computer's printers, scanners and devices.";
}

void TMainForm::AboutClick() { GetDesktop().ShowAbout(ORVNPRODUCTNAME, AboutText()); }

void TMainForm::sitesMgrMenuItmClick()
{
    std::unique_ptr<TSettingsForm> form;
    try {
        form = std::make_unique<TSettingsForm>();
        form->RenewServerCertificate = [this] { return RenewServerCertificate(); };
        GetDesktop().ShowSettingsDialog(*form);
    } catch (const std::exception& e) {
        ErrorBox(e.what());
    }
    // What was applied stays applied, also when the dialog failed later on.
    if (form && form->ServerSettingsChanged)
        ResetInitServer();
    if (form && form->PrintJobsWatcherChanged && kPrintJobsWatcherTakesPrintersAtStart)
        ResetPrintJobsWatcher();
}

std::string TMainForm::RenewServerCertificate()
{
    if (!Listener || !CAStorage || CAStorage->Certificates.empty())
        throw Exception("The server is not running.");
    if (!useSSL_)
        throw Exception("The server runs without TLS (Use SSL is off in the advanced options), so it serves no "
                        "certificate.");
    // Signed by the authority the browsers were given; the pages that are
    // connected keep theirs, the next connections get the new one.
    auto server = GenerateServerCertificate(*CAStorage->Certificates.front(),
                                            [this](const std::string& m) { Logger->Warning(m); });
    Listener->ServeCertificate(*server);
    if (ServerCertStorage)
        ServerCertStorage->Certificates = {server};
    Logger->Info("A new server certificate is in use, SHA-256 fingerprint " + server->SHA256Fingerprint());
    return server->SHA256Fingerprint();
}

void TMainForm::viewLogsMenuClick()
{
    TViewLogsForm form;
    try {
        form.FormCreate();
        GetDesktop().ShowLogViewer(form);
    } catch (const std::exception& e) {
        ErrorBox(e.what());
    }
}

void TMainForm::ReconfigCertsItemClick()
{
    try {
        ReconfigureCertificates();
        GetDesktop().MessageBox(ORVNPRODUCTNAME, msgWSSInstalledCertsOK, TMsgDlgType::mtInformation, mbOK);
    } catch (const std::exception& e) {
        GetDesktop().MessageBox(ORVNPRODUCTNAME + "- Error", msgWSSInstalledCertsError + " " + e.what(),
                                TMsgDlgType::mtError, mbOK);
    }
}

void TMainForm::AutoRestartItemClick()
{
    const bool value = !TConfigManager::GetBoolean("AutoRestart", true);
    try {
        TConfigManager::InsertOrUpdate("AutoRestart", value);
    } catch (const std::exception& e) {
        ErrorBox(e.what());
        return;
    }
    GetDesktop().SetTrayItem(TTrayItem::AutoRestartItem, {"Autostart", false, true, value});
}

void TMainForm::ExitItemClick()
{
    GetDesktop().SetTrayItem(TTrayItem::ExitItem, {sysMenuWSSClosing, true, false, false});
    Quit(200);
}

void TMainForm::ClosePages()
{
    closing_ = true;
    std::shared_ptr<THTTPSServerListeningThread> listener = std::move(Listener);
    if (!listener)
        return;
    try {
        listener->Destroy();
    } catch (const std::exception& e) {
        if (Logger)
            Logger->Error("CloseThreads ServerThread: " + std::string(e.what()));
    }
}

void TMainForm::Quit(int code)
{
    // Pages learn that the agent is going away (a close 1001) and can tell
    // that from a crash. The watchers are not waited for: the process ends
    // (after the program entry's last words, such as taking the tray icon out).
    ClosePages();
    if (OnEndProgram)
        OnEndProgram(code);
    std::_Exit(code);
}

namespace {
TMainForm* runningForm = nullptr;
} // namespace

void QuitRunningMainForm(int code)
{
    if (runningForm)
        runningForm->Quit(code);
    std::_Exit(code);
}

int RunMainForm(const TCommandLine& commandLine, const std::function<int()>& loop, std::function<void()> beforeExit)
{
    static std::function<void()> atEnd;
    atEnd = std::move(beforeExit);
    TMainForm mainForm(commandLine);
    runningForm = &mainForm;
    SetUnhandledFailureHandler([](std::exception_ptr failure) {
        if (!runningForm)
            std::_Exit(0);
        try {
            if (failure)
                std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            runningForm->CustomExceptionHandler(&e);
        } catch (...) {
            runningForm->CustomExceptionHandler(nullptr);
        }
    });
    mainForm.OnEndProgram = [](int code) {
        if (atEnd)
            atEnd();
        std::cout.flush();
        std::_Exit(code);
    };
    if (mainForm.FormCreate() == TMainForm::TStartResult::End) {
        if (atEnd)
            atEnd();
        std::cout.flush();
        // Threads of a half-started server must not hold the exit up.
        std::_Exit(0);
    }
    const int code = loop();
    runningForm = nullptr;
    return code;
}

} // namespace orvn
