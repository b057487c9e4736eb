// The machine's network hardware address.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvn {

// One network interface as the system reports it.
struct TNetInterface {
    uint64_t Index = 0;          // the system's interface index
    bool EthernetOrWifi = false; // Wi-Fi reports the Ethernet hardware type on Linux
    bool Up = false;
    uint64_t BytesSent = 0;
    std::string Address;         // hardware address, "aa:bb:cc:dd:ee:ff" in any case
};

class TNetUtils {
public:
    // The address of the first (lowest index) Ethernet or Wi-Fi interface that
    // is up and has sent data, as "AA:BB:CC:DD:EE:FF"; empty when none qualifies.
    static std::string GetMacAddress();
    // That choice over a list of interfaces.
    static std::string ChooseMacAddress(const std::vector<TNetInterface>& interfaces);
    // Linux: the same choice over an interface tree laid out as /sys/class/net.
    static std::string GetMacAddressFrom(const std::string& classNetDir);
};

} // namespace orvn
