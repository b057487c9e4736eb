#include "printing/jobs/FileDocumentGeneric.h"

#include <fcntl.h>
#include <sys/stat.h>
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
#include "core/Process.h"
#include "printing/jobs/FileGeneric.h"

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
    TProcessOptions options;
    options.Timeout = std::chrono::milliseconds(ConversionTimeoutMs);
    // A time-out ends the converter's helpers too.
    options.OwnProcessGroup = true;
    options.Wait = WaitKeepingMainThread;
    const TProcessResult run = RunProcess(args, options);
    switch (run.State) {
    case TProcessResult::NotStarted:
        throw Exception(kConverterMissing);
    case TProcessResult::TimedOut:
        throw Exception("LibreOffice did not finish converting the document in time.");
    case TProcessResult::Exited:
        break;
    }
    if (run.ExitCode != 0)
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
