// The machine's network hardware address.
#pragma once

#include <string>

namespace orvn {

class TNetUtils {
public:
    // The address of the first (lowest index) Ethernet or Wi-Fi interface that
    // is up and has sent data, as "AA:BB:CC:DD:EE:FF"; empty when none qualifies.
    static std::string GetMacAddress();
    // The same choice over an interface tree laid out as /sys/class/net.
    static std::string GetMacAddressFrom(const std::string& classNetDir);
};

} // namespace orvn
