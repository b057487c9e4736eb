// A scan of an A4 page at 300 dpi in colour from the SANE test backend through
// the real agent (from the request to the image frame and the last envelope
// at the page), beside `scanimage` of the same page in the same format, in the
// same run. Printed, not judged.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/BenchSupport.h"
#include "tests/support/AgentProcess.h"
#include "tests/support/TestEnv.h"
#include "tests/support/WSClient.h"

// Each of three image formats is timed in both ways, three runs each, and printed as a median time
// with the size of the last good image. The agent serves all its jobs over one WebSocket
// connection, while each scanimage run is a fresh process whose start counts in its time. Both
// read the SANE configuration written at the start, which has to exist before either is launched:
// the agent gets its folder through SetEnv, scanimage through the inherited environment. A failed
// run adds no time, but is counted and makes the exit status 1.
extern char** environ;

using namespace orvn::test;
using Clock = std::chrono::steady_clock;
using json = nlohmann::ordered_json;

using namespace orvn::bench;

namespace {

constexpr int kRuns = 3;
const char* const kScanner = "Noname frontend-tester";

// Takes a copy because it sorts. With an even count it gives the upper of the two middle values,
// and with no successful run 0, so a format that failed throughout prints 0.000.
double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// The test backend with an A4 page (210 x 297 mm) of its colour pattern.
void WriteSaneConfig(const TempDir& dir)
{
    // SANE loads just the backends named in dll.conf, so real scanners on the machine are not
    // probed.
    WriteFile(dir.Path() / "dll.conf", "test\n");
    // scanimage gets no page size, so the area comes from br_x and br_y: 210 / 25.4 * 300 is about
    // 2480 pixels and 297 / 25.4 * 300 about 3508. The mode and resolution here are defaults that
    // its options override.
    WriteFile(dir.Path() / "test.conf",
              "number_of_devices 1\nmode Gray\ndepth 8\ntest-picture \"Color pattern\"\nresolution 50.0\n"
              "geometry_min 0.0\ngeometry_max 300.0\ngeometry_quant 1.0\ntl_x 0.0\ntl_y 0.0\nbr_x 210.0\n"
              "br_y 297.0\nread-delay false\n");
}

// scanimage of the same page into a file; seconds and the file's size.
std::optional<std::pair<double, size_t>> ScanImage(const std::string& format, const std::string& out)
{
    std::vector<std::string> args = {"/usr/bin/scanimage", "-d", "test:0", "--mode", "Color", "--resolution", "300",
                                     "--format=" + format, "-o", out};
    std::vector<char*> argv;
    // The pointers lead into the strings of args, which must neither change nor go away before the
    // spawn.
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const auto start = Clock::now();
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    // The order matters: pid is waited for only if the spawn succeeded, and status is read only
    // once waitpid has filled it. A child ended by a signal counts as failed too.
    if (rc != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    const double seconds = Seconds(Clock::now() - start);
    // The file is read after the time was taken, so this does not count in it.
    return std::make_pair(seconds, ReadFile(out).size());
}

// One scan job through the agent; seconds and the image's size.
std::optional<std::pair<double, size_t>> AgentScan(WSClient& ws, const std::string& id, int format, int quality)
{
    const json data = {{"scanner_name", kScanner},
                       {"resolution", 300},
                       {"output_image_format", format},
                       {"jpg_compression_quality", quality}};
    const auto start = Clock::now();
    // The data member is a string that itself holds JSON, hence the two dumps.
    ws.SendText(json{{"id", id}, {"type", "scan_job"}, {"data", data.dump()}}.dump());
    size_t image = 0;
    for (;;) {
        // The two minutes apply to each message, not to the whole job.
        auto m = ws.Read(std::chrono::minutes(2));
        if (!m)
            return std::nullopt;
        if (!m->Text) {
            // The frame carries the request id beside the image. For "bench0" 6 bytes come off, so
            // a frame of 1000006 bytes counts as 1000000.
            image = m->Data.size() - id.size();
            continue;
        }
        const json t = json::parse(m->Data);
        if (t.value("type", "") == "error") {
            std::fprintf(stderr, "agent: %s\n", t.dump().c_str());
            return std::nullopt;
        }
        if (t.contains("last"))
            break;
    }
    // A job that ended without an image frame is a failure, not a fast run.
    if (image == 0)
        return std::nullopt;
    return std::make_pair(Seconds(Clock::now() - start), image);
}

} // namespace

int main()
{
    TempDir sane;
    WriteSaneConfig(sane);
    ::setenv("SANE_CONFIG_DIR", sane.Str().c_str(), 1);
    TempDir files;

    AgentProcess agent;
    const uint16_t port = FreePort();
    agent.WriteConfig({{"Port", std::to_string(port)}});
    agent.WriteAllowList("localhost:8000\n");
    agent.SetEnv("SANE_CONFIG_DIR", sane.Str());
    agent.Start();
    if (!agent.WaitListening(port)) {
        std::fprintf(stderr, "the agent did not start: %s\n", agent.Stderr().c_str());
        return 1;
    }
    WSClient ws;
    // The read takes the greeting off the connection, so that AgentScan sees only answers to its
    // own job.
    if (ws.Connect("127.0.0.1", port, "/", "http://localhost:8000") != 101 || !ws.Read()) {
        std::fprintf(stderr, "no WebSocket connection to the agent\n");
        return 1;
    }

    std::printf("A4 page at 300 dpi in colour (2480 x 3508 pixels) from the SANE test backend, median of %d\n",
                kRuns);
    std::printf("%-28s %12s %12s\n", "", "seconds", "bytes");
    struct Case {
        const char* name;
        int format;
        int quality;
        const char* tool;
    } cases[] = {{"JPEG (quality 75)", 0, 75, "jpeg"}, {"PNG", 1, 100, "png"}, {"TIFF", 2, 100, "tiff"}};
    int failures = 0;
    int n = 0;
    for (const Case& c : cases) {
        std::vector<double> agentTimes, toolTimes;
        size_t agentBytes = 0, toolBytes = 0;
        // Agent and scanimage take turns, so a change in the load of the machine touches both.
        for (int run = 0; run < kRuns; ++run) {
            if (auto r = AgentScan(ws, "bench" + std::to_string(n++), c.format, c.quality)) {
                agentTimes.push_back(r->first);
                agentBytes = r->second;
            } else {
                ++failures;
            }
            if (auto r = ScanImage(c.tool, files.Str() + "/page." + c.tool)) {
                toolTimes.push_back(r->first);
                toolBytes = r->second;
            } else {
                ++failures;
            }
        }
        std::printf("%-28s %12.3f %12zu\n", (std::string("agent ") + c.name).c_str(), Median(agentTimes), agentBytes);
        std::printf("%-28s %12.3f %12zu\n", (std::string("scanimage ") + c.tool).c_str(), Median(toolTimes),
                    toolBytes);
    }
    if (failures)
        std::fprintf(stderr, "%d runs failed\n", failures);
    return failures ? 1 : 0;
}
