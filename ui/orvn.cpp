// Program entry of the agent.
#include <QApplication>
#include <QByteArray>
#include <QSocketNotifier>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <malloc.h>
#include <memory>
#include <unistd.h>
#include <iostream>
#include <string>
#include <vector>

#include "core/BrillResources.h"
#include "core/Desktop.h"
#include "core/MainThread.h"
#include "core/SecretStore.h"
#include "core/UniqueInstance.h"
#include "printing/PdfCanvas_qt.h"
#include "printing/PrinterIcon_qt.h"
#include "printing/jobs/DecoderWorker.h"
#include "printing/jobs/PdfRenderer_qt.h"
#include "server/ServerThread.h"
#include "ui/Handlers.h"
#include "ui/HeadlessDesktop.h"
#include "ui/main.h"
#include "ui/qt/QtDesktop.h"
#include "ui/qt/QtFonts.h"
#include "ui/qt/QtMainThread.h"

using namespace orvn;

namespace {
bool HasDisplay()
{
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    if (platform && std::string(platform) == "offscreen")
        return false;
    const char* x = std::getenv("DISPLAY");
    const char* w = std::getenv("WAYLAND_DISPLAY");
    return (x && *x) || (w && *w);
}

// SIGTERM (the session ends, a service manager stops the agent) ends a
// serving agent as Quit does, on the main thread's loop: the handler only
// wakes the loop through a pipe. Before the loop runs (and in the runs that
// end without one) the signal keeps its default action.
int terminationPipe[2] = {-1, -1};
std::atomic<bool> quitOnTermination{false};

void OnTermination(int)
{
    if (quitOnTermination.load()) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t written = ::write(terminationPipe[1], &byte, 1);
        return;
    }
    std::signal(SIGTERM, SIG_DFL);
    std::raise(SIGTERM);
}

// Where the pipe or the handler cannot be had, SIGTERM ends the agent at once.
std::unique_ptr<QSocketNotifier> WatchTermination()
{
    if (::pipe2(terminationPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return nullptr;
    struct sigaction action {};
    action.sa_handler = OnTermination;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (::sigaction(SIGTERM, &action, nullptr) != 0)
        return nullptr;
    auto notifier = std::make_unique<QSocketNotifier>(terminationPipe[0], QSocketNotifier::Read);
    QObject::connect(notifier.get(), &QSocketNotifier::activated, [] {
        char bytes[16];
        while (::read(terminationPipe[0], bytes, sizeof bytes) > 0) {
        }
        QuitRunningMainForm(0);
    });
    return notifier;
}
} // namespace

int main(int argc, char** argv)
{
    // The decoder worker: nothing of the agent starts (no GUI, no listener,
    // no settings).
    if (argc == 3 && std::string(argv[1]) == kDecoderWorkerOption) {
        InstallQtPdfRenderer();
        return RunDecoderWorker(argv[2]);
    }

    // Each connection thread would otherwise get an allocator arena of its own
    // that stays resident after the connection ends.
    mallopt(M_ARENA_MAX, 2);
    SetDescriptorLimit();
    InitProductResources();

    std::vector<std::string> args(argv + 1, argv + argc);
    TCommandLine commandLine(args);

    const bool display = HasDisplay();
    if (!display)
        qputenv("QT_QPA_PLATFORM", "offscreen");

    // One agent per user; the elevated certificate run starts anyway.
    TUniqueInstance instance;
    if (!commandLine.HasOption('c', "reinstall-certificates") && !instance.TryAcquire(ORVNINTERNALNAME)) {
        if (commandLine.HasOption('q', "quiet")) {
            QApplication app(argc, argv);
            QtMainThread mainThread;
            SetMainThread(&mainThread);
            std::unique_ptr<Desktop> desktop;
            if (display)
                desktop = std::make_unique<QtDesktop>();
            else
                desktop = std::make_unique<THeadlessDesktop>();
            std::string text = "Another instance of " + ORVNPRODUCTNAME + " is already running.";
            desktop->MessageBox(ORVNPRODUCTNAME, text, TMsgDlgType::mtInformation, mbOK);
        }
        return 200;
    }

    QApplication app(argc, argv);
    QApplication::setApplicationName(QString::fromStdString(ORVNPRODUCTNAME));
    QApplication::setQuitOnLastWindowClosed(false);

    QtMainThread mainThread;
    SetMainThread(&mainThread);
    const auto terminationWatch = WatchTermination();
    std::unique_ptr<Desktop> desktop;
    if (display)
        desktop = std::make_unique<QtDesktop>();
    else
        desktop = std::make_unique<THeadlessDesktop>();
    SetDesktop(desktop.get());
    auto secrets = CreateSecretStore();
    SetSecretStore(secrets.get());
    RegisterHandlers();
    InstallQtPrinterCanvas();
    InstallQtPdfRenderer();
    InstallDecoderWorker();
    InstallQtPrinterIconRenderer();
    InstallQtFontsSource();

    return RunMainForm(commandLine, [&] {
        quitOnTermination = static_cast<bool>(terminationWatch);
        return QApplication::exec();
    });
}
