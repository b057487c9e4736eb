// PDF files drawn by the agent: a 10-, a 50- and a 100-page PDF through the real
// agent ("file_type" 5: every page rendered at the printer's resolution) to a
// pass-through queue at 300 and 600 dpi, beside `lp` of the same file to the
// same queue: seconds per page, and the agent's peak resident memory for each
// run (it must not grow with the page count); first the rendering alone of a
// 10- and a 50-page PDF at 300 dpi, in this process beside the decoder worker
// that does it for the agent. Printed, not judged.
//
// Run under the test services (CUPS_SERVER pointing at the private cupsd).
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <cups/cups.h>
#include <nlohmann/json.hpp>

#include "bench/BenchSupport.h"
#include "printing/jobs/DecoderWorker.h"
#include "printing/jobs/FileWPDF.h"
#include "printing/jobs/PdfRenderer_qt.h"
#include "tests/printing/jobs/CupsJobSupport.h"
#include "tests/printing/jobs/DocumentTestSupport.h"
#include "tests/printing/jobs/JobTestSupport.h"
#include "tests/support/AgentProcess.h"
#include "tests/support/WSClient.h"

using namespace orvn::test;
using Clock = std::chrono::steady_clock;
using json = nlohmann::ordered_json;

using namespace orvn::bench;

namespace {

// A Letter queue at dpi that hands PDF to its device unfiltered (as a raw
// queue would), so the figures are the agent's and not a filter's.
std::string MakeQueue(int dpi)
{
    // The PPD is needed only while lpadmin runs, so it can vanish with this directory on return.
    TempDir dir;
    const std::string name = "orvn-bench-" + std::to_string(dpi);
    const std::string ppd = dir.Str() + "/q.ppd";
    // The cupsFilter line names "-" as the filter, which tells CUPS that application/pdf goes to
    // the device as it is. The page is 612 by 792 points, 8.5 by 11 inches, and DefaultResolution
    // at the end is the one entry that changes with dpi.
    WriteFile(ppd, "*PPD-Adobe: \"4.3\"\n*FormatVersion: \"4.3\"\n*FileVersion: \"1.0\"\n"
                   "*LanguageVersion: English\n*LanguageEncoding: ISOLatin1\n*PCFileName: \"ORVNBNCH.PPD\"\n"
                   "*Manufacturer: \"Orvane Test Works\"\n*Product: \"(Orvane Bench)\"\n"
                   "*ModelName: \"Orvane Bench\"\n*ShortNickName: \"Orvane Bench\"\n*NickName: \"Orvane Bench\"\n"
                   "*PSVersion: \"(3010.000) 0\"\n*LanguageLevel: \"3\"\n*ColorDevice: True\n"
                   "*DefaultColorSpace: RGB\n*FileSystem: False\n*Throughput: \"1\"\n"
                   "*cupsFilter: \"application/pdf 0 -\"\n"
                   "*OpenUI *PageSize/Media Size: PickOne\n*DefaultPageSize: Letter\n"
                   "*PageSize Letter/US Letter: \"<</PageSize[612 792]>>setpagedevice\"\n*CloseUI: *PageSize\n"
                   "*OpenUI *PageRegion: PickOne\n*DefaultPageRegion: Letter\n"
                   "*PageRegion Letter/US Letter: \"<</PageSize[612 792]>>setpagedevice\"\n*CloseUI: *PageRegion\n"
                   "*DefaultImageableArea: Letter\n*ImageableArea Letter/US Letter: \"18 36 594 756\"\n"
                   "*DefaultPaperDimension: Letter\n*PaperDimension Letter/US Letter: \"612 792\"\n"
                   "*DefaultResolution: " +
                       std::to_string(dpi) + "dpi\n*DefaultFont: Courier\n");
    // After -p, the -E option enables the queue and lets it accept jobs. The device is /dev/null,
    // so no time goes into real output.
    const TToolRun run =
        RunCaptured({"/usr/sbin/lpadmin", "-p", name, "-E", "-v", "file:///dev/null", "-P", ppd});
    // An empty name reports the failure to main.
    return run.Code == 0 ? name : std::string();
}

// A PDF of text-like pages: rows of small dark boxes, different on each page.
std::string BenchPdf(int pages)
{
    std::vector<TPdfFixturePage> list;
    for (int p = 0; p < pages; ++p) {
        TPdfFixturePage page;
        for (int row = 0; row < 45; ++row)
            for (int word = 0; word < 9; ++word) {
                // Rows shift by 0 to 8 points depending on row and page, and words start 52 points
                // apart. For page index 4, row 3, word 2 this gives 72 + 104 + 2 * 2 = 180, and
                // the top is 72 + 42 = 114.
                const double left = 72 + word * 52 + ((row + p) % 5) * 2;
                const double top = 72 + row * 14;
                // Boxes are 28 to 40 points wide, so neighbours in a row never touch. In the
                // example above the width is 40 - 18 % 13 = 35, so the box ends at 215. The last
                // row ends at 696, well inside the 792-point page.
                page.Boxes.push_back({left, top, left + 40 - ((word * 7 + p) % 13), top + 8});
            }
        list.push_back(std::move(page));
    }
    return MakePdf(list);
}

int JobState(int jobId)
{
    // Answers 0 when the state can't be had. IPP job states start at 3, so a caller waiting for
    // one simply asks again.
    const std::string state = JobAttribute(jobId, "job-state");
    return state.empty() ? 0 : std::atoi(state.c_str());
}

// lp of path, then until the job is completed.
std::optional<double> TimeLp(const std::string& queue, const std::string& path)
{
    // Started before lp itself, so handing the file over counts as well as the processing in the
    // queue.
    const auto start = Clock::now();
    const TToolRun run = RunCaptured({"/usr/bin/lp", "-d", queue, path});
    const std::string marker = "request id is " + queue + "-";
    const size_t at = run.Out.find(marker);
    if (run.Code != 0 || at == std::string::npos)
        return std::nullopt;
    // From "request id is orvn-bench-300-17 (1 file(s))" the marker leaves "17 (1 file(s))", and
    // atoi stops at the space.
    const int jobId = std::atoi(run.Out.c_str() + at + marker.size());
    // Only the completed state ends the wait. A job that ends in another state is given up after
    // five minutes.
    while (JobState(jobId) != IPP_JSTATE_COMPLETED) {
        if (Clock::now() - start > std::chrono::minutes(5))
            return std::nullopt;
        // The polling step adds up to about 20 ms to the result, which weighs most on the shortest
        // jobs.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return Seconds(Clock::now() - start);
}

// PeakKb stays -1 when the peak couldn't be reset or read.
struct TAgentRun {
    double Done = 0; // frame sent -> "ClientPrintJob done"
    long PeakKb = -1;
};

std::optional<TAgentRun> TimeAgent(WSClient& ws, pid_t agent, const std::string& queue, const std::string& pdf,
                                   const std::string& id)
{
    const std::string zip = MakeZip({{"metadata.json", R"([{"file_name":"doc.pdf","copies":1,"file_type":5}])"},
                                     {"doc.pdf", pdf}});
    // The frame is the letters cpj and a byte 2, the job payload, two zero bytes and the id. The
    // zero bytes need the counting constructor, as a plain literal would end at the first of them.
    const std::string frame = std::string("cpj\x02", 4) + JobPayload("", zip, R"({"type":1,"name":")" + queue +
                                                                                  R"("})") +
                              std::string(2, '\0') + id;
    TAgentRun run;
    // Done before the clock starts. Without the reset, VmHWM would still show the peak of an
    // earlier, larger job.
    const bool reset = ResetPeak(agent);
    const auto start = Clock::now();
    ws.SendBinary(frame);
    for (;;) {
        auto message = ws.Read(std::chrono::minutes(10));
        if (!message)
            return std::nullopt;
        const json envelope = json::parse(message->Data);
        if (envelope.value("type", "") == "error") {
            std::fprintf(stderr, "  the agent answered an error: %s\n", message->Data.c_str());
            return std::nullopt;
        }
        // The envelope with "last" closes the job, so reading up to it leaves none of this job's
        // replies for the next run. Done was noted when its own message came by.
        if (envelope.contains("last"))
            break;
        if (envelope["data"].is_object() && envelope["data"].value("result", "") == "ClientPrintJob done")
            run.Done = Seconds(Clock::now() - start);
    }
    run.PeakKb = reset ? StatusKb(agent, "VmHWM") : -1;
    return run;
}

// Opening path and rendering every page at dpi, as the PDF printer does: seconds.
double RenderAll(const std::function<std::unique_ptr<orvn::TPdfRenderer>()>& open, int dpi)
{
    const auto start = Clock::now();
    auto doc = open();
    for (int32_t i = 0; i < doc->PageCount(); ++i) {
        const orvn::TPdfPageSize size = doc->PageSize(i);
        const orvn::TPixelSize pixels = orvn::PdfBitmapSize(size.Width, size.Height, dpi, 0);
        const orvn::TBitmap bitmap = doc->RenderPage(i, pixels.Width, pixels.Height, 0, {}, std::nullopt);
        // Read as the canvas reads it: every memory page of the rows.
        volatile uint8_t sum = 0;
        const size_t bytes = static_cast<size_t>(bitmap.BytesPerLine()) * static_cast<size_t>(bitmap.Height());
        for (size_t at = 0; at < bytes; at += 4096)
            sum = static_cast<uint8_t>(sum + bitmap.ScanLine(0)[at]);
    }
    return Seconds(Clock::now() - start);
}

// The decoding alone, in this process (as before the worker) and through the
// decoder worker, in turns; the best of three each.
void CompareDecoding(const std::string& path, int pages, int dpi)
{
    orvn::SetDecoderWorkerProgram(ORVN_BINARY);
    double local = 1e9;
    double worker = 1e9;
    for (int round = 0; round < 3; ++round) {
        local = std::min(local, RenderAll([&] { return orvn::OpenQtPdfDocument(path, ""); }, dpi));
        worker = std::min(worker, RenderAll([&] { return orvn::OpenPdfDocumentInWorker(path, ""); }, dpi));
    }
    std::printf("  %d pages rendered at %d dpi: in process %.1f ms/page, through the decoder worker %.1f ms/page "
                "(%+.1f %%)\n",
                pages, dpi, local * 1000 / pages, worker * 1000 / pages, (worker / local - 1) * 100);
}

} // namespace

int main()
{
    if (!std::getenv("CUPS_SERVER")) {
        std::fprintf(stderr, "documents_bench needs the private cupsd of the test services (CUPS_SERVER)\n");
        return 1;
    }
    AgentProcess agent;
    const uint16_t port = FreePort();
    agent.WriteConfig({{"Port", std::to_string(port)}});
    agent.WriteAllowList("localhost:8000\n");
    agent.Start();
    WSClient ws;
    if (!agent.WaitListening(port) || ws.Connect("127.0.0.1", port, "/", "http://localhost:8000") != 101 ||
        !ws.Read()) {
        std::fprintf(stderr, "the agent did not start: %s\n", agent.Stderr().c_str());
        return 1;
    }
    const long idleKb = StatusKb(agent.Pid(), "VmRSS");
    std::printf("PDF files drawn by the agent (file_type 5) beside lp of the same file\n");
    std::printf("  agent resident at rest: %ld kB\n", idleKb);

    TempDir files;
    std::printf("PDF pages rendered (the step the decoder worker took over), in this process and through it\n");
    for (int pages : {10, 50}) {
        const std::string path = files.Str() + "/render" + std::to_string(pages) + ".pdf";
        WriteFile(path, BenchPdf(pages));
        CompareDecoding(path, pages, 300);
    }
    bool ok = true;
    for (int dpi : {300, 600}) {
        const std::string queue = MakeQueue(dpi);
        if (queue.empty()) {
            std::fprintf(stderr, "lpadmin could not make the %d dpi queue\n", dpi);
            return 1;
        }
        for (int pages : {10, 50, 100}) {
            const std::string pdf = BenchPdf(pages);
            const std::string path = files.Str() + "/doc" + std::to_string(pages) + ".pdf";
            WriteFile(path, pdf);
            const auto run = TimeAgent(ws, agent.Pid(), queue, pdf, "bench" + std::to_string(dpi * 100 + pages));
            const auto lp = TimeLp(queue, path);
            if (!run || !lp) {
                ok = false;
                std::printf("  %d dpi, %d pages: failed\n", dpi, pages);
                continue;
            }
            std::printf("  %d dpi, %2d pages: agent %7.3f s (%.3f s/page), peak resident %ld kB (%.1f MiB above "
                        "rest); lp %6.3f s (%.3f s/page)\n",
                        dpi, pages, run->Done, run->Done / pages, run->PeakKb, (run->PeakKb - idleKb) / 1024.0, *lp,
                        *lp / pages);
        }
        RunCaptured({"/usr/sbin/lpadmin", "-x", queue});
    }
    return ok ? 0 : 1;
}
