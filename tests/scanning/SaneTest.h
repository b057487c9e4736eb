// A private configuration of the SANE test backend: only "test" in dll.conf,
// so no other backend is probed, and the test backend's settings as given.
// The library reads it once per process, so a process keeps one configuration
// (agents under test get theirs through their environment).
#pragma once

#include <cstdlib>
#include <map>
#include <string>

#include "tests/support/TestEnv.h"

namespace orvn::test {

// The test backend's two devices are both called this.
inline const char* const kTestScanner = "Noname frontend-tester";

class SaneConfig {
public:
    // settings: test.conf lines that differ from the colour pattern defaults.
    explicit SaneConfig(const std::map<std::string, std::string>& settings = {})
    {
        std::map<std::string, std::string> conf = {
            {"number_of_devices", "2"},       {"mode", "Gray"},          {"depth", "8"},
            {"test-picture", "\"Color pattern\""}, {"resolution", "50.0"}, {"read-delay", "false"},
            {"read-delay-duration", "1000"},  {"read-status-code", "\"Default\""},
        };
        for (const auto& [key, value] : settings)
            conf[key] = value;
        std::string text;
        for (const auto& [key, value] : conf)
            text += key + " " + value + "\n";
        WriteFile(dir_.Path() / "test.conf", text);
        WriteFile(dir_.Path() / "dll.conf", "test\n");
    }
    std::string Dir() const { return dir_.Str(); }
    // For this process: before the first SANE call.
    void Use() const { ::setenv("SANE_CONFIG_DIR", dir_.Str().c_str(), 1); }

private:
    TempDir dir_;
};

// The default configuration, made and used once for this process.
inline void UseDefaultSaneConfig()
{
    static const SaneConfig config;
    config.Use();
}

} // namespace orvn::test
