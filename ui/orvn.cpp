// Program entry of the agent.
#include <QApplication>
#include <QByteArray>
#include <QSocketNotifier>
#include <csignal>
#include <cstdlib>
#include <malloc.h>
#include <memory>
#include <pthread.h>
#include <sys/signalfd.h>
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
#include "printing/jobs/PdfRenderer_qt.h"
#include "printing/PrinterIcon_qt.h"
#include "server/Handlers.h"
#include "server/ServerThread.h"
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

// SIGTERM (the session ends, a service manager stops the agent) must reach
// the main thread's loop, where the agent ends as Quit does. Blocked before
// any thread starts, so that every thread inherits the mask and none dies of
// it; read from a descriptor. -1 (and the default action) when that fails.
int BlockTermination()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0)
        return -1;
    const int fd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (fd < 0)
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return fd;
}

std::unique_ptr<QSocketNotifier> WatchTermination(int fd)
{
    if (fd < 0)
        return nullptr;
    auto notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    QObject::connect(notifier.get(), &QSocketNotifier::activated, [fd] {
        signalfd_siginfo info;
        while (::read(fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        }
        QuitRunningMainForm(0);
    });
    return notifier;
}
} // namespace

int main(int argc, char** argv)
{
    // Each connection thread would otherwise get an allocator arena of its own
    // that stays resident after the connection ends.
    mallopt(M_ARENA_MAX, 2);
    const int termination = BlockTermination();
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
    const auto terminationWatch = WatchTermination(termination);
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
    InstallQtPrinterIconRenderer();
    InstallQtFontsSource();

    return RunMainForm(commandLine, [&] { return QApplication::exec(); });
}
