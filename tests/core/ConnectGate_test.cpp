// The connection gate's rules: which hosts are bare, which addresses are
// internal, and which of them the allow list opens.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/BrillUtils.h"
#include "core/ConnectGate.h"
#include "tests/support/TestEnv.h"

namespace orvn {
namespace {

using test::TempHome;
using test::WriteFile;

using namespace std::string_literals;

// Gives each test its own home with its own lists, and gathers the gate's log lines in log_ in the
// order they are written, so a test can check the wording of a refusal as well as the answer.
class ConnectGate : public ::testing::Test {
protected:
    void SetUp() override
    {
        SetConnectGateLog([this](const std::string& line) { log_.push_back(line); });
    }
    // The log callback holds this fixture's address, so it is cleared here, while log_ still
    // exists. Left in place, it would write into a destroyed vector at the next refusal.
    void TearDown() override { SetConnectGateLog({}); }
    // Entries stand one to a line as host:port, with an IPv6 address in brackets. The block list
    // is written empty so that the outcome rests on the allow list alone.
    void Allow(const std::string& entries)
    {
        WriteFile(home_.AgentDir() / "allow_list", entries);
        WriteFile(home_.AgentDir() / "block_list", "");
    }

    TempHome home_;
    std::vector<std::string> log_;
};

TEST(InternalAddress, LoopbackLinkLocalPrivateAndSharedRanges)
{
    const std::pair<const char*, bool> cases[] = {
        {"127.0.0.1", true}, {"127.255.1.2", true}, {"0.0.0.0", true}, {"10.1.2.3", true},
        {"172.16.0.1", true}, {"172.31.255.255", true}, {"172.32.0.1", false}, {"172.15.0.1", false},
        {"192.168.10.1", true}, {"192.169.0.1", false}, {"169.254.1.1", true}, {"100.64.0.1", true},
        {"100.127.255.255", true}, {"100.128.0.1", false}, {"8.8.8.8", false}, {"203.0.113.7", false},
        {"::1", true}, {"::", true}, {"fe80::1", true}, {"fd12:3456::1", true}, {"fc00::1", true},
        {"::ffff:127.0.0.1", true}, {"::ffff:192.168.0.1", true}, {"::ffff:8.8.8.8", false},
        {"64:ff9b::a00:1", true}, {"64:ff9b::808:808", false}, // NAT64 of 10.0.0.1 and 8.8.8.8
        {"2001:db8::1", false}, {"2606:4700::1111", false}, {"localhost", true}, {"", true},
    };
    for (const auto& [address, internal] : cases)
        EXPECT_EQ(IsInternalAddress(address), internal) << address;
    // The system would read only the part before the NUL.
    EXPECT_TRUE(IsInternalAddress("8.8.8.8\0"s));
}

// The text checked is the text connected to: nothing the system would read
// otherwise, or as another host or port.
TEST(BareHost, NamesAndPlainAddressesOnly)
{
    // The hosts are std::string because several hold a NUL, at which a const char* would end. The
    // last rows are number forms that some resolvers accept as IPv4: 2130706433 is 0x7F000001, so
    // 127.0.0.1. The 254 letters are one more than the 253 a DNS name may have.
    const std::pair<std::string, bool> cases[] = {
        {"evil.test", true}, {"printer-2.office_lan", true}, {"10.77.0.5", true}, {"::1", true},
        {"fd00::5", true}, {"localhost", true},
        {"", false}, {"evil.test\0"s, false}, {"evil.test\0.other"s, false}, {"10.0.0.5\0x"s, false},
        {"::1\0x"s, false}, {"evil.test\n", false}, {"evil.test\r", false}, {"\tevil.test", false},
        {"evil\x7f.test", false}, {"evil\x01.test", false}, {"evil.test:9100", false}, {"[::1]", false},
        {"fe80::1%eth0", false}, {"user@evil.test", false}, {"evil.test/x", false}, {"a b", false},
        {"-evil.test", false}, {"...", false}, {"127.1", false}, {"0x7f.0.0.1", false}, {"2130706433", false},
        {std::string(254, 'a'), false},
    };
    for (const auto& [host, bare] : cases)
        EXPECT_EQ(IsBareHost(host), bare) << "host of " << host.size() << " bytes: " << host.c_str();
}

// For an internal address the caller's verdict on the name changes nothing; only an entry for that
// address and port opens it. For a public address that verdict is the answer.
TEST_F(ConnectGate, InternalAddressesNeedTheirExactEntry)
{
    Allow("10.77.0.5:9100\n[fd00::5]:631\nlocalhost:8081\n10.77.0.9\n");
    struct Case {
        const char* Address;
        uint16_t Port;
        bool NameAllowed;
        bool Allowed;
    };
    const Case cases[] = {
        {"10.77.0.5", 9100, true, true},
        {"10.77.0.5", 9100, false, true},  // the exact entry is the user's word for the address itself
        {"10.77.0.5", 9101, true, false},
        {"10.77.0.6", 9100, true, false},
        {"10.77.0.9", 9100, true, false},  // an entry without the port names no port
        {"::ffff:10.77.0.5", 9100, true, true}, // the IPv4-mapped form is the same address
        {"::ffff:10.77.0.6", 9100, true, false},
        {"fd00::5", 631, true, true},
        {"fd00::6", 631, true, false},
        {"fe80::1", 631, true, false},
        {"192.168.1.1", 9100, true, false},
        {"100.64.0.1", 9100, true, false},
        {"169.254.0.1", 9100, true, false},
        {"0.0.0.0", 8081, true, false},   // reaches this machine, but is no loopback address
        {"64:ff9b::a4d:5", 9100, true, false}, // NAT64 of 10.77.0.5
        // "localhost" is always this machine: its entry covers loopback on that port only.
        {"127.0.0.1", 8081, false, true},
        {"127.0.0.2", 8081, true, true},
        {"::1", 8081, true, true},
        {"::ffff:127.0.0.1", 8081, true, true},
        {"127.0.0.1", 8082, true, false},
        {"10.77.0.5", 8081, true, false},
        // Public addresses: as the caller's own check of the name decided.
        {"203.0.113.7", 9100, true, true},
        {"203.0.113.7", 9100, false, false},
        {"2001:db8::1", 631, true, true},
        {"::ffff:8.8.8.8", 443, true, true},
        {"not-an-address", 9100, true, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(GateAllowsAddress(c.Address, c.Port, c.NameAllowed), c.Allowed) << c.Address << " " << c.Port;
    // An 11-byte text whose part before the NUL has an exact entry. It is refused because the
    // whole text counts.
    EXPECT_FALSE(GateAllowsAddress("10.77.0.5\0"s + "x", 9100, true));
}

TEST_F(ConnectGate, ARefusalIsLoggedWithTheEntryThatWouldAllowIt)
{
    Allow("evil.test:9100\n");
    EXPECT_FALSE(GateAllowsAddress("10.77.0.5", 9100, true, "evil.test:9100"));
    // The mapped form is logged as plain IPv4, and the next call's FD00:0::5 as fd00::5, so the
    // suggested entry has the usual spelling.
    EXPECT_FALSE(GateAllowsAddress("::ffff:10.77.0.5", 9100, true));
    EXPECT_FALSE(GateAllowsAddress("FD00:0::5", 631, true));
    EXPECT_TRUE(GateAllowsAddress("203.0.113.7", 9100, true));
    // Three refusals give three lines; the allowed public address adds none. The assertion stops
    // the test before log_ is indexed too far.
    ASSERT_EQ(log_.size(), 3u);
    EXPECT_NE(log_[0].find("10.77.0.5:9100 for evil.test:9100"), std::string::npos) << log_[0];
    EXPECT_NE(log_[0].find("add \"10.77.0.5:9100\" to the allow list"), std::string::npos) << log_[0];
    EXPECT_NE(log_[1].find("add \"10.77.0.5:9100\" to the allow list"), std::string::npos) << log_[1];
    EXPECT_NE(log_[2].find("add \"[fd00::5]:631\" to the allow list"), std::string::npos) << log_[2];
}

TEST_F(ConnectGate, ThroughAProxyLocalNamesNeedTheirExactEntry)
{
    Allow("localhost:8081\nprinter:631\n10.0.0.5:80\n[fd00::1]:80\n");
    const std::tuple<const char*, uint16_t, bool> cases[] = {
        {"localhost", 8081, true},  {"LocalHost", 8081, true}, {"localhost", 8082, false},
        {"printer", 631, true},     {"printer", 632, false},   {"files.localhost", 8081, false},
        {"10.0.0.5", 80, true},     {"10.0.0.5", 81, false},   {"127.0.0.1", 8081, false},
        {"[fd00::1]", 80, true},    {"[fd00::2]", 80, false},  {"192.168.1.1", 80, false},
        {"example.com", 80, true},  {"203.0.113.7", 80, true}, {"example.com\n", 80, false},
        {"localhost.", 8081, true}, {"printer.", 632, false},  {"2130706433", 80, false},
    };
    for (const auto& [host, port, allowed] : cases)
        EXPECT_EQ(GateAllowsProxiedHost(host, port), allowed) << host << " " << port;
    ASSERT_FALSE(log_.empty());
    // The first refusal in table order is localhost:8082, the third row. Putting another refused
    // row before it changes the line expected here.
    EXPECT_NE(log_.front().find("add \"localhost:8082\" to the allow list"), std::string::npos) << log_.front();
}

TEST_F(ConnectGate, PassGateResolvesOnceAndAnswersOnlyCheckedAddresses)
{
    Allow("127.0.0.1:9100\nlocalhost:8081\n");
    TGateResult open = PassGate("127.0.0.1", 9100, true, 5000);
    EXPECT_EQ(open.Result, 0);
    ASSERT_EQ(open.Found, 1u);
    ASSERT_EQ(open.Allowed.size(), 1u);
    EXPECT_EQ(open.Allowed[0].Text(), "127.0.0.1:9100");
    // The allowed address comes with its socket address filled in, so a caller can connect to what
    // was checked without a second lookup, which might answer differently.
    EXPECT_FALSE(open.Allowed[0].SockAddr.empty());

    const TGateResult closed = PassGate("127.0.0.1", 9101, true, 5000);
    // One address found and none allowed means a refusal; a host that was not looked up has Found
    // at 0.
    EXPECT_EQ(closed.Found, 1u);
    EXPECT_TRUE(closed.Allowed.empty());
    ASSERT_FALSE(log_.empty());
    EXPECT_NE(log_.back().find("add \"127.0.0.1:9101\" to the allow list"), std::string::npos) << log_.back();

    // Every address of "localhost" is this machine's.
    const TGateResult local = PassGate("localhost", 8081, true, 5000);
    EXPECT_EQ(local.Result, 0);
    // How many addresses localhost has depends on the machine, often one or two, so only the
    // minimum is fixed.
    EXPECT_GE(local.Found, 1u);
    EXPECT_EQ(local.Allowed.size(), local.Found);
    for (const TGateAddress& a : local.Allowed)
        EXPECT_TRUE(a.Text() == "127.0.0.1:8081" || a.Text() == "[::1]:8081") << a.Text();

    // A text that is no bare host is not looked up at all.
    const TGateResult bad = PassGate("localhost\0.evil.test"s, 8081, true, 5000);
    EXPECT_EQ(bad.Found, 0u);
    EXPECT_TRUE(bad.Allowed.empty());
}

// The site-trust path checks the text as given, not a trimmed copy.
TEST_F(ConnectGate, TrustChecksRefuseControlCharacters)
{
    Allow("evil.test:9100\n");
    // The plain text passes both checks, so the refusals below come from the one added control
    // character.
    EXPECT_EQ(CheckSiteTrust("https://evil.test:9100"), stAllowed);
    EXPECT_EQ(CheckLocalResourceTrust("evil.test:9100"), stAllowed);
    for (const std::string& text : {"evil.test:9100\0"s, "evil.test:9100\x01"s, "\x1f" "evil.test:9100"s,
                                    "evil.test:9100\n"s, "\tevil.test:9100"s}) {
        EXPECT_EQ(CheckSiteTrust("https://" + text), stNotListed) << text.size();
        EXPECT_EQ(CheckLocalResourceTrust(text), stNotListed) << text.size();
    }
}

} // namespace
} // namespace orvn
