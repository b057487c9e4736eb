// A network of the test's own: a network and mount namespace with loopback
// up, extra IPv4 addresses on it standing for other hosts, and a private
// hosts file standing for the DNS (the test runs as root).
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace orvn::test {

struct TNetSandbox {
    // IPv4 addresses put on loopback (each as a /32), e.g. "10.77.0.5".
    std::vector<std::string> Addresses;
    // Names and their addresses, written as the hosts file ("localhost" is
    // always there).
    std::vector<std::pair<std::string, std::string>> Hosts;
};

// Moves this process into namespaces set up as sandbox says; every process
// it starts afterwards shares them. Call it before any thread starts (a
// process with threads cannot enter a mount namespace of its own). Answers
// "" or what failed.
std::string EnterNetSandbox(const TNetSandbox& sandbox);

} // namespace orvn::test
