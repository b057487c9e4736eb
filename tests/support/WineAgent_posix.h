// orvn.exe under Wine for end-to-end tests on the Linux side: a Wine prefix
// of its own on a virtual display of its own, the agent started in it on a
// free port, and a TLS WebSocket client that trusts only the agent's authority.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/AgentProcess.h"
#include "tests/support/TestEnv.h"
#include "tests/support/VirtualDisplay_posix.h"
#include "tests/support/WSClient.h"

namespace orvn::test {

// The cross-built orvn.exe (ORVN_WIN_EXE), or null.
const char* WinExe();
// The folder where the Windows build leaves its test programs and stand-in
// DLLs (stage/testbin beside stage/bin); empty without ORVN_WIN_EXE.
std::filesystem::path WinTestBin();

class WinePrefix {
public:
    WinePrefix();
    ~WinePrefix();
    WinePrefix(const WinePrefix&) = delete;
    WinePrefix& operator=(const WinePrefix&) = delete;

    const std::filesystem::path& Prefix() const { return prefix_; }
    const std::string& Display() const { return display_; }
    const std::filesystem::path& Scratch() const { return dir_.Path(); }
    // Wine's environment for p (prefix, display, no debug output).
    void Configure(AgentProcess& p) const;
    // p runs orvn.exe in this prefix.
    void ConfigureExe(AgentProcess& p) const;
    // p runs the Windows program exe (a path on the Linux side) under Wine.
    void ConfigureProgram(AgentProcess& p, const std::string& exe) const;
    // Runs a Wine tool (e.g. "/usr/bin/wine" with {"reg", "add", ...}); its exit code.
    int RunTool(const std::string& program, const std::vector<std::string>& args,
                std::chrono::milliseconds timeout = std::chrono::seconds(120), std::string* err = nullptr) const;
    // The Windows user's local application data folder inside the prefix.
    std::filesystem::path LocalAppData() const;
    std::filesystem::path AgentDir() const { return LocalAppData() / ".brillane" / "orvn"; }
    // The first file of that name under drive_c, or empty.
    std::filesystem::path Find(const std::string& name) const;
    // Adds entries (e.g. "bluetoothapis=n") to WINEDLLOVERRIDES for the
    // programs configured from now on.
    void AddDllOverrides(const std::string& entries) { overrides_ += ";" + entries; }
    // Puts dll into the prefix's system32, over Wine's own file of that name
    // in any case; false when it cannot.
    bool InstallSystemDll(const std::filesystem::path& dll) const;

private:
    std::string overrides_ = "mscoree,mshtml=";
    TempDir dir_;
    std::filesystem::path prefix_;
    VirtualDisplay display_server_;
    std::string display_;
};

// A running orvn.exe on a free port with the given allow list (CRLF lines).
class WineAgent {
public:
    // prepare runs on the booted prefix before the agent first starts.
    explicit WineAgent(const std::vector<std::string>& allowList = {"localhost:8000"},
                       const std::function<void(WinePrefix&)>& prepare = nullptr);
    ~WineAgent();

    // Empty when the agent is serving; else what went wrong (for ASSERT).
    const std::string& Failure() const { return failure_; }
    WinePrefix& Wine() { return wine_; }
    AgentProcess& Agent() { return *agent_; }
    uint16_t Port() const { return port_; }
    const std::string& Authority() const { return ca_; }
    // A client connected from origin and past the greeting; null on failure.
    std::unique_ptr<WSClient> Connect(const std::string& origin = "http://localhost:8000");

private:
    void SettlePrinters();

    WinePrefix wine_;
    uint16_t port_ = 0;
    std::unique_ptr<AgentProcess> agent_;
    std::string ca_;
    std::string failure_;
};

} // namespace orvn::test
