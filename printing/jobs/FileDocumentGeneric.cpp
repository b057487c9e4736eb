#include "printing/jobs/FileDocumentGeneric.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "core/MainThread.h"
#include "core/Process.h"
#include "printing/jobs/JobFolder.h"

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
    // The converter wrote it into our private folder: a plain file there, never a link.
    int64_t size = 0;
    if (!PlainFileSize(path, size) || size < 5)
        return false;
    std::ifstream in(Utf8Path(path), std::ios::binary);
    char magic[5] = {};
    return in.read(magic, 5) && std::string(magic, 5) == "%PDF-";
}

} // namespace

std::unique_ptr<TFileBase> TJobFileDocumentGenericInfo::GetFile(TPrinter* printer)
{
    return std::make_unique<TFileDocumentGeneric>(FilePath(), printer, this);
}

std::string TFileDocumentGeneric::ConvertToPDF(std::string& workFolder)
{
    const char* const noFolder = "Cannot create a folder for the document conversion: ";
    try {
        workFolder = MakeConversionFolder();
    } catch (const std::exception& e) {
        throw Exception(noFolder + std::string(e.what()));
    }
    const std::string profile = workFolder + "/profile";
    const std::string output = workFolder + "/out";
    std::string error;
    if (!MakePrivateFolder(profile, error) || !MakePrivateFolder(output, error))
        throw Exception(noFolder + error);

    // A private profile: a second instance on a shared one hands the work to
    // the first and returns at once without converting anything.
    const std::vector<std::string> args = {ConverterPath, "--headless", "--norestore",
                                           "-env:UserInstallation=" + FileURL(profile), "--convert-to", "pdf",
                                           "--outdir", output,
                                           // A relative name starting with "-" must not read as an option.
                                           FileName.empty() || Utf8Path(FileName).is_absolute() ? FileName : "./" + FileName};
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
    const std::u8string leaf = Utf8Path(FileName).filename().u8string();
    std::string name(leaf.begin(), leaf.end());
    const size_t dot = name.find_last_of('.');
    if (dot != std::string::npos)
        name.erase(dot);
    const std::string pdf = output + "/" + name + ".pdf";
    // The tool also ends with 0 when it could not read the document.
    if (!IsPDFFile(pdf))
        throw Exception("LibreOffice could not convert the document to PDF.");
    return pdf;
}

uint32_t TFileDocumentGeneric::DoPrint(const TStrings&)
{
    return DoPrint();
}

} // namespace orvn
