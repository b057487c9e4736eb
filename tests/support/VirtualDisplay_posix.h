// An X display of a test's own (Xvfb), for programs that need a real window
// system: Wine's desktop, a tray host and the agent's tray icon.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "tests/support/AgentProcess.h"

namespace orvn::test {

class VirtualDisplay {
public:
    // dir: a folder the display's server may use as its HOME.
    explicit VirtualDisplay(const std::filesystem::path& dir);
    ~VirtualDisplay();
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;

    // ":N", or empty when no display could be started.
    const std::string& Name() const { return name_; }

private:
    std::string name_;
    std::unique_ptr<AgentProcess> xvfb_;
};

} // namespace orvn::test
