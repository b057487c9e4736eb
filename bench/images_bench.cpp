// Multi-page TIFF printing through the real agent to a raw queue of the
// private cupsd: A4 grey pages at 300 and 600 dpi, 5 and 20 pages, from the
// first byte of the frame to "done", beside `lp` of the same file to the same
// queue in the same run; and the agent's peak resident memory per file (it
// must not grow with the page count); first the first page of a one-page
// file decoded in this process beside the decoder worker. Printed, not judged.
//
// Run under the test services (CUPS_SERVER pointing at the private cupsd,
// with its "orvn-raw" queue), e.g. through scripts/test-services.sh.
#include <spawn.h>
#include <sys/wait.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <zip.h>

#include "bench/BenchSupport.h"
#include "printing/jobs/DecoderWorker.h"
#include "tests/support/AgentProcess.h"
#include "tests/support/ImageFixtures.h"
#include "tests/support/TestEnv.h"
#include "tests/support/WSClient.h"

extern char** environ;

using namespace orvn::test;
using Clock = std::chrono::steady_clock;
using json = nlohmann::ordered_json;

using namespace orvn::bench;

namespace {

const char* const kQueue = "orvn-raw";

void Put16(std::string& out, uint32_t v)
{
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>((v >> 8) & 0xFF);
}
void Put32(std::string& out, uint32_t v)
{
    Put16(out, v & 0xFFFF);
    Put16(out, v >> 16);
}

// A grey TIFF of pages A4 pages at dpi, each one deflated strip of a
// gradient with a page-numbered band, as a scanner might deliver it.
std::string MakeTiff(int pages, int dpi)
{
    const uint32_t w = static_cast<uint32_t>(8.27 * dpi);
    const uint32_t h = static_cast<uint32_t>(11.69 * dpi);
    std::string out("II*\0", 4);
    Put32(out, 0); // first IFD, patched below
    size_t link = 4;
    for (int p = 0; p < pages; ++p) {
        std::string raw(static_cast<size_t>(w) * h, '\0');
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x)
                raw[static_cast<size_t>(y) * w + x] =
                    static_cast<char>((y / 64 % 20 == static_cast<uint32_t>(p)) ? 0 : (x * 255 / w));
        uLongf size = compressBound(static_cast<uLong>(raw.size()));
        std::string packed(size, '\0');
        compress2(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
                  static_cast<uLong>(raw.size()), 6);
        packed.resize(size);
        const auto data = static_cast<uint32_t>(out.size());
        out += packed;
        if (out.size() % 2)
            out += '\0';
        const auto resolution = static_cast<uint32_t>(out.size());
        Put32(out, static_cast<uint32_t>(dpi));
        Put32(out, 1);
        const auto ifd = static_cast<uint32_t>(out.size());
        for (int k = 0; k < 4; ++k)
            out[link + k] = static_cast<char>((ifd >> (8 * k)) & 0xFF);
        struct TEntry {
            uint16_t Tag, Type;
            uint32_t Value;
        } entries[] = {{256, 4, w},          {257, 4, h},          {258, 3, 8},           {259, 3, 8},
                       {262, 3, 1},          {273, 4, data},       {277, 3, 1},           {278, 4, h},
                       {279, 4, static_cast<uint32_t>(packed.size())}, {282, 5, resolution}, {283, 5, resolution},
                       {296, 3, 2}};
        Put16(out, sizeof entries / sizeof entries[0]);
        for (const TEntry& e : entries) {
            Put16(out, e.Tag);
            Put16(out, e.Type);
            Put32(out, 1);
            if (e.Type == 3) {
                Put16(out, e.Value);
                Put16(out, 0);
            } else {
                Put32(out, e.Value);
            }
        }
        link = out.size();
        Put32(out, 0);
    }
    return out;
}

std::string MakeZip(const std::vector<std::pair<std::string, std::string>>& entries)
{
    TempDir dir;
    const std::string path = dir.Str() + "/group.zip";
    int err = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    for (const auto& [name, content] : entries) {
        const zip_int64_t index =
            zip_file_add(za, name.c_str(), zip_source_buffer(za, content.data(), content.size(), 0), ZIP_FL_ENC_UTF_8);
        // The pages are deflated already.
        zip_set_file_compression(za, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
    }
    zip_close(za);
    return ReadFile(path);
}

std::string Frame(const std::string& data, const std::string& id)
{
    const auto n = static_cast<uint32_t>(data.size());
    std::string frame("cpj\x02", 4);
    Put32(frame, n);
    return frame + data + R"({"type":1,"name":")" + kQueue + R"("})" + std::string(2, '\0') + id;
}

// The agent's seconds from the frame to "done" and its peak resident size
// in that time (one request at a time); nothing when it answers an error.
std::optional<std::pair<double, long>> TimeAgent(WSClient& ws, pid_t agent, const std::string& frame)
{
    ResetPeak(agent);
    const auto start = Clock::now();
    ws.SendBinary(frame);
    double done = 0;
    for (;;) {
        auto message = ws.Read(std::chrono::minutes(10));
        if (!message)
            return std::nullopt;
        const json envelope = json::parse(message->Data);
        if (envelope.value("type", "") == "error") {
            std::fprintf(stderr, "  the agent answered an error: %s\n", message->Data.c_str());
            return std::nullopt;
        }
        if (envelope.contains("last"))
            break;
        if (envelope["data"].value("result", "") == "ClientPrintJob done")
            done = Seconds(Clock::now() - start);
    }
    return std::make_pair(done, StatusKb(agent, "VmHWM"));
}

// `lp` of path to the queue: seconds until lp has handed the file over.
std::optional<double> TimeLp(const std::string& path)
{
    std::vector<std::string> args = {"/usr/bin/lp", "-s", "-d", kQueue, path};
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const auto start = Clock::now();
    pid_t pid = 0;
    int status = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0 || ::waitpid(pid, &status, 0) != pid ||
        !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    return Seconds(Clock::now() - start);
}

} // namespace

namespace {

// The first page of a file, open to finished pixels, as the printers ask: seconds.
double FirstPage(const std::function<std::unique_ptr<orvn::TImageDocument>()>& open)
{
    const auto start = Clock::now();
    auto doc = open();
    (void)doc->PageInfo(0);
    (void)doc->RenderPage(0, 0, false);
    return Seconds(Clock::now() - start);
}

// In this process (as before the decoder worker) and through the worker, in
// turns; the best of five each.
void CompareFirstPage(const std::string& label, const std::string& path, orvn::TImageKind kind)
{
    orvn::SetDecoderWorkerProgram(ORVN_BINARY);
    double local = 1e9;
    double worker = 1e9;
    for (int round = 0; round < 5; ++round) {
        local = std::min(local, FirstPage([&] {
                             return orvn::OpenImageDocumentFromBytes(ReadFile(path), path, kind);
                         }));
        worker = std::min(worker, FirstPage([&] { return orvn::OpenImageDocumentInWorker(path, path, kind); }));
    }
    std::printf("  %-28s in process %7.1f ms, through the decoder worker %7.1f ms (%+.1f ms)\n", label.c_str(),
                local * 1000, worker * 1000, (worker - local) * 1000);
}

// Every page of a TIFF of many 1 x 1 pages through the worker, in order as
// the TIFF printer asks: its directories are read once, not from the first
// one for every page.
void ManyPages(const std::string& path, int pages)
{
    orvn::SetDecoderWorkerProgram(ORVN_BINARY);
    const auto start = Clock::now();
    auto doc = orvn::OpenImageDocumentInWorker(path, path, orvn::TImageKind::Tiff);
    for (int32_t i = 0; i < doc->PageCount(); ++i) {
        (void)doc->PageInfo(i);
        (void)doc->RenderPage(i, 0, false);
    }
    std::printf("  %d pages of 1 x 1 pixels, each decoded through the decoder worker: %.2f s\n", pages,
                Seconds(Clock::now() - start));
}

} // namespace

int main()
{
    if (!std::getenv("CUPS_SERVER")) {
        std::fprintf(stderr, "images_bench needs the private cupsd of the test services (CUPS_SERVER)\n");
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
    std::printf("Multi-page grey A4 TIFF to the raw queue %s through the agent (drawn into a PDF), beside lp of "
                "the same file\n",
                kQueue);
    std::printf("  agent resident at rest: %ld kB\n", StatusKb(agent.Pid(), "VmRSS"));
    std::printf("  %-16s %12s %12s %14s %14s\n", "file", "agent s/page", "lp s/page", "agent peak MiB",
                "one page MiB");
    TempDir files;
    std::printf("The first page of a one-page file, decoded to finished pixels\n");
    for (int dpi : {300, 600}) {
        const std::string path = files.Str() + "/one" + std::to_string(dpi) + ".tif";
        WriteFile(path, MakeTiff(1, dpi));
        CompareFirstPage("A4 grey TIFF at " + std::to_string(dpi) + " dpi", path, orvn::TImageKind::Image);
    }
    {
        const std::string path = files.Str() + "/many.tif";
        WriteFile(path, TiffOfPages(std::vector<std::pair<uint32_t, uint32_t>>(2000, {1, 1})));
        ManyPages(path, 2000);
    }
    int n = 0;
    for (int dpi : {300, 600}) {
        for (int pages : {5, 20}) {
            const std::string tif = MakeTiff(pages, dpi);
            const std::string path = files.Str() + "/scan.tif";
            WriteFile(path, tif);
            const std::string metadata = R"([{"file_name":"scan.tif","copies":1,"file_type":8}])";
            const std::string frame = Frame(MakeZip({{"metadata.json", metadata}, {"scan.tif", tif}}),
                                            "tif" + std::to_string(dpi) + "p" + std::to_string(++n));
            const auto run = TimeAgent(ws, agent.Pid(), frame);
            const auto lp = TimeLp(path);
            const double pagePixels = (8.27 * dpi) * (11.69 * dpi);
            char name[32];
            std::snprintf(name, sizeof name, "%d pages %d dpi", pages, dpi);
            std::printf("  %-16s %12.3f %12.4f %14.1f %14.1f\n", name, run ? run->first / pages : -1.0,
                        lp ? *lp / pages : -1.0, run ? run->second / 1024.0 : -1.0, pagePixels / (1 << 20));
        }
    }
    std::printf("  (one page MiB: an 8-bit grey bitmap of one page; lp only hands the file to CUPS)\n");
    return 0;
}
