// The agent's main form: the centre of control. It stays hidden (it doubles as
// the About box); the user reaches the agent through the tray.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/BrillTypes.h"
#include "core/Desktop.h"

namespace orvn {

class TEventLog;
class THTTPSServerListeningThread;
class THTTPSServerThread;
class TPrintJobsWatcher;
class TPrintersWatcher;
class TScannersWatcher;
class TWatcherResetTimer;
class SubscriberManager;
struct TMemoryCertStorage;

// True where the program has a console to answer a command-line run on; the
// Windows program has none and answers in a box.
extern const bool kAnswersOnAConsole;

// The command line: "-x" letters and "--name[=value]" long options, matched
// case-sensitively; the last occurrence counts.
class TCommandLine {
public:
    TCommandLine() = default;
    explicit TCommandLine(const std::vector<std::string>& args);
    bool HasOption(char letter, const std::string& longName) const;
    bool HasOption(const std::string& longName) const;
    // The value after "=" of the last "--name=value"; empty when absent.
    std::string GetOptionValue(const std::string& longName) const;

private:
    std::vector<char> letters_;
    std::map<std::string, std::string> longs_;
};

class TMainForm {
public:
    explicit TMainForm(TCommandLine commandLine);
    ~TMainForm();

    enum class TStartResult { Run, End };
    // Opens the settings, loads captions, handles the console options and
    // starts the server. End: the program ends now (exit code 0).
    TStartResult FormCreate();

    void TrayInit();
    // Applies the settings options of the command line; the report lines.
    std::vector<std::string> SetParameters();
    // Stops whatever runs and starts the listener and watchers anew. False
    // when the server could not start (an error box was shown).
    bool ResetInitServer();
    // Ends the listener and the watchers, each asked to end before it is
    // freed, and frees the certificate storages.
    void CloseThreads();
    void InitThreads();
    // Windows: follows printer additions and deletions (mask 7 of the
    // printers watcher), which arm ResetTimer.
    void MonitorPrinterChanges();
    // The printers watcher's delivery (its thread): queues RestartResetTimer
    // for an addition or a deletion and returns at once.
    void PrinterChangeListener(uint32_t changes);
    void RestartResetTimer();
    void ResetTimerTick();
    // Replaces the print-jobs watcher alone: a new one is made, started and
    // handed to every live dispatcher before the old one ends.
    void ResetPrintJobsWatcher();
    // The dispatchers of the connections that are still open (main thread).
    std::vector<std::shared_ptr<SubscriberManager>> LiveDispatchers() const;

    void OnWSConnect(const std::string& origin, const std::shared_ptr<THTTPSServerThread>& connection,
                     std::function<void(bool)> decide);
    void OnServerStatusChanged(TServerStatus status);
    void OnServerError(const std::string& message);
    void CustomExceptionHandler(const std::exception* failure);

    // Tray menu.
    void OnTrayItem(TTrayItem item);
    void AboutClick();
    void sitesMgrMenuItmClick();
    // Serves a new server certificate from now on; its SHA-256 fingerprint.
    // Raises where the server has none to replace (not running, no TLS).
    std::string RenewServerCertificate();
    void viewLogsMenuClick();
    void ReconfigCertsItemClick();
    void AutoRestartItemClick();
    void ExitItemClick();
    // Ends the program with code once the pages were told that the agent is
    // going away. Main thread.
    [[noreturn]] void Quit(int code);

    // How the program ends from a running loop (set by the program entry).
    std::function<void(int)> OnEndProgram;

    uint16_t Port = 0;
    std::unique_ptr<TEventLog> Logger;
    std::shared_ptr<THTTPSServerListeningThread> Listener;
    std::shared_ptr<TMemoryCertStorage> CAStorage;
    // The TLS identity the listener serves with.
    std::shared_ptr<TMemoryCertStorage> ServerCertStorage;
    std::shared_ptr<TPrintJobsWatcher> PrintJobsWatcher;
    std::shared_ptr<TPrintersWatcher> PrintersWatcher;
    std::shared_ptr<TScannersWatcher> ScannersWatcher;
    // True while ResetPrintJobsWatcher runs (a reset asked for meanwhile is skipped).
    bool Resetting = true;
    // 5000 ms after the last printer addition or deletion: ResetTimerTick.
    std::unique_ptr<TWatcherResetTimer> ResetTimer;

    static std::string AboutText();

private:
    bool Decide(const std::string& origin, const std::shared_ptr<THTTPSServerThread>& connection);
    void Allow(const std::shared_ptr<THTTPSServerThread>& connection);
    void AskNext();
    void ErrorBox(const std::string& message);
    // The answer of a run that ends at once (--version, --verbose), on the
    // console or in a box.
    void ShowAnswer(const std::string& text);
    void EndPrintJobsWatcher(const std::shared_ptr<TPrintJobsWatcher>& watcher);
    void EndProgram(int code);
    // Ends the listener: open pages get a close 1001 ("going away").
    void ClosePages();

    struct TPendingAsk {
        std::shared_ptr<THTTPSServerThread> Connection;
        std::function<void(bool)> Decide;
    };

    TCommandLine commandLine_;
    bool useSSL_ = true;
    std::string captionsFailure_;
    // One ask dialog at a time for the whole agent; the connections waiting
    // for it, oldest first (at most kMaxWaitingAsks, later ones are refused).
    static constexpr size_t kMaxWaitingAsks = 16;
    std::deque<TPendingAsk> asking_;
    bool askOpen_ = false;
    bool serverStarted_ = false;
    // While the server's threads close, there is no watcher to replace.
    bool closing_ = false;
    // The dispatchers of live connections (main thread only).
    std::vector<std::weak_ptr<SubscriberManager>> dispatchers_;
    // Deliveries to this form stop with it.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

// The program's body once its main thread and desktop are set: makes the main
// form, sends unexpected failures to it, starts it and runs loop (the GUI's
// event loop) until the program ends; answers loop's result. beforeExit runs
// when the program ends from inside (Quit, a start that ends, a failure).
int RunMainForm(const TCommandLine& commandLine, const std::function<int()>& loop,
                std::function<void()> beforeExit = {});

// Quit of the form RunMainForm runs (the end of the session, SIGTERM): pages
// are told, then the program ends with code. Main thread.
[[noreturn]] void QuitRunningMainForm(int code);

// "true"/"false" in any case or a number (0 false); anything else raises.
bool TextToBoolean(const std::string& text);

} // namespace orvn
