// The private cupsd's spool as the Windows tests see it under Wine: the
// cupsd of scripts/services.d/cups.sh keeps every spooled document.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "tests/support/TestEnv.h"

namespace orvn::test {

inline bool CupsRuns()
{
    const char* flag = std::getenv("ORVN_TEST_CUPS");
    return flag && std::string(flag) == "1" && std::getenv("CUPS_SERVER") && std::getenv("ORVN_CUPS_ROOT");
}

#define REQUIRE_CUPS()                                                                                           \
    do {                                                                                                         \
        if (!CupsRuns())                                                                                         \
            FAIL() << "needs the private cupsd of scripts/test-services.sh, started before Wine";               \
    } while (0)

// The cupsd's spool folder as Wine shows the Unix file system (drive Z:).
inline std::filesystem::path SpoolFolder()
{
    return std::filesystem::path("Z:" + std::string(std::getenv("ORVN_CUPS_ROOT")) + "/spool");
}

inline std::set<std::string> SpooledDocuments()
{
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(SpoolFolder(), ec)) {
        const std::string name = entry.path().filename().string();
        if (name.size() > 4 && name[0] == 'd' && name.compare(name.size() - 4, 4, "-001") == 0)
            names.insert(name);
    }
    return names;
}

// The first document CUPS spooled after before was taken; "" when none came.
inline std::string NextSpooledDocument(const std::set<std::string>& before)
{
    for (int i = 0; i < 200; ++i) {
        for (const std::string& name : SpooledDocuments()) {
            if (!before.count(name))
                return ReadFile(SpoolFolder() / name);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return {};
}

} // namespace orvn::test

namespace orvn::test {

// Puts the stand-in library name of ORVN_WIN_TESTBIN beside this executable,
// where the agent's loader looks (the executable's folder first).
inline void PlaceStandIn(const std::string& name)
{
    wchar_t self[MAX_PATH];
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    const std::filesystem::path to = std::filesystem::path(self).parent_path() / name;
    const std::filesystem::path from = std::filesystem::path(ORVN_WIN_TESTBIN) / name;
    // A copy that another test process has loaded cannot be replaced, and is the same file.
    if (!::CopyFileW(from.wstring().c_str(), to.wstring().c_str(), FALSE) &&
        std::filesystem::file_size(to) != std::filesystem::file_size(from))
        throw std::runtime_error("cannot place " + name + " beside the test");
}

} // namespace orvn::test
