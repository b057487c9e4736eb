// "printers_complete_list" against a private cupsd with 1, 10 and 50 queues:
// time per request as the queue count grows, beside the CUPS tools asked for
// the same facts (lpstat -l -p, then lpoptions -l for every queue).
// Printed, not judged. Needs root or a user that may run cupsd and lpadmin.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/MainThread.h"
#include "printing/InfoPrintersHandler.h"
#include "server/SubscriberManager.h"
#include "tests/support/FakeConnection.h"

// The benchmarks work on a scheduler that main starts through the project's shell script and stops
// after the last one has run. StartCups puts its address into this process's environment, from
// where the spawned CUPS tools take it. Run starts every child process, the script as well as
// lpadmin, lpstat and lpoptions. The queue counter is shared by all benchmarks: EnsureQueues only
// adds, so they have to run in rising order of queue count.
extern char** environ;

namespace {

// Runs argv, waits, answers its exit status; its output goes to out when given.
int Run(const std::vector<std::string>& args, std::string* out = nullptr)
{
    std::vector<char*> argv;
    for (const std::string& arg : args) {
        // argv borrows the strings in args, which outlive the spawn. The cast only satisfies the
        // signature, as posix_spawn doesn't modify them.
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    int pipefd[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (out) {
        if (pipe(pipefd) != 0) {
            return -1;
        }
        // The child's standard output becomes the write end first, and then both original
        // descriptors are closed in the child.
        posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
        posix_spawn_file_actions_addclose(&actions, pipefd[0]);
        posix_spawn_file_actions_addclose(&actions, pipefd[1]);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (out) {
        // The parent must drop its own write end, or the read below would never see the end of the
        // output.
        close(pipefd[1]);
        char buffer[4096];
        ssize_t n;
        // The output is drained before waitpid, since a child with more to say than the pipe holds
        // would otherwise block and never exit.
        while ((n = read(pipefd[0], buffer, sizeof(buffer))) > 0) {
            out->append(buffer, static_cast<size_t>(n));
        }
        close(pipefd[0]);
    }
    if (rc != 0) {
        return -1;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal has no exit status and is reported as -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Set by StartCups. While it is empty, StopCups has nothing to stop or delete.
std::string g_servicesDir;
// Queues created so far, kept between benchmark functions and their repeated calls.
int g_queues = 0;

std::string Top()
{
    return ORVN_SOURCE_DIR;
}

bool StartCups()
{
    // The output of start_cups is sent to stderr, which Run discards, so stdout holds just the
    // final line with directory and server address.
    std::string script = "set -e; export ORVN_TOP='" + Top() +
                         "'; export ORVN_SERVICES_DIR=$(mktemp -d /tmp/orvn-bench.XXXXXX); export ORVN_CUPS_BARE=1; "
                         ". \"$ORVN_TOP/scripts/services.d/cups.sh\"; start_cups >&2; "
                         "echo \"$ORVN_SERVICES_DIR $CUPS_SERVER\"";
    std::string out;
    if (Run({"/bin/bash", "-c", script}, &out) != 0) {
        return false;
    }
    // For "/tmp/orvn-bench.a1b2c3 localhost:8631\n" the part before the space is the directory and
    // the rest the address. The newline from echo has to go, or it would become part of
    // CUPS_SERVER.
    size_t space = out.find(' ');
    if (space == std::string::npos) {
        return false;
    }
    g_servicesDir = out.substr(0, space);
    std::string server = out.substr(space + 1);
    while (!server.empty() && (server.back() == '\n' || server.back() == '\r')) {
        server.pop_back();
    }
    setenv("CUPS_SERVER", server.c_str(), 1);
    // These two can name a default printer from the user's own session, which the private
    // scheduler wouldn't know.
    unsetenv("PRINTER");
    unsetenv("LPDEST");
    return true;
}

void StopCups()
{
    if (g_servicesDir.empty()) {
        return;
    }
    // This is a new shell that shares nothing with the one in StartCups, so the variables are
    // exported and the script is sourced again.
    std::string script = "export ORVN_TOP='" + Top() + "'; export ORVN_SERVICES_DIR='" + g_servicesDir +
                         "'; . \"$ORVN_TOP/scripts/services.d/cups.sh\"; stop_cups; rm -rf \"$ORVN_SERVICES_DIR\"";
    Run({"/bin/bash", "-c", script});
}

std::string QueueName(int i)
{
    return "orvn-bench-" + std::to_string(i);
}

// Adds queues (each with the project's fixture PPD) until count exist.
void EnsureQueues(int count)
{
    // Queues are numbered from 1: going from 1 to 10 adds orvn-bench-2 to orvn-bench-10.
    for (; g_queues < count; ++g_queues) {
        Run({"/usr/sbin/lpadmin", "-p", QueueName(g_queues + 1), "-E", "-v", "file:///dev/null", "-P",
             Top() + "/tests/printing/fixtures/orvn-fixture.ppd"});
    }
}

void BM_PrintersCompleteList(benchmark::State& state)
{
    EnsureQueues(static_cast<int>(state.range(0)));
    orvn::QueueMainThread main;
    orvn::SetMainThread(&main);
    auto connection = std::make_shared<orvn::test::FakeConnection>();
    auto manager = orvn::TSubscriberManager::Create(nullptr, connection, nullptr);
    const std::string request = R"({"id":"1","type":"printers_complete_list","data":"{}"})";
    size_t bytes = 0;
    for (auto _ : state) {
        connection->ClearFrames();
        connection->ReceiveText(request);
        std::vector<std::string> texts = connection->Texts();
        if (texts.empty() || texts[0].find("\"error\"") != std::string::npos) {
            state.SkipWithError("the request failed");
            break;
        }
        bytes = texts[0].size();
    }
    state.counters["queues"] = static_cast<double>(state.range(0));
    state.counters["reply_bytes"] = static_cast<double>(bytes);
    state.counters["per_queue"] =
        benchmark::Counter(static_cast<double>(state.range(0)), benchmark::Counter::kIsIterationInvariantRate |
                                                                    benchmark::Counter::kInvert);
    manager.reset();
    connection.reset();
    orvn::SetMainThread(nullptr);
}

void BM_LpstatAndLpoptions(benchmark::State& state)
{
    const int count = static_cast<int>(state.range(0));
    EnsureQueues(count);
    for (auto _ : state) {
        std::string listing;
        Run({"/usr/bin/lpstat", "-l", "-p"}, &listing);
        // lpoptions answers for one queue at a time, so an iteration starts count + 1 processes.
        for (int i = 1; i <= count; ++i) {
            std::string options;
            Run({"/usr/bin/lpoptions", "-p", QueueName(i), "-l"}, &options);
        }
        benchmark::DoNotOptimize(listing);
    }
    state.counters["queues"] = static_cast<double>(count);
    state.counters["per_queue"] = benchmark::Counter(
        static_cast<double>(count), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Queue counts only grow, so each count runs both figures before the next.
BENCHMARK(BM_PrintersCompleteList)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
// Real time is needed because the work happens in child processes and in cupsd, which this
// process's CPU time leaves out.
BENCHMARK(BM_LpstatAndLpoptions)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PrintersCompleteList)->Arg(10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LpstatAndLpoptions)->Arg(10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PrintersCompleteList)->Arg(50)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LpstatAndLpoptions)->Arg(50)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    // The handler must be registered before a benchmark sends its request type.
    orvn::RegisterInfoPrintersHandler();
    if (!StartCups()) {
        std::fprintf(stderr, "printers_bench: could not start a private cupsd\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    StopCups();
    return 0;
}
