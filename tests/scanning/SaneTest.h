// A private configuration of the SANE test backend: only "test" in dll.conf,
// so no other backend is probed, and the test backend's settings as given.
// The library reads it once per process, so a process keeps one configuration
// (agents under test get theirs through their environment).
#pragma once

#include <cstdlib>
#include <dlfcn.h>
#include <link.h>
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
    void Use() const
    {
        ::setenv("SANE_CONFIG_DIR", dir_.Str().c_str(), 1);
        KeepTestBackendLoaded();
    }

    // The test backend's reader thread, cancelled as a pass ends, can lose its
    // line buffer before freeing it: the backend's own leak. SANE unloads the
    // backend at its exit, and the leak report could then not name it; held
    // here it stays loaded, so the suppression for it (lsan.supp) matches it
    // and nothing else.
    static void KeepTestBackendLoaded()
    {
        static const bool done = [] {
            std::string dir;
            dl_iterate_phdr(
                [](dl_phdr_info* info, size_t, void* out) {
                    const std::string name = info->dlpi_name ? info->dlpi_name : "";
                    const size_t slash = name.rfind('/');
                    if (slash != std::string::npos && name.compare(slash + 1, 9, "libsane.s") == 0) {
                        *static_cast<std::string*>(out) = name.substr(0, slash);
                        return 1;
                    }
                    return 0;
                },
                &dir);
            return !dir.empty() && ::dlopen((dir + "/sane/libsane-test.so.1").c_str(), RTLD_NOW | RTLD_NODELETE);
        }();
        (void)done;
    }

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
