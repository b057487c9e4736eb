/*
 * Boots a private Wine prefix on an X display of its own and runs the Windows agent in it for TLS
 * clients. WinePrefix does its work in the constructor, and Configure gives each process the same
 * prefix, overrides and display. WineAgent then stores the port, writes the allow list, starts the
 * agent, waits until it listens, reads its authority and opens each printer once. Port and allow
 * list have to be in place before the start, and the authority before a client connects. A step
 * that fails in WineAgent leaves its reason in failure_ and ends the setup, so tests check Failure
 * first.
 */
#include "tests/support/WineAgent_posix.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <unistd.h>

#include <nlohmann/json.hpp>

namespace orvn::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char* WinExe() { return std::getenv("ORVN_WIN_EXE"); }

fs::path WinTestBin()
{
    if (!WinExe())
        return {};
    // <build>/stage/bin/orvn.exe and <build>/testbin.
    return fs::path(WinExe()).parent_path().parent_path().parent_path() / "testbin";
}

// Both the prefix and the display server are built from dir_, which the class has to keep declared
// before them.
WinePrefix::WinePrefix() : prefix_(dir_.Path() / "prefix"), display_server_(dir_.Path())
{
    display_ = display_server_.Name();
    // Without a display no prefix is made; WineAgent recognises this by the empty Display().
    if (display_.empty())
        return;
    // Wine's desktop keeps the display it first saw: the display exists before wineboot.
    std::string err;
    EXPECT_EQ(RunTool("/usr/bin/wineboot", {"-i"}, 180s, &err), 0) << err;
    // Wine copies the cupsd's queues into its registry while the prefix is
    // made; under load that can lag, and a job sent meanwhile finds no printer.
    const std::vector<std::string> queues = {"orvn-laser", "orvn-raw"};
    // Without CUPS_SERVER there is no private cupsd whose queues could be expected, so the wait is
    // skipped.
    bool seen = !std::getenv("CUPS_SERVER");
    std::string listed;
    for (int i = 0; i < 60 && !seen; ++i) {
        AgentProcess query(dir_.Path()); // the prefix's own home: from another, Wine saw an empty registry
        ConfigureProgram(query, "reg");
        query.Run({"query", R"(HKLM\System\CurrentControlSet\Control\Print\Printers)"}, 60s);
        const std::string out = query.Stdout();
        listed = out + query.Stderr();
        // The line end is part of the match, so a longer key such as "orvn-raw2" does not pass for
        // "orvn-raw". Both CRLF and LF are accepted.
        seen = std::all_of(queues.begin(), queues.end(),
                           [&](const std::string& q) { return out.find("\\Printers\\" + q + "\r\n") != std::string::npos ||
                                                              out.find("\\Printers\\" + q + "\n") != std::string::npos; });
        if (!seen)
            std::this_thread::sleep_for(500ms);
    }
    EXPECT_TRUE(seen) << "Wine's spooler never listed the private cupsd's queues:\n" << listed;
}

// The body runs before the members are destroyed, so the prefix's Windows processes end while
// their display and folder still exist.
WinePrefix::~WinePrefix() { RunTool("/usr/bin/wineserver", {"-k"}, 30s); }

void WinePrefix::Configure(AgentProcess& p) const
{
    p.SetEnv("WINEPREFIX", prefix_.string());
    p.SetEnv("WINEDEBUG", "-all");
    p.SetEnv("WINEDLLOVERRIDES", overrides_);
    p.SetEnv("DISPLAY", display_);
}

void WinePrefix::ConfigureProgram(AgentProcess& p, const std::string& exe) const
{
    Configure(p);
    p.SetLauncher({"/usr/bin/wine"});
    p.SetBinary(exe);
}

void WinePrefix::ConfigureExe(AgentProcess& p) const { ConfigureProgram(p, WinExe() ? WinExe() : ""); }

int WinePrefix::RunTool(const std::string& program, const std::vector<std::string>& args,
                        std::chrono::milliseconds timeout, std::string* err) const
{
    AgentProcess tool(dir_.Path());
    tool.SetBinary(program);
    Configure(tool);
    const int rc = tool.Run(args, timeout);
    if (err)
        *err = tool.Stderr();
    return rc;
}

// The user's folder name is not assumed: the first folder besides Public that has AppData/Local is
// taken. A missing users folder gives an empty path instead of an exception.
fs::path WinePrefix::LocalAppData() const
{
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(prefix_ / "drive_c" / "users", ec))
        if (e.is_directory() && e.path().filename() != "Public" && fs::exists(e.path() / "AppData" / "Local"))
            return e.path() / "AppData" / "Local";
    return {};
}

// Names are compared with case, and links to folders are not entered. drive_c must exist, as the
// iterator throws otherwise.
fs::path WinePrefix::Find(const std::string& name) const
{
    for (auto it = fs::recursive_directory_iterator(prefix_ / "drive_c", fs::directory_options::skip_permission_denied);
         it != fs::recursive_directory_iterator(); ++it)
        if (it->path().filename() == name)
            return it->path();
    return {};
}

// File names differ by case on Linux but not for Windows programs. If system32 holds "foo.dll" and
// dll is "Foo.dll", the existing file is overwritten under its own name, so the two never stand
// side by side.
bool WinePrefix::InstallSystemDll(const fs::path& dll) const
{
    const fs::path system32 = prefix_ / "drive_c" / "windows" / "system32";
    auto lower = [](std::string s) {
        for (char& c : s)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    };
    fs::path target = system32 / dll.filename();
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(system32, ec))
        if (lower(e.path().filename().string()) == lower(dll.filename().string()))
            target = e.path();
    return fs::copy_file(dll, target, fs::copy_options::overwrite_existing, ec) && !ec;
}

// wine_ is a member, so its prefix has already been booted, or given up for want of a display,
// when these checks run.
WineAgent::WineAgent(const std::vector<std::string>& allowList, const std::function<void(WinePrefix&)>& prepare)
{
    if (!WinExe()) {
        failure_ = "ORVN_WIN_EXE names the cross-built orvn.exe";
        return;
    }
    if (!std::getenv("CUPS_SERVER")) {
        failure_ = "the private cupsd must run before Wine starts";
        return;
    }
    if (wine_.Display().empty()) {
        failure_ = "no free display";
        return;
    }
    if (prepare)
        prepare(wine_);
    port_ = FreePort();
    AgentProcess setPort(wine_.Scratch());
    wine_.ConfigureExe(setPort);
    // This run has to end successfully first: the agent started below gets only "-d" and no port
    // of its own.
    if (setPort.Run({"--Port=" + std::to_string(port_)}, 120s) != 0) {
        failure_ = "setting the port failed: " + setPort.Stderr();
        return;
    }
    const fs::path dir = wine_.AgentDir();
    fs::create_directories(dir);
    {
        // The enclosing block closes the file, so the whole list is written before the agent
        // starts.
        std::ofstream out(dir / "allow_list", std::ios::binary);
        for (const auto& line : allowList)
            out << line << "\r\n";
    }
    agent_ = std::make_unique<AgentProcess>(wine_.Scratch());
    wine_.ConfigureExe(*agent_);
    agent_->Start({"-d"});
    if (!agent_->WaitListening(port_, 120s)) {
        failure_ = "the agent does not listen: " + agent_->Stderr();
        return;
    }
    const fs::path caFile = wine_.Find("orvn_ca.cer");
    if (caFile.empty()) {
        failure_ = "the agent's authority has no public copy";
        return;
    }
    ca_ = ReadFile(caFile);
    SettlePrinters();
}

// Wine refreshes a printer's driver from CUPS the first time a process opens
// it, and the agent's watchers open every printer as it starts: a job that
// opens the same printer meanwhile can find the driver half-written. Each
// queue is opened once through the agent, until it answers, before a test.
void WineAgent::SettlePrinters()
{
    auto ws = Connect();
    if (!ws) {
        failure_ = "the agent does not greet";
        return;
    }
    int serial = 0;
    // Sends one request under a fresh id and collects replies until one is marked "last", is no
    // JSON object, or 60 seconds pass without any. The result may be empty.
    auto ask = [&](const std::string& type, const nlohmann::json& data) {
        const std::string id = "settle" + std::to_string(++serial);
        // data travels as JSON text inside the JSON message: the first request carries
        // "id":"settle1" and "data":"{}".
        ws->SendText(nlohmann::json{{"id", id}, {"type", type}, {"data", data.dump()}}.dump());
        std::vector<nlohmann::json> got;
        while (auto m = ws->Read(60s)) {
            // With exceptions off, unreadable text parses to a discarded value, which is no object
            // and so ends the loop below.
            got.push_back(nlohmann::json::parse(m->Data, nullptr, false));
            if (!got.back().is_object() || got.back().value("last", false))
                break;
        }
        return got;
    };
    // Wine's spooler can list nothing for a moment while it takes the
    // cupsd's queues again.
    std::vector<std::string> names;
    std::string lastReply;
    // Up to 120 tries with 250 ms between them give the spooler about 30 seconds, plus the time
    // the replies take.
    for (int attempt = 0; attempt < 120 && names.empty(); ++attempt) {
        if (attempt > 0)
            std::this_thread::sleep_for(250ms);
        lastReply.clear();
        for (const auto& m : ask("printers_list", nlohmann::json::object())) {
            lastReply += m.dump() + " ";
            // A reply of another shape, such as an error, adds no names, so the outer loop asks
            // again.
            if (m.contains("data") && m["data"].is_object() && m["data"].contains("result") &&
                m["data"]["result"].is_array())
                for (const auto& name : m["data"]["result"])
                    if (name.is_string())
                        names.push_back(name.get<std::string>());
        }
    }
    if (names.empty()) {
        failure_ = "the agent lists no printers of Wine's spooler: " + lastReply;
        return;
    }
    for (const std::string& name : names) {
        bool answered = false;
        for (int attempt = 0; attempt < 120 && !answered; ++attempt) {
            const auto got = ask("get_papers", {{"printer_name", name}});
            // all_of is true for an empty list, so the absence of a reply has to be ruled out
            // separately.
            answered = !got.empty() && std::all_of(got.begin(), got.end(), [](const nlohmann::json& m) {
                return m.is_object() && m.value("type", "") != "error";
            });
            if (!answered)
                std::this_thread::sleep_for(250ms);
        }
        if (!answered) {
            failure_ = "the printer " + name + " never answers through Wine's spooler";
            return;
        }
    }
}

// agent_ is null when setup stopped before the start. Otherwise the agent ends here, before wine_
// takes its prefix down.
WineAgent::~WineAgent()
{
    if (agent_)
        agent_->Kill();
}

std::unique_ptr<WSClient> WineAgent::Connect(const std::string& origin)
{
    auto ws = std::make_unique<WSClient>();
    // A non-empty ca_ turns on the host name check, so the agent's certificate has to be valid for
    // "localhost".
    if (ws->Connect("localhost", port_, "/", origin, true, ca_) != 101)
        return nullptr;
    // The greeting is consumed here, so the caller's first Read gets a message that came after it.
    auto greeting = ws->Read(20s);
    if (!greeting || greeting->Data.find("\"CONNECTED\"") == std::string::npos)
        return nullptr;
    return ws;
}

} // namespace orvn::test
