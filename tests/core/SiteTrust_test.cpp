#include <gtest/gtest.h>

#include <filesystem>

#include "core/BrillUtils.h"
#include "tests/support/TestEnv.h"

using namespace orvn;
using orvn::test::ReadFile;
using orvn::test::TempHome;
using orvn::test::WriteFile;

namespace {

// GoogleTest builds a new fixture for each test, so each one gets its own home and no list
// survives into the next. The agent folder does not exist until a test or the checked code creates
// it.
class SiteTrust : public ::testing::Test {
protected:
    // Writes both lists even when one is empty, so that a table row never sees entries left by the
    // row before it.
    void Lists(const std::string& allow, const std::string& block)
    {
        WriteFile(home.AgentDir() / "allow_list", allow);
        WriteFile(home.AgentDir() / "block_list", block);
    }
    std::filesystem::path File(const char* name) const { return home.AgentDir() / name; }

    TempHome home;
};

// Serves only the failure message of the matching table, where a bare enum number would say
// little.
const char* TrustName(TSiteTrust t)
{
    switch (t) {
    case stAllowed:
        return "allowed";
    case stBlocked:
        return "blocked";
    default:
        return "not listed";
    }
}

} // namespace

// Port 0 stands for "no port given", so "host:0" and "host" give the same parts.
TEST(SiteSplit, HostAndPort)
{
    struct Case {
        const char* site;
        const char* host;
        uint32_t port;
    };
    const Case cases[] = {
        {"https://shop.example.com:8443", "shop.example.com", 8443},
        {"https://shop.example.com", "shop.example.com", 0},
        {"  http://Example.COM:80/path?x=1#f  ", "Example.COM", 80},
        {"wss://user:pw@host:1234/a", "host", 1234},
        {"http://a@b@evil.example:9", "evil.example", 9},
        {"http://host/p@q", "host", 0},
        {"//host:5", "host", 5},
        {"./host/x", "host", 0},
        {"https://[::1]:8443/", "::1", 8443},
        {"[fe80::1]", "fe80::1", 0},
        {"192.168.1.20:9100", "192.168.1.20", 9100},
        {"host?q=1:5", "host", 0},
        {"host#frag", "host", 0},
        {"host:008443", "host", 8443},
        {"host:65535", "host", 65535},
        {"host:0", "host", 0},
        {"null", "null", 0},
        {"", "", 0},
        {"   ", "", 0},
    };
    // The trace names the row, since a failed comparison shows only the parts.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.site);
        TSiteParts p = SplitSite(c.site);
        EXPECT_EQ(p.Host, c.host);
        EXPECT_EQ(p.Port, c.port);
    }
}

TEST(SiteSplit, BadPortsAreRefused)
{
    // A port above 65535 is refused: cutting it to 16 bits would check a different site.
    for (const char* site : {"https://host:abc", "host:", "host:-1", "host:+80", "host:65536", "host:70000",
                             "host:99999999999999999999999", "https://[::1:8443", "host:80x/"}) {
        // Cut to 16 bits, 65536 would turn into 0, which means no port, and 70000 into 4464. A
        // colon with no digits after it, a sign, trailing letters and an unclosed bracket are
        // refused as well.
        EXPECT_THROW(SplitSite(site), Exception) << site;
    }
}

// The order of the candidates is part of the rule, because the first one found in a list decides.
TEST(SiteSplit, CandidateOrder)
{
    using V = std::vector<std::string>;
    // The exact host comes first, with its port and then with any port. Wildcards follow from the
    // longest to the shortest, first all with the port, then all with ":*". The bare host is not a
    // candidate when the site has a port, so an entry "shop.example.com" does not cover port 8443.
    EXPECT_EQ(SiteTrustCandidates("https://shop.example.com:8443"),
              (V{"shop.example.com:8443", "shop.example.com:*", "*.example.com:8443", "*.com:8443",
                 "*.example.com:*", "*.com:*"}));
    // Without a port the plain names take the place of those with one, and the ":*" forms stay.
    // Letters are lowered here, not in the split.
    EXPECT_EQ(SiteTrustCandidates("https://Shop.Example.COM"),
              (V{"shop.example.com", "shop.example.com:*", "*.example.com", "*.com", "*.example.com:*", "*.com:*"}));
    // A host without a dot has no parent domain and so gets no wildcard.
    EXPECT_EQ(SiteTrustCandidates("localhost:8443"), (V{"localhost:8443", "localhost:*"}));
    // A host starting with "." gets no wildcards at all.
    EXPECT_EQ(SiteTrustCandidates(".example.com:1"), (V{".example.com:1", ".example.com:*"}));
    // "null" is handled like any other host name without a dot.
    EXPECT_EQ(SiteTrustCandidates("null"), (V{"null", "null:*"}));
    // A Bluetooth address is one candidate, the whole text.
    EXPECT_EQ(SiteTrustCandidates("AA:BB:CC:DD:EE:FF"), (V{"aa:bb:cc:dd:ee:ff"}));
    // Nothing left after the split: the whole text.
    EXPECT_EQ(SiteTrustCandidates("https://"), (V{"https://"}));
    // An empty site, or one with "*" in it, gets no candidates. Otherwise a site could name a
    // wildcard entry literally and match it.
    EXPECT_TRUE(SiteTrustCandidates("").empty());
    EXPECT_TRUE(SiteTrustCandidates("*").empty());
    EXPECT_TRUE(SiteTrustCandidates("https://*.example.com").empty());
}

TEST_F(SiteTrust, FirstCheckCreatesBothListsInTheFolder)
{
    // Makes sure that the folder and lists found below come from the check and not from the
    // fixture.
    ASSERT_FALSE(std::filesystem::exists(home.AgentDir()));
    EXPECT_EQ(CheckSiteTrust("https://example.com"), stNotListed);
    EXPECT_TRUE(std::filesystem::is_regular_file(File("allow_list")));
    EXPECT_TRUE(std::filesystem::is_regular_file(File("block_list")));
    EXPECT_EQ(ReadFile(File("allow_list")), "");
}

// Each row is a full check: lists written to disk, site split, candidates looked up in order.
TEST_F(SiteTrust, ListMatching)
{
    struct Case {
        const char* allow;
        const char* block;
        const char* site;
        TSiteTrust expected;
    };
    // An example of the order: with "*.example.com:*" allowed and "shop.example.com:8443" blocked,
    // the site on port 8443 is blocked, as its first candidate is in the block list. Without the
    // port that candidate does not arise, and the wildcard allows the site. Case is ignored on
    // both sides, but blanks in an entry count, so "example.com " matches nothing here.
    const Case cases[] = {
        {"example.com\n", "", "https://example.com", stAllowed},
        {"example.com\n", "", "https://example.com:8443", stNotListed},
        {"example.com\n", "", "https://shop.example.com", stNotListed},
        {"*.example.com\n", "", "https://shop.example.com", stAllowed},
        {"*.example.com\n", "", "https://a.b.example.com", stAllowed},
        {"*.example.com\n", "", "https://example.com", stNotListed},
        {"*.example.com\n", "", "https://shop.example.com:8443", stNotListed},
        {"*.example.com:*\n", "", "https://shop.example.com:8443", stAllowed},
        {"*.example.com:8443\n", "", "https://shop.example.com:8443", stAllowed},
        {"localhost:*\n", "", "https://localhost:8443", stAllowed},
        {"localhost:*\n", "", "https://localhost", stAllowed},
        {"Example.COM\n", "", "http://EXAMPLE.com", stAllowed},
        {"example.com \n", "", "https://example.com", stNotListed},
        {" example.com\n", "", "https://example.com", stNotListed},
        // Allow wins for one and the same candidate; otherwise the first candidate found decides.
        {"example.com\n", "example.com\n", "https://example.com", stAllowed},
        {"*.example.com\n", "shop.example.com\n", "https://shop.example.com", stBlocked},
        {"*.example.com:*\n", "shop.example.com:8443\n", "https://shop.example.com:8443", stBlocked},
        {"*.example.com:*\n", "shop.example.com:8443\n", "https://shop.example.com", stAllowed},
        {"", "*.com\n", "https://shop.example.com", stBlocked},
        {"aa:bb:cc:dd:ee:ff\n", "", "AA:BB:CC:DD:EE:FF", stAllowed},
        {"192.168.1.20:*\n", "", "192.168.1.20:9100", stAllowed},
        {"*.1.20:9100\n", "", "192.168.1.20:9100", stAllowed},
        {"null\n", "", "null", stAllowed},
        {"integrated camera\n", "", "Integrated Camera", stAllowed},
        // The scheme plays no part.
        {"example.com:8443\n", "", "wss://example.com:8443", stAllowed},
        // Nothing matches every site, and an empty line is no entry.
        {"*\n*:*\n", "", "https://example.com", stNotListed},
        {"*\n", "", "*", stNotListed},
        {"\n\n", "", "", stNotListed},
        {"a\n\nb\n", "", "https://", stNotListed},
        // Line ends of every platform.
        {"x.org\r\nexample.com\r\n", "", "https://example.com", stAllowed},
        {"x.org\rexample.com\r", "", "https://example.com", stAllowed},
        {"x.org\rexample.com", "", "https://example.com", stAllowed},
        // A port that is not a number, or too large, is never a listed site.
        {"host:*\nhost\n", "", "https://host:abc", stNotListed},
        {"host:4464\nhost:*\nhost\n", "", "https://host:70000", stNotListed},
    };
    for (const auto& c : cases) {
        Lists(c.allow, c.block);
        // The check reads the lists without changing them, so calling it again for the message
        // gives the answer that failed.
        EXPECT_EQ(CheckSiteTrust(c.site), c.expected)
            << "site \"" << c.site << "\" allow \"" << c.allow << "\" block \"" << c.block << "\" gave "
            << TrustName(CheckSiteTrust(c.site));
    }
}

TEST_F(SiteTrust, ListsAreReadAgainAtEveryCheck)
{
    Lists("", "");
    EXPECT_EQ(CheckSiteTrust("https://example.com"), stNotListed);
    // Only the file changes between the checks, so a list kept in memory would still answer "not
    // listed". In the last step the same entry is in both lists, and allow wins.
    WriteFile(File("block_list"), "example.com\n");
    EXPECT_EQ(CheckSiteTrust("https://example.com"), stBlocked);
    WriteFile(File("allow_list"), "example.com\n");
    EXPECT_EQ(CheckSiteTrust("https://example.com"), stAllowed);
}

TEST_F(SiteTrust, OlderListNamesMigrateOnce)
{
    // Only the old names exist at this point. The first check copies them to the new names byte
    // for byte, the CR LF included, and leaves the old files in place.
    WriteFile(File("white_list"), "example.com\n");
    WriteFile(File("black_list"), "evil.com\r\n");
    EXPECT_EQ(CheckSiteTrust("https://example.com"), stAllowed);
    EXPECT_EQ(CheckSiteTrust("https://evil.com"), stBlocked);
    EXPECT_EQ(ReadFile(File("allow_list")), "example.com\n");
    EXPECT_EQ(ReadFile(File("block_list")), "evil.com\r\n");
    EXPECT_TRUE(std::filesystem::exists(File("white_list")));
    EXPECT_TRUE(std::filesystem::exists(File("black_list")));

    // Once the new file exists the old one is never read again.
    WriteFile(File("white_list"), "other.com\n");
    // If the old list were merged in again, a site removed from the new list would come back.
    EXPECT_EQ(CheckSiteTrust("https://other.com"), stNotListed);
    EXPECT_EQ(ReadFile(File("allow_list")), "example.com\n");
}

TEST_F(SiteTrust, MigrationKeepsAnExistingList)
{
    WriteFile(File("allow_list"), "kept.com\n");
    WriteFile(File("white_list"), "old.com\n");
    // Called directly, without a check. The allow list is kept although an older one lies beside
    // it, and the block list, having no older file, is created empty.
    NormalizeAllowBlockLists();
    EXPECT_EQ(ReadFile(File("allow_list")), "kept.com\n");
    EXPECT_EQ(ReadFile(File("block_list")), "");
}

TEST_F(SiteTrust, LocalResourcesMatchExactEntriesOnly)
{
    Lists("192.168.1.20:*\n*.1.20:9100\n*.example.com\nprinter.example.com:9100\nAA:BB:CC:DD:EE:FF\n"
          "/dev/ttyUSB0\nipp://printer.local:631/ipp/print\n",
          "10.0.0.5:9100\n");
    struct Case {
        const char* resource;
        TSiteTrust expected;
    };
    // The whole text is compared, with case ignored. That is why "/dev/ttyusb0" matches the entry
    // "/dev/ttyUSB0", and why the printer's bare host and port do not match its ipp address.
    const Case cases[] = {
        {"192.168.1.20:9100", stNotListed},
        {"192.168.1.20", stNotListed},
        {"shop.example.com", stNotListed},
        {"PRINTER.example.com:9100", stAllowed},
        {"printer.example.com:9101", stNotListed},
        {"aa:bb:cc:dd:ee:ff", stAllowed},
        {"/dev/ttyUSB0", stAllowed},
        {"/dev/ttyusb0", stAllowed},
        {"/dev/ttyUSB1", stNotListed},
        {"ipp://printer.local:631/ipp/print", stAllowed},
        // The value connected to, not its host:port.
        {"ipp://printer.local:631/other", stNotListed},
        {"printer.local:631", stNotListed},
        {"10.0.0.5:9100", stBlocked},
        {"", stNotListed},
        {"*", stNotListed},
    };
    // The lists are written once, before the loop, since no row changes them.
    for (const auto& c : cases)
        EXPECT_EQ(CheckLocalResourceTrust(c.resource), c.expected) << c.resource;
}

TEST_F(SiteTrust, SitesManagerAddAppendsTheSiteUnchanged)
{
    // Neither the folder nor the file exists yet.
    // Lines end the platform's way: LF, CR LF on Windows.
#ifdef _WIN32
    const std::string eol = "\r\n";
#else
    const std::string eol = "\n";
#endif
    // The entry is stored with its case and blanks as given; lowering happens when a site is
    // checked, as the check below shows.
    SitesManagerAdd("Shop.Example.COM:8443", true);
    EXPECT_EQ(ReadFile(File("allow_list")), "Shop.Example.COM:8443" + eol);
    SitesManagerAdd(" spaced ", true);
    EXPECT_EQ(ReadFile(File("allow_list")), "Shop.Example.COM:8443" + eol + " spaced " + eol);
    EXPECT_EQ(CheckSiteTrust("https://shop.example.com:8443"), stAllowed);

    // Mixed line ends and a last line without one: adding has to finish "b.com" first, or the new
    // entry would run on into it as "b.comc.com". The expected text shows that the older lines get
    // the platform's line end too.
    WriteFile(File("block_list"), "a.com\r\nb.com");
    SitesManagerAdd("c.com", false);
    EXPECT_EQ(ReadFile(File("block_list")), "a.com" + eol + "b.com" + eol + "c.com" + eol);

    // No temporary file stays behind.
    size_t files = 0;
    // Counts all entries of the folder, whatever their names, so a leftover is noticed without
    // knowing how a temporary file is called.
    for (auto& e : std::filesystem::directory_iterator(home.AgentDir())) {
        (void)e;
        ++files;
    }
    // The allow list and the block list.
    EXPECT_EQ(files, 2u);
}

TEST(SiteNormalize, EntryFormsFromSitesOriginsAndUrls)
{
    struct Case {
        std::string site;
        const char* entry; // nullptr: refused
    };
    const Case cases[] = {
        {"Shop.Example", "shop.example"},
        {"  shop.example:8443 ", "shop.example:8443"},
        {"shop.example:*", "shop.example:*"},
        {"*.Example.com", "*.example.com"},
        {"*.example.com:9100", "*.example.com:9100"},
        {"*.example.com:*", "*.example.com:*"},
        {"127.0.0.1:9100", "127.0.0.1:9100"},
        {"[::1]:8080", "[::1]:8080"},
        {"AA:BB:CC:DD:EE:0F", "aa:bb:cc:dd:ee:0f"},
        // Origins and URLs: host and port; the scheme's default port is what
        // a browser leaves out of the origin.
        {"https://Shop.Example", "shop.example"},
        {"https://shop.example:443", "shop.example"},
        {"http://shop.example:80/", "shop.example"},
        {"https://shop.example:80", "shop.example:80"},
        {"wss://shop.example:8443/path?q=1#f", "shop.example:8443"},
        {"https://[::1]:8443", "[::1]:8443"},
        {"shop.example:443", "shop.example:443"}, // no scheme, so no default
        {"shop.example:0080", "shop.example:80"},
        // A local resource's own name is kept as given.
        {" /dev/ttyUSB0 ", "/dev/ttyUSB0"},
        {"HD Webcam (USB) B\xC3\xBC" "ro", "HD Webcam (USB) B\xC3\xBC" "ro"},
        {"COM3", "com3"},
        // Refused.
        {"", nullptr},
        {"*", nullptr},
        {"*.", nullptr},
        {"a.*.example", nullptr},
        {"shop*.example", nullptr},
        {"*.*.example", nullptr},
        {"*:80", nullptr},
        {"shop..example", nullptr},
        {".shop.example", nullptr},
        {"shop.example.", nullptr},
        {"shop.example:", nullptr},
        {"shop.example:0", nullptr},
        {"shop.example:65536", nullptr},
        {"shop.example:12x", nullptr},
        {"shop.example:80:81", nullptr},
        {"https://shop.example:12x/", nullptr},
        {"https://user@shop.example", nullptr},
        {"allowed.example@other.example", nullptr},
        {"[::1", nullptr},
        {"[evil.example]:80", nullptr},
        {"://shop.example", nullptr},
        {"https://", nullptr},
        {"Webcam \xC3", nullptr}, // no UTF-8
        {"Webcam *", nullptr},
        {"Web cam:1", nullptr},
        {"Webcam @home", nullptr},
        {"shop.example\n*.com", nullptr},
        {"shop.example\r", nullptr},
        {std::string("shop.example\0.evil", 18), nullptr},
        {"shop.\x1b[2Jexample", nullptr},
        {"shop.example\x7f", nullptr},
        {std::string(252, 'a') + ".com", nullptr}, // 256 characters
        {" " + std::string(251, 'a') + ".com", nullptr}, // the text given counts, not the trimmed one
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.site);
        if (c.entry)
            EXPECT_EQ(NormalizeSite(c.site), c.entry);
        else
            EXPECT_THROW(NormalizeSite(c.site), Exception);
    }
    // The longest entry that is written.
    const std::string longest = std::string(251, 'a') + ".com";
    EXPECT_EQ(NormalizeSite(longest), longest);
}

TEST_F(SiteTrust, SitesManagerAddSkipsEntriesAlreadyListed)
{
    Lists("Shop.Example\n", "");
    SitesManagerAdd("shop.example", true);
    SitesManagerAdd("other.example", true);
    SitesManagerAdd("OTHER.example", true);
    const std::string eol = ReadFile(File("allow_list")).find('\r') != std::string::npos ? "\r\n" : "\n";
    EXPECT_EQ(ReadFile(File("allow_list")), "Shop.Example" + eol + "other.example" + eol);
}

TEST_F(SiteTrust, SitesManagerAddFailures)
{
    // A line break would smuggle in a second entry; every list is read on
    // every connection, so an entry stays short.
    const std::string refused[] = {"good.com\n*.com", "good.com\r*.com", "good.com\t", "good\x1b.com",
                                   std::string(256, 'a'), std::string(50u << 20, 'a')};
    for (const std::string& site : refused)
        EXPECT_THROW(SitesManagerAdd(site, true), Exception) << site.size();
    EXPECT_FALSE(std::filesystem::exists(File("allow_list")) && !ReadFile(File("allow_list")).empty());
    EXPECT_EQ(CheckSiteTrust("https://evil.com"), stNotListed);

    // The agent folder cannot be made: its place holds a file.
    std::filesystem::remove_all(home.AgentDir());
    WriteFile(home.AgentDir(), "not a folder");
    EXPECT_THROW(SitesManagerAdd("a.com", true), Exception);
    EXPECT_EQ(CheckSiteTrust("https://a.com"), stNotListed);
}

TEST_F(SiteTrust, ReadOnlyListIsNotReplaced)
{
    Lists("a.com\n", "");
    // The write permission is taken from the file only; the folder stays writable. Replacing the
    // list by renaming a new file over it would still work there, so the refusal has to come from
    // the mode of the file itself.
    std::filesystem::permissions(File("allow_list"), std::filesystem::perms::owner_read);
    // Root may write any file: the case runs as an unprivileged user.
    const int rc = orvn::test::RunAsTestUser(home.Path(), [&] {
        try {
            SitesManagerAdd("b.com", true);
            return 1; // no failure raised
        } catch (const Exception&) {
        }
        return ReadFile(File("allow_list")) == "a.com\n" ? 0 : 2;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(ReadFile(File("allow_list")), "a.com\n");
}
