// Print jobs through the real agent to a raw queue of the private cupsd: a
// 20 MiB and a 100 MiB raw job and a 50-page PDF (in a print file group), from
// the first byte of the frame to the job's "done" at the page, beside `lp` of
// the same file to the same queue to its completed state in the same run
// (medians of 5 runs each), with the aim each figure is held to; and the
// agent's peak resident memory while it receives the 100 MiB job.
//
// Run under the test services (CUPS_SERVER pointing at the private cupsd,
// with its "orvn-raw" queue), e.g. through scripts/test-services.sh.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <cups/cups.h>
#include <nlohmann/json.hpp>
#include <zip.h>

#include "bench/BenchSupport.h"
#include "tests/support/AgentProcess.h"
#include "tests/support/TestEnv.h"
#include "tests/support/WSClient.h"

// Main writes the test data to files and starts one agent with one WebSocket connection, which
// serves all three cases in turn. RunCase alternates TimeAgent, which sends a binary frame and
// timestamps the replies, with TimeLp, which runs lp and polls the scheduler for the job's state.
// Report reduces the successful runs to medians and compares the agent's "done" with a limit
// computed from lp's median. Each run reads its replies through to the closing envelope, since
// leftovers would be taken for replies to the next one.
extern char** environ;

using namespace orvn::test;
using Clock = std::chrono::steady_clock;
using json = nlohmann::ordered_json;

using namespace orvn::bench;

namespace {

// The queue must already exist in the scheduler, as it is not created here.
const char* const kQueue = "orvn-raw";
constexpr int kRuns = 5;

std::string Int32LE(uint32_t v)
{
    // Lowest byte first: 20 MiB is 20971520 or 0x01400000 and becomes the bytes 00 00 40 01.
    return std::string{static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF),
                       static_cast<char>((v >> 16) & 0xFF), static_cast<char>((v >> 24) & 0xFF)};
}

std::string RandomBytes(size_t size)
{
    std::string data(size, '\0');
    // A fixed starting value gives the same data on every run. It must not be zero, because this
    // shift and xor generator would then yield nothing but zeros.
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (size_t i = 0; i < size; i += 8) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        // Each step yields 8 bytes, lowest first. The second condition cuts the last group short
        // when size is not a multiple of 8.
        for (size_t k = 0; k < 8 && i + k < size; ++k)
            data[i + k] = static_cast<char>(x >> (8 * k));
    }
    return data;
}

// A plain PDF of pages A4 pages, each with a heading and a few hundred words.
std::string MakePdf(int pages)
{
    std::string out = "%PDF-1.4\n";
    std::vector<size_t> offsets;
    // Objects are numbered by the order of these calls, and the offset is noted before the text is
    // appended. The references below are computed in advance, so adding or moving a call means
    // changing those formulas too.
    auto object = [&](const std::string& body) {
        offsets.push_back(out.size());
        out += std::to_string(offsets.size()) + " 0 obj\n" + body + "\nendobj\n";
    };
    // Object 1 is the catalog, 2 the page tree, then come a page and its content in pairs, and the
    // font is last. With 50 pages the last pair is 101 and 102, and the font is 103.
    const int fontId = 3 + 2 * pages;
    object("<< /Type /Catalog /Pages 2 0 R >>");
    std::string kids;
    for (int p = 0; p < pages; ++p)
        kids += std::to_string(3 + 2 * p) + " 0 R ";
    object("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>");
    for (int p = 0; p < pages; ++p) {
        object("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents " + std::to_string(4 + 2 * p) +
               " 0 R /Resources << /Font << /F1 " + std::to_string(fontId) + " 0 R >> >> >>");
        std::string content = "BT /F1 24 Tf 72 770 Td (Page " + std::to_string(p + 1) + ") Tj ET\n";
        // Lines step down 13 points from 740, so the fiftieth sits at 740 - 637 = 103, still on
        // the page.
        for (int line = 0; line < 50; ++line)
            content += "BT /F1 10 Tf 72 " + std::to_string(740 - line * 13) +
                       " Td (The quick brown fox jumps over the lazy dog, line " + std::to_string(line + 1) +
                       ".) Tj ET\n";
        // Length counts the content with its final newline but not the endstream word after it.
        object("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream");
    }
    object("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    // Taken before the table is appended, because startxref must give the position where it
    // begins.
    const size_t xref = out.size();
    char line[32];
    // The count includes the free entry 0, so 103 objects give "0 104".
    out += "xref\n0 " + std::to_string(offsets.size() + 1) + "\n0000000000 65535 f \n";
    for (size_t offset : offsets) {
        // A cross-reference entry must be exactly 20 bytes, which is why there is a space before
        // the newline. Readers find an entry by multiplying its number.
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
        out += line;
    }
    out += "trailer\n<< /Size " + std::to_string(offsets.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
    return out;
}

std::string MakeZip(const std::vector<std::pair<std::string, std::string>>& entries)
{
    TempDir dir;
    const std::string path = dir.Str() + "/group.zip";
    int err = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    // The final 0 tells libzip that it doesn't own the buffer. It reads the contents only in
    // zip_close, so entries must stay alive and unchanged until then.
    for (const auto& [name, content] : entries)
        zip_file_add(za, name.c_str(), zip_source_buffer(za, content.data(), content.size(), 0), ZIP_FL_ENC_UTF_8);
    zip_close(za);
    // The archive is written to disk by zip_close, so it can be read back only after that, and
    // before dir removes it.
    return ReadFile(path);
}

// id: the request id, 8 characters (the frame's last 8 bytes).
std::string Frame(const std::string& data, const std::string& id)
{
    // The length covers data alone and lets the reader find where the printer's JSON begins, at
    // byte 8 + data.size(). Two zero bytes separate that JSON from the id.
    return std::string("cpj\x02", 4) + Int32LE(static_cast<uint32_t>(data.size())) + data +
           R"({"type":1,"name":")" + kQueue + R"("})" + std::string(2, '\0') + id;
}

int JobState(int jobId)
{
    // A new connection is made for every query. Its cost falls in lp's measured time only as part
    // of the polling.
    http_t* http = httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, HTTP_ENCRYPTION_IF_REQUESTED, 1,
                                30000, nullptr);
    if (!http)
        return 0;
    ipp_t* request = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, "ipp://localhost");
    ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", jobId);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr, "job-state");
    // cupsDoRequest frees the request, so only the response is deleted here. A failed query leaves
    // the state at 0, which the polling loop treats as not completed yet.
    ipp_t* response = cupsDoRequest(http, request, "/");
    int state = 0;
    if (ipp_attribute_t* a = response ? ippFindAttribute(response, "job-state", IPP_TAG_ENUM) : nullptr)
        state = ippGetInteger(a, 0);
    ippDelete(response);
    httpClose(http);
    return state;
}

// `lp` of path to the queue, then the job's state polled every 20 ms until it
// is completed; seconds from the start of lp, or nothing on failure.
std::optional<double> TimeLp(const std::string& path, bool raw)
{
    std::vector<std::string> args = {"/usr/bin/lp", "-d", kQueue};
    // The raw option makes CUPS pass the file on without filtering. The PDF case goes without it.
    if (raw) {
        args.push_back("-o");
        args.push_back("raw");
    }
    args.push_back(path);
    std::vector<char*> argv;
    // The pointers refer to the strings in args, so nothing may be added to args from here on.
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    int pipefd[2];
    if (::pipe(pipefd) != 0)
        return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipefd[0]);
    const auto start = Clock::now();
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipefd[1]);
    std::string out;
    char buffer[256];
    ssize_t n;
    // Reading ends when lp closes its output, and only then is its exit status collected.
    while ((n = ::read(pipefd[0], buffer, sizeof buffer)) > 0)
        out.append(buffer, static_cast<size_t>(n));
    ::close(pipefd[0]);
    int status = 0;
    // The order of the tests matters: without a successful spawn there is no child to wait for,
    // and status means something only after waitpid has returned that child.
    if (rc != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    // "request id is <queue>-<id> (1 file(s))"
    const std::string marker = std::string("request id is ") + kQueue + "-";
    const size_t at = out.find(marker);
    if (at == std::string::npos)
        return std::nullopt;
    // For "request id is orvn-raw-42 (1 file(s))" the text after the marker starts with 42, and
    // atoi stops at the space.
    const int jobId = std::atoi(out.c_str() + at + marker.size());
    // A job that ends in any state but completed keeps this loop going until the five minutes are
    // over.
    while (JobState(jobId) != IPP_JSTATE_COMPLETED) {
        if (Clock::now() - start > std::chrono::minutes(5))
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return Seconds(Clock::now() - start);
}

// A time of 0 also means that the message hasn't been seen, which TimeAgent uses to keep only the
// first status.
struct TAgentRun {
    double ParsingOK = 0;  // first frame byte to "Parsing OK. Starting printing"
    double FirstStatus = 0; // to the first status (the data is with the spooler)
    double Completed = 0;  // to the first status with state 9 (completed)
    double Done = 0;       // to "ClientPrintJob done"
    long PeakKb = -1;      // the agent's peak resident size during the run
};

std::optional<TAgentRun> TimeAgent(WSClient& ws, pid_t agent, const std::string& frame, const std::string& id)
{
    TAgentRun run;
    // Both this and building the frame lie outside the timed part. The kernel keeps the highest
    // value since the last reset, so without it an earlier run would show through.
    const bool reset = ResetPeak(agent);
    const auto start = Clock::now();
    ws.SendBinary(frame);
    for (;;) {
        auto message = ws.Read(std::chrono::minutes(5));
        if (!message) {
            std::fprintf(stderr, "  no answer from the agent\n");
            return std::nullopt;
        }
        const json envelope = json::parse(message->Data);
        // With ORVN_BENCH_TRACE set, each message is shown with its time, cut to 200 characters.
        // It comes before the id check, so messages of other requests appear as well.
        if (std::getenv("ORVN_BENCH_TRACE"))
            std::fprintf(stderr, "  %.3f %s\n", Seconds(Clock::now() - start), message->Data.substr(0, 200).c_str());
        if (envelope.value("id", "") != id)
            continue;
        // One timestamp per message, so a message that sets two figures gives both the same time.
        const double at = Seconds(Clock::now() - start);
        if (envelope.value("type", "") == "error") {
            std::fprintf(stderr, "  the agent answered an error: %s\n", message->Data.c_str());
            return std::nullopt;
        }
        if (envelope.contains("last"))
            break;
        const json& data = envelope["data"];
        if (data.value("result", "") == "Parsing OK. Starting printing")
            run.ParsingOK = at;
        else if (data.value("result", "") == "ClientPrintJob done")
            run.Done = at;
        else if (data.contains("state") && run.FirstStatus == 0)
            run.FirstStatus = at;
        // Kept apart from the chain above because the very first status may already be 9. A
        // message like that sets FirstStatus and Completed together.
        if (data.contains("state") && data["state"] == 9 && run.Completed == 0)
            run.Completed = at;
    }
    // Read after the closing envelope, so the peak covers receiving as well as printing.
    run.PeakKb = reset ? StatusKb(agent, "VmHWM") : -1;
    return run;
}

// Takes a copy, since sorting would disturb the caller's order. Five values give the third
// smallest, an even number the upper of the two middle ones, and an empty list 0.
double Median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The aim for "done" from lp's median: factor x lp + extra seconds.
struct TAim {
    // Text must be kept in step with the two numbers, because it is what Report prints as the
    // rule.
    double Factor;
    double Extra;
    const char* Text;
};

void Report(const char* name, const std::vector<TAgentRun>& agent, const std::vector<double>& lp, const TAim& aim)
{
    std::vector<double> parsing, first, completed, done;
    for (const TAgentRun& r : agent) {
        parsing.push_back(r.ParsingOK);
        first.push_back(r.FirstStatus);
        completed.push_back(r.Completed);
        done.push_back(r.Done);
    }
    std::printf("%s (median of %zu agent runs, %zu lp runs)\n", name, agent.size(), lp.size());
    std::printf("  agent: frame sent -> \"Parsing OK\"      %8.3f s\n", Median(parsing));
    std::printf("  agent: frame sent -> first status      %8.3f s   (the data is spooled)\n", Median(first));
    std::printf("  agent: frame sent -> completed status  %8.3f s\n", Median(completed));
    std::printf("  agent: frame sent -> \"done\"            %8.3f s\n", Median(done));
    std::printf("  lp:    start -> completed state        %8.3f s   (polled every 20 ms)\n", Median(lp));
    // With factor 1.1, extra 0.1 and an lp median of 0.5 s the limit is 0.65 s. An agent median of
    // 0.6 s then meets it and is shown as 1.20x lp.
    const double limit = aim.Factor * Median(lp) + aim.Extra;
    std::printf("  aim:   \"done\" <= %s = %.3f s: %s (%.2fx lp)\n\n", aim.Text, limit,
                Median(done) <= limit ? "met" : "NOT met", Median(lp) > 0 ? Median(done) / Median(lp) : 0.0);
}

// Holds successful runs only, so either list can be shorter than kRuns, and Report prints both
// sizes.
struct TCase {
    std::vector<TAgentRun> Agent;
    std::vector<double> Lp;
};

// Runs of the agent and of lp taking turns, so that both see the same machine.
TCase RunCase(WSClient& ws, pid_t agent, const std::string& frame, const std::string& id, const std::string& path,
              bool raw)
{
    TCase result;
    for (int i = 0; i < kRuns; ++i) {
        // A failed run is left out instead of being stored as zeros, which would pull the median
        // down.
        if (auto run = TimeAgent(ws, agent, frame, id))
            result.Agent.push_back(*run);
        if (auto t = TimeLp(path, raw))
            result.Lp.push_back(*t);
    }
    return result;
}

} // namespace

int main()
{
    if (!std::getenv("CUPS_SERVER")) {
        std::fprintf(stderr, "printjob_bench needs the private cupsd of the test services (CUPS_SERVER)\n");
        return 1;
    }
    TempDir files;
    const std::string smallPath = files.Str() + "/small.prn";
    const std::string rawPath = files.Str() + "/job.prn";
    const std::string pdfPath = files.Str() + "/report.pdf";
    const std::string raw = RandomBytes(100u << 20);
    // The small job is the first 20 MiB of the large one, so both have the same kind of content.
    const std::string small = raw.substr(0, 20u << 20);
    const std::string pdf = MakePdf(50);
    WriteFile(smallPath, small);
    WriteFile(rawPath, raw);
    WriteFile(pdfPath, pdf);

    AgentProcess agent;
    const uint16_t port = FreePort();
    agent.WriteConfig({{"Port", std::to_string(port)}});
    agent.WriteAllowList("localhost:8000\n");
    agent.Start();
    if (!agent.WaitListening(port)) {
        std::fprintf(stderr, "the agent did not start: %s\n", agent.Stderr().c_str());
        return 1;
    }
    WSClient ws;
    // 101 is the status of an accepted WebSocket upgrade. The first message is taken here so that
    // TimeAgent starts with an empty socket.
    if (ws.Connect("127.0.0.1", port, "/", "http://localhost:8000") != 101 || !ws.Read()) {
        std::fprintf(stderr, "no WebSocket connection to the agent\n");
        return 1;
    }
    // Read before any job, as the base for the "above rest" figure.
    const long idleKb = StatusKb(agent.Pid(), "VmRSS");

    std::printf("Print jobs to the raw queue %s of the private cupsd\n", kQueue);
    std::printf("  agent resident at rest: %ld kB\n\n", idleKb);

    // The id inside the frame and the one passed beside it must be the same, or TimeAgent would
    // skip every reply.
    const TCase smallRuns = RunCase(ws, agent.Pid(), Frame(small, "rawsmall"), "rawsmall", smallPath, true);
    Report("20 MiB raw job", smallRuns.Agent, smallRuns.Lp, {1.1, 0.1, "1.1 x lp + 0.1 s"});
    // Without a single successful small job the larger ones are not tried, and the agent's own
    // stderr is shown.
    if (smallRuns.Agent.empty()) {
        std::fprintf(stderr, "the agent printed nothing: %s\n", agent.Stderr().c_str());
        return 1;
    }

    const TCase rawRuns = RunCase(ws, agent.Pid(), Frame(raw, "rawbench"), "rawbench", rawPath, true);
    Report("100 MiB raw job", rawRuns.Agent, rawRuns.Lp, {1.1, 0.0, "1.1 x lp"});
    long peak = -1;
    // The highest of the runs is reported, not the median. It stays -1 if no run could measure it.
    for (const TAgentRun& r : rawRuns.Agent)
        peak = std::max(peak, r.PeakKb);
    std::printf("  agent peak resident (VmHWM) while receiving and printing it: %ld kB (%.1f MiB; %.1f MiB "
                "above rest)\n\n",
                peak, peak / 1024.0, (peak - idleKb) / 1024.0);

    // The 50-page PDF, as a print file group of one file, spooled as it is.
    const std::string metadata = R"([{"file_name":"report.pdf","copies":1}])";
    // The agent receives the zip, while lp prints the bare PDF from pdfPath.
    const std::string pdfFrame = Frame(MakeZip({{"metadata.json", metadata}, {"report.pdf", pdf}}), "pdfbench");
    const TCase pdfRuns = RunCase(ws, agent.Pid(), pdfFrame, "pdfbench", pdfPath, false);
    char name[64];
    std::snprintf(name, sizeof name, "50-page PDF (%zu kB) in a print file group", pdf.size() / 1024);
    Report(name, pdfRuns.Agent, pdfRuns.Lp, {1.0, 0.25, "lp + 0.25 s"});
    // Only a case without any successful agent run fails the program. A missed aim is printed and
    // doesn't change the exit code.
    return smallRuns.Agent.empty() || rawRuns.Agent.empty() || pdfRuns.Agent.empty() ? 1 : 0;
}
