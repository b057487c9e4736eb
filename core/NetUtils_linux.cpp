// The interfaces of /sys/class/net.
#include "core/NetUtils.h"

#include <charconv>
#include <filesystem>
#include <fstream>
#include <system_error>

#include <net/if_arp.h>

namespace orvn {

namespace {

// First line of a small sysfs file, without the line end; empty when unreadable.
std::string ReadFirstLine(const std::filesystem::path& path)
{
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line))
        return {};
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' '))
        line.pop_back();
    return line;
}

// Accepts the text only if all of it is a decimal number: for "12x" the parse stops at the x and
// the answer is false. The value may have been written by then, so it counts only when true is
// answered.
bool ReadNumber(const std::filesystem::path& path, unsigned long long& value)
{
    const std::string text = ReadFirstLine(path);
    if (text.empty())
        return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size();
}

} // namespace

std::string TNetUtils::GetMacAddress() { return GetMacAddressFrom("/sys/class/net"); }

std::string TNetUtils::GetMacAddressFrom(const std::string& classNetDir)
{
    std::vector<TNetInterface> interfaces;
    // With the error code, a directory that cannot be read ends the loop instead of throwing, and
    // the answer is then empty.
    std::error_code ec;
    std::filesystem::directory_iterator it(classNetDir, ec);
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const auto dir = it->path();
        unsigned long long index = 0, type = 0, sent = 0;
        // Skips entries without these two numbers, such as a plain file lying among the
        // interfaces.
        if (!ReadNumber(dir / "ifindex", index) || !ReadNumber(dir / "type", type))
            continue;
        TNetInterface i;
        i.Index = index;
        // Wi-Fi interfaces report the Ethernet hardware type as well.
        i.EthernetOrWifi = type == ARPHRD_ETHER;
        i.Up = ReadFirstLine(dir / "operstate") == "up";
        // An unreadable counter becomes 0, which ChooseMacAddress rejects, just as it does an
        // empty address.
        i.BytesSent = ReadNumber(dir / "statistics" / "tx_bytes", sent) ? sent : 0;
        i.Address = ReadFirstLine(dir / "address");
        interfaces.push_back(std::move(i));
    }
    // The order of a directory listing is unspecified, so the choice rests on the index.
    return ChooseMacAddress(interfaces);
}

} // namespace orvn
