// The interfaces as /sys/class/net lays them out.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/NetUtils.h"
#include "tests/support/TestEnv.h"

namespace orvn {
namespace {

class NetTree {
public:
    void Add(const std::string& name, int index, int type, const std::string& state, const std::string& address,
             const std::string& tx)
    {
        auto d = dir_.Path() / name;
        std::filesystem::create_directories(d / "statistics");
        test::WriteFile(d / "ifindex", std::to_string(index) + "\n");
        test::WriteFile(d / "type", std::to_string(type) + "\n");
        test::WriteFile(d / "operstate", state + "\n");
        test::WriteFile(d / "address", address + "\n");
        // An empty tx leaves the counter file out, which differs from a counter of "0"; the
        // statistics directory exists either way.
        if (!tx.empty())
            test::WriteFile(d / "statistics" / "tx_bytes", tx + "\n");
    }
    std::string Mac() const { return TNetUtils::GetMacAddressFrom(dir_.Str()); }

private:
    test::TempDir dir_;
};

TEST(NetUtils, PicksLowestIndexEthernetThatIsUpAndHasSent)
{
    NetTree tree;
    EXPECT_EQ(tree.Mac(), "");
    // The lowest index of all, but type 772 is loopback; Ethernet is type 1.
    tree.Add("lo", 1, 772, "unknown", "00:00:00:00:00:00", "500");
    tree.Add("eth0", 2, 1, "down", "02:00:00:00:00:02", "500");  // down
    tree.Add("eth1", 3, 1, "up", "02:00:00:00:00:03", "0");      // nothing sent
    tree.Add("tun0", 4, 65534, "up", "", "500");                  // not Ethernet
    tree.Add("eth2", 5, 1, "up", "02:00:00:00:00:05", "");        // no counter
    EXPECT_EQ(tree.Mac(), "");
    // The first interface to meet every condition. Its name plays no part, and the address comes
    // back in upper case.
    tree.Add("wlan9", 9, 1, "up", "a4:83:e7:12:34:56", "10");
    EXPECT_EQ(tree.Mac(), "A4:83:E7:12:34:56");
    // Directory order does not matter; the lower index wins.
    tree.Add("zz", 7, 1, "up", "0a:bb:cc:dd:ee:ff", "1");
    EXPECT_EQ(tree.Mac(), "0A:BB:CC:DD:EE:FF");
}

TEST(NetUtils, AMissingTreeHasNoAddress)
{
    // A directory that can't be read gives an empty text, not an exception.
    EXPECT_EQ(TNetUtils::GetMacAddressFrom("/nonexistent-dir"), "");
}

} // namespace
} // namespace orvn
