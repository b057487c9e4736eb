// The Windows executable end to end: orvn.exe under Wine, in a Wine prefix of
// its own on a virtual display, serves a Linux client over TLS that trusts
// the agent's authority, and lists the private cupsd's queues through Wine's
// spooler.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/AgentProcess.h"
#include "tests/support/WineAgent_posix.h"
#include "tests/support/TestEnv.h"
#include "tests/support/WSClient.h"

using namespace orvn::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;


TEST(WindowsExecutable, GreetsATrustingClientAndListsThePrintersOfWinesSpooler)
{
    ASSERT_NE(WinExe(), nullptr) << "ORVN_WIN_EXE names the cross-built orvn.exe";
    ASSERT_NE(std::getenv("CUPS_SERVER"), nullptr) << "the private cupsd must run before Wine starts";
    WinePrefix wine;
    ASSERT_FALSE(wine.Display().empty());
    const uint16_t port = FreePort();

    AgentProcess setPort(wine.Scratch());
    wine.ConfigureExe(setPort);
    ASSERT_EQ(setPort.Run({"--Port=" + std::to_string(port)}, 120s), 0) << setPort.Stderr();

    const fs::path local = wine.LocalAppData();
    ASSERT_FALSE(local.empty());
    // A secret setting is kept protected beside the settings, never in them.
    AgentProcess setSecret(wine.Scratch());
    wine.ConfigureExe(setSecret);
    ASSERT_EQ(setSecret.Run({"--ProxyPass=e2e-Secret"}, 120s), 0) << setSecret.Stderr();
    EXPECT_EQ(ReadFile(local / ".brillane" / "orvn" / "orvn.config").find("e2e-Secret"), std::string::npos);
    const std::string sealed = ReadFile(local / ".brillane" / "orvn" / "ProxyPass.secret");
    EXPECT_FALSE(sealed.empty());
    EXPECT_EQ(sealed.find("e2e-Secret"), std::string::npos);
    fs::create_directories(local / ".brillane" / "orvn");
    std::ofstream(local / ".brillane" / "orvn" / "allow_list") << "localhost:8000\r\n";

    AgentProcess agent(wine.Scratch());
    wine.ConfigureExe(agent);
    agent.Start({});
    ASSERT_TRUE(agent.WaitListening(port, 120s)) << agent.Stderr();
    // One agent per user: a second start ends at once with 200.
    AgentProcess second(wine.Scratch());
    wine.ConfigureExe(second);
    EXPECT_EQ(second.Run({}, 120s), 200) << second.Stderr();

    const fs::path caFile = wine.Find("orvn_ca.cer");
    ASSERT_FALSE(caFile.empty()) << "the agent's authority has a public copy";
    const std::string ca = ReadFile(caFile);

    WSClient ws;
    ASSERT_EQ(ws.Connect("localhost", port, "/", "http://localhost:8000", true, ca), 101);
    auto greeting = ws.Read(20s);
    ASSERT_TRUE(greeting);
    EXPECT_EQ(greeting->Data, "{\"version\":\"1.0.0.1\",\"connection\":\"CONNECTED\"}");

    ws.SendText(R"({"id":"p1","type":"printers_list","data":"{}"})");
    auto reply = ws.Read(60s);
    ASSERT_TRUE(reply);
    const auto j = nlohmann::json::parse(reply->Data);
    EXPECT_EQ(j["id"], "p1");
    ASSERT_EQ(j["type"], "message") << reply->Data;
    // The private cupsd's queues, its default (orvn-laser) first.
    const auto& names = j["data"]["result"];
    ASSERT_TRUE(names.is_array()) << reply->Data;
    ASSERT_FALSE(names.empty()) << reply->Data;
    EXPECT_EQ(names[0], "orvn-laser") << reply->Data;
    EXPECT_NE(std::find(names.begin(), names.end(), "orvn-fixture"), names.end()) << reply->Data;
    auto last = ws.Read(20s);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->Data, R"({"id":"p1","type":"message","last":true})");
    ws.Close();
    agent.Kill();
}

void ExpectSystemImportsOnly(const fs::path& file);

// Wine brings DLLs of its own (zlib1.dll, for one) that a Windows machine
// does not have: the executable and the libraries beside it may import system
// DLLs only.
TEST(WindowsExecutable, ImportsSystemDLLsOnly)
{
    ASSERT_NE(WinExe(), nullptr) << "ORVN_WIN_EXE names the cross-built orvn.exe";
    for (const fs::path& file : {fs::path(WinExe()), fs::path(WinExe()).parent_path() / "img.dll",
                                 fs::path(WinExe()).parent_path() / "pdf.dll"})
        ExpectSystemImportsOnly(file);
}

void ExpectSystemImportsOnly(const fs::path& file)
{
    SCOPED_TRACE(file.filename().string());
    AgentProcess objdump;
    objdump.SetBinary("/usr/bin/x86_64-w64-mingw32-objdump");
    ASSERT_EQ(objdump.Run({"-p", file.string()}, 60s), 0) << objdump.Stderr();
    const std::string out = objdump.Stdout();
    const std::vector<std::string> system = {
        "advapi32.dll", "bcrypt.dll",   "comctl32.dll", "comdlg32.dll", "crypt32.dll",  "gdi32.dll",
        "iphlpapi.dll", "kernel32.dll", "mswsock.dll",  "msvcrt.dll",   "ole32.dll",    "oleaut32.dll",
        "shell32.dll",  "shlwapi.dll",  "user32.dll",   "userenv.dll",  "winhttp.dll",  "winspool.drv",
        "ws2_32.dll",   "windowscodecs.dll", "version.dll", "setupapi.dll", "uxtheme.dll"};
    size_t at = 0;
    int seen = 0;
    const std::string key = "DLL Name: ";
    while ((at = out.find(key, at)) != std::string::npos) {
        at += key.size();
        std::string name = out.substr(at, out.find('\n', at) - at);
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        ++seen;
        EXPECT_NE(std::find(system.begin(), system.end(), name), system.end()) << name << " is not a system DLL";
    }
    EXPECT_GT(seen, 0) << out.substr(0, 2000);
}

// The stage is what a user installs: orvn.exe without debug information (that
// is in orvn.exe.debug beside it, named by a debug link), with its manifest,
// and with the document libraries and the licence notices of what it ships.
TEST(WindowsExecutable, TheStageIsStrippedCarriesItsManifestAndShipsItsLibraries)
{
    ASSERT_NE(WinExe(), nullptr) << "ORVN_WIN_EXE names the cross-built orvn.exe";
    const fs::path exe = WinExe();
    AgentProcess objdump;
    objdump.SetBinary("/usr/bin/x86_64-w64-mingw32-objdump");
    ASSERT_EQ(objdump.Run({"-h", exe.string()}, 60s), 0) << objdump.Stderr();
    const std::string sections = objdump.Stdout();
    EXPECT_EQ(sections.find(".debug_"), std::string::npos) << sections;
    EXPECT_NE(sections.find(".gnu_debuglink"), std::string::npos) << sections;
    EXPECT_NE(sections.find(".rsrc"), std::string::npos) << sections;
    EXPECT_LT(fs::file_size(exe), 20u * 1024 * 1024);
    EXPECT_GT(fs::file_size(exe.parent_path() / "orvn.exe.debug"), fs::file_size(exe));

    const std::string bytes = ReadFile(exe);
    for (const char* part : {"<assembly xmlns=\"urn:schemas-microsoft-com:asm.v1\"", ">PerMonitorV2</dpiAwareness>",
                             "name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\"",
                             "<supportedOS Id=\"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}\"/>",
                             "level=\"asInvoker\""})
        EXPECT_NE(bytes.find(part), std::string::npos) << part;

    for (const char* library : {"img.dll", "pdf.dll"})
        EXPECT_TRUE(fs::is_regular_file(exe.parent_path() / library)) << library;
    // Nothing of the tests' own is shipped.
    EXPECT_FALSE(fs::exists(exe.parent_path().parent_path() / "testbin"));
    const fs::path notices = exe.parent_path().parent_path() / "licenses";
    for (const char* notice : {"OpenSSL", "libzip", "pugixml", "FreeImage", "libpng", "libjpeg-turbo", "libtiff",
                               "zlib", "PDFium", "FreeType", "LittleCMS", "OpenJPEG", "AGG", "ICU", "Abseil"})
        EXPECT_GT(fs::file_size(notices / (std::string(notice) + ".txt")), 100u) << notice;
}
