// Program entry of the Windows agent (WIN32 subsystem, wide entry point).
#include <shellapi.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/BrillResources.h"
#include "core/Desktop.h"
#include "core/MainThread.h"
#include "core/SecretStore.h"
#include "core/UniqueInstance.h"
#include "core/WinText.h"
#include "printing/jobs/DecoderWorker.h"
#include "ui/Handlers.h"
#include "ui/main.h"
#include "ui/win/WinDesktop.h"
#include "ui/win/WinFonts.h"
#include "ui/win/WinMainThread.h"

using namespace orvn;

namespace {

// The arguments after the program's name, in UTF-8.
std::vector<std::string> Arguments()
{
    // The result is one block holding both the pointer array and the strings, so a single
    // LocalFree releases it, after every string has been converted. A null result gives an empty
    // list.
    int count = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> args;
    for (int i = 1; argv && i < count; ++i)
        args.push_back(WideToUtf8(argv[i]));
    if (argv)
        LocalFree(argv);
    return args;
}

} // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int)
{
    const std::vector<std::string> args = Arguments();
    // The decoder worker: nothing of the agent starts (no windows, no
    // listener, no settings); the document libraries load as it needs them.
    if (args.size() == 2 && args[0] == kDecoderWorkerOption)
        return RunDecoderWorker(args[1]);

    InitProductResources();
    TCommandLine commandLine(args);

    // One agent per user; the certificate run starts anyway.
    TUniqueInstance instance;
    if (!commandLine.HasOption('c', "reinstall-certificates") && !instance.TryAcquire(ORVNINTERNALNAME)) {
        if (commandLine.HasOption('q', "quiet")) {
            WinMainThread mainThread;
            SetMainThread(&mainThread);
            WinDesktop desktop;
            desktop.MessageBox(ORVNPRODUCTNAME, "Another instance of " + ORVNPRODUCTNAME + " is already running.",
                               TMsgDlgType::mtInformation, mbOK);
        }
        return 200;
    }

    WinMainThread mainThread;
    SetMainThread(&mainThread);
    WinDesktop desktop;
    SetDesktop(&desktop);
    auto secrets = CreateSecretStore();
    SetSecretStore(secrets.get());
    RegisterHandlers();
    InstallDecoderWorker();
    InstallWinFontsSource();

    return RunMainForm(commandLine, [&] { return mainThread.Run(); }, [&] { desktop.RemoveTray(); });
}
