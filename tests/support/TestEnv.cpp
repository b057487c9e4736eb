/*
 * Makes folders with random names under the system's temporary directory, deletes each with the
 * object that owns it, and reads and writes whole files as raw bytes. TempHome's agent folder lies
 * inside its own TempDir, so both go away together.
 */
#include "tests/support/TestEnv.h"

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>

#include "core/BrillUtils.h"

namespace orvn::test {

TempDir::TempDir()
{
    std::random_device rd;
    auto base = std::filesystem::temp_directory_path();
    // create_directory answers false for a name that is already taken, so a folder of another run
    // is not adopted; the loop draws a new name instead.
    for (int i = 0; i < 100; ++i) {
        auto candidate = base / ("orvn-test-" + std::to_string(rd()) + std::to_string(rd()));
        std::error_code ec;
        if (std::filesystem::create_directory(candidate, ec)) {
            path_ = candidate;
            std::filesystem::permissions(path_, std::filesystem::perms::owner_all);
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary folder");
}

std::string TempDir::Str() const { return PathUtf8(path_); }

TempDir::~TempDir()
{
    // With an error_code a failed removal is ignored instead of throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempHome::AgentDir() const { return Path() / ".brillane" / "orvn"; }

bool IsUpperHex(const std::string& s)
{
    return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
}

std::string ReadFile(const std::filesystem::path& path)
{
    // A file that cannot be opened reads as an empty string, just like an empty file.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void WriteFile(const std::filesystem::path& path, const std::string& content)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

} // namespace orvn::test
