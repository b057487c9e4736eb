#include "printing/jobs/FileDocumentGeneric.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "core/MainThread.h"
#include "printing/jobs/FileGeneric.h"

extern char** environ;

namespace orvn {

namespace {

const char* const kConverterMissing = "LibreOffice software is required for printing this kind of document.";

std::string FileURL(const std::string& path)
{
    static const char* const hex = "0123456789ABCDEF";
    std::string url = "file://";
    for (unsigned char c : path) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' || c == '-' ||
            c == '.' || c == '_' || c == '~') {
            url.push_back(static_cast<char>(c));
        } else {
            url.push_back('%');
            url.push_back(hex[c >> 4]);
            url.push_back(hex[c & 15]);
        }
    }
    return url;
}

// Waits until done() holds or the time is up. On the main thread the queued
// calls keep running meanwhile, so other connections are served during a
// conversion.
void WaitKeepingMainThread(const std::function<bool()>& done, std::chrono::milliseconds timeout)
{
    MainThread* main = nullptr;
    try {
        main = &GetMainThread();
    } catch (const std::exception&) {
        main = nullptr;
    }
    if (main && main->IsMainThread()) {
        main->WaitFor(done, timeout);
        return;
    }
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!done() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

enum class TRunOutcome { Exited, NotStarted, TimedOut };

// Runs argv[0] with argv (no shell), its standard streams on /dev/null and in
// a process group of its own, so that a time-out ends its helpers too.
TRunOutcome RunTool(const std::vector<std::string>& args, int32_t timeoutMs, int& exitCode)
{
    std::vector<char*> argv;
    std::vector<std::string> copy = args;
    for (std::string& a : copy)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&attr, 0);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    posix_spawnattr_setsigdefault(&attr, &defaults);

    pid_t pid = 0;
    const int rc = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0)
        return TRunOutcome::NotStarted;

    int status = 0;
    bool reaped = false;
    bool lost = false;
    const auto ended = [&] {
        if (reaped)
            return true;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid || (done < 0 && errno != EINTR)) {
            reaped = true;
            lost = done != pid;
        }
        return reaped;
    };
    WaitKeepingMainThread(ended, std::chrono::milliseconds(timeoutMs));
    if (!reaped) {
        ::kill(-pid, SIGKILL);
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return TRunOutcome::TimedOut;
    }
    exitCode = !lost && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return TRunOutcome::Exited;
}

bool IsPDFFile(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st {};
    char magic[5] = {};
    const bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::read(fd, magic, 5) == 5 &&
                    std::string(magic, 5) == "%PDF-";
    ::close(fd);
    return ok;
}

} // namespace

std::unique_ptr<TFileBase> TJobFileDocumentGenericInfo::GetFile(TPrinter* printer)
{
    return std::make_unique<TFileDocumentGeneric>(FilePath(), printer, this);
}

std::string TFileDocumentGeneric::ConvertToPDF(std::string& workFolder)
{
    namespace fs = std::filesystem;
    std::string pattern = (fs::temp_directory_path() / "orvnconv.XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        throw Exception("Cannot create a folder for the document conversion: " + std::string(std::strerror(errno)));
    workFolder = pattern;
    const std::string profile = workFolder + "/profile";
    const std::string output = workFolder + "/out";
    if (::mkdir(profile.c_str(), 0700) != 0 || ::mkdir(output.c_str(), 0700) != 0)
        throw Exception("Cannot create a folder for the document conversion: " + std::string(std::strerror(errno)));

    // A private profile: a second instance on a shared one hands the work to
    // the first and returns at once without converting anything.
    const std::vector<std::string> args = {ConverterPath, "--headless", "--norestore",
                                           "-env:UserInstallation=" + FileURL(profile), "--convert-to", "pdf",
                                           "--outdir", output,
                                           // A relative name starting with "-" must not read as an option.
                                           FileName.empty() || FileName[0] == '/' ? FileName : "./" + FileName};
    int exitCode = 0;
    switch (RunTool(args, ConversionTimeoutMs, exitCode)) {
    case TRunOutcome::NotStarted:
        throw Exception(kConverterMissing);
    case TRunOutcome::TimedOut:
        throw Exception("LibreOffice did not finish converting the document in time.");
    case TRunOutcome::Exited:
        break;
    }
    if (exitCode != 0)
        throw Exception(kConverterMissing);

    // The converter names its result after the document, with the last extension replaced.
    std::string name = fs::path(FileName).filename().string();
    const size_t dot = name.find_last_of('.');
    if (dot != std::string::npos)
        name.erase(dot);
    const std::string pdf = output + "/" + name + ".pdf";
    // The tool also ends with 0 when it could not read the document.
    if (!IsPDFFile(pdf))
        throw Exception("LibreOffice could not convert the document to PDF.");
    return pdf;
}

uint32_t TFileDocumentGeneric::DoPrint()
{
    std::string workFolder;
    uint32_t id = 0;
    try {
        const std::string pdf = ConvertToPDF(workFolder);
        TFileGeneric pdfPrinter(pdf, Printer, FileInfo);
        // The PDF's job is this document's job: its id is reported once, by our own Print.
        pdfPrinter.OnGetPrintJobID = [&id](uint32_t jobId) { id = jobId; };
        pdfPrinter.Print();
    } catch (...) {
        if (!workFolder.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(workFolder, ec);
        }
        throw;
    }
    std::error_code ec;
    std::filesystem::remove_all(workFolder, ec);
    return id;
}

uint32_t TFileDocumentGeneric::DoPrint(const TStrings&)
{
    return DoPrint();
}

} // namespace orvn
