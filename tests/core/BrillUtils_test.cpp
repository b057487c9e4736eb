/*
 * Runs tables of input and expected output through the helpers for trimming, splitting, bytes,
 * addresses, URLs and temporary names. The calls need no files or settings, so the tests can run
 * in any order. Most helpers return a new value, but the two fetch functions also shorten the
 * string they are given. The suite name is shared with the Linux tests, so test names must differ
 * if both are linked into one program.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <set>

#include "Version.h"
#include "core/BrillUtils.h"
#include "tests/support/TestEnv.h"

using namespace orvn;
using orvn::test::IsUpperHex;
using orvn::test::ReadFile;
using orvn::test::TempDir;
using orvn::test::TempHome;
using orvn::test::WriteFile;

TEST(BrillUtils, TrimRemovesSpacesOnly)
{
    EXPECT_EQ(TrimSPLeft("  a b  "), "a b  ");
    EXPECT_EQ(TrimSPRight("  a b  "), "  a b");
    EXPECT_EQ(TrimSP("  a b  "), "a b");
    EXPECT_EQ(TrimSP("   "), "");
    // Header values keep tabs and line ends: only the space counts.
    EXPECT_EQ(TrimSP("\ta\r"), "\ta\r");
}

TEST(BrillUtils, SeparateAndFetch)
{
    struct Case {
        std::string value, delimiter, left, right, fetchBin, restBin, fetch, rest;
    };
    // Without the delimiter both SeparateLeft and SeparateRight return the whole text, while the
    // fetch functions return it and leave nothing behind. The cut is at the first delimiter: "k:
    // v: w" gives "k" and " v: w". FetchBin keeps the spaces around the cut and Fetch trims both
    // parts.
    const Case cases[] = {
        {"a , b", ",", "a ", " b", "a ", " b", "a", "b"},
        {"abc", ",", "abc", "abc", "abc", "", "abc", ""},
        {"abc", "x", "abc", "abc", "abc", "", "abc", ""},
        {"k: v: w", ":", "k", " v: w", "k", " v: w", "k", "v: w"},
        {"a--b--c", "--", "a", "b--c", "a", "b--c", "a", "b--c"},
        {",b", ",", "", "b", "", "b", "", "b"},
        {"a,", ",", "a", "", "a", "", "a", ""},
        {"", ",", "", "", "", "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value + " / " + c.delimiter);
        EXPECT_EQ(SeparateLeft(c.value, c.delimiter), c.left);
        EXPECT_EQ(SeparateRight(c.value, c.delimiter), c.right);
        // The fetch functions cut the taken part and the delimiter off their argument, so each
        // works on a fresh copy.
        std::string v = c.value;
        EXPECT_EQ(FetchBin(v, c.delimiter), c.fetchBin);
        EXPECT_EQ(v, c.restBin);
        v = c.value;
        EXPECT_EQ(Fetch(v, c.delimiter), c.fetch);
        EXPECT_EQ(v, c.rest);
    }
}

TEST(BrillUtils, BytesAndSmallTexts)
{
    // The lowest byte comes first, and the top bit of the fourth is the sign: {0, 0, 0, 0x80} is
    // INT32_MIN. Any length other than four gives 0.
    EXPECT_EQ(ConvertToInt({1, 0, 0, 0}), 1);
    EXPECT_EQ(ConvertToInt({255, 255, 255, 255}), -1);
    EXPECT_EQ(ConvertToInt({0x78, 0x56, 0x34, 0x12}), 0x12345678);
    EXPECT_EQ(ConvertToInt({0, 0, 0, 0x80}), INT32_MIN);
    EXPECT_EQ(ConvertToInt({1, 0, 0}), 0);
    EXPECT_EQ(ConvertToInt({1, 0, 0, 0, 0}), 0);
    EXPECT_EQ(ConvertToInt({}), 0);

    EXPECT_EQ(Int64ToByte(0x0102030405060708), (ByteArray{8, 7, 6, 5, 4, 3, 2, 1}));
    EXPECT_EQ(Int64ToByte(-1), ByteArray(8, 255));

    EXPECT_EQ(BoolToStr(true), "true");
    EXPECT_EQ(BoolToStr(false), "false");
    // Each space becomes one underscore; runs are not merged and the ends are not trimmed.
    EXPECT_EQ(FormatPrinterNameForCups(" HP  Laser Jet "), "_HP__Laser_Jet_");
}

TEST(BrillUtils, IsIP)
{
    // Four decimal parts from 0 to 255 are needed. Spaces around a part and any number of leading
    // zeros are accepted; signs, tabs, hex marks and empty parts are not. 99999999999 does not fit
    // in 32 bits and must still be refused.
    const std::pair<const char*, bool> cases[] = {
        {"192.168.0.1", true},  {" 10.0.0.1 ", true},   {"10 . 0 . 0 . 1", true}, {"010.0.0.1", true},
        {"0.0.0.0", true},      {"255.255.255.255", true}, {"0000000000255.1.1.1", true},
        {"256.0.0.1", false},   {"1.2.3", false},       {"1.2.3.4.5", false},  {"+1.2.3.4", false},
        {"$1.2.3.4", false},    {"", false},            {"1..2.3", false},     {"1.2.3.", false},
        {".1.2.3", false},      {"1.2.3.-4", false},    {"1.2.3.4a", false},   {"a.b.c.d", false},
        {"99999999999.1.1.1", false}, {"1.2.3.4\t", false}, {"localhost", false},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(IsIP(text), expected) << '"' << text << '"';
}

TEST(BrillUtils, BluetoothAddressIsFoundAnywhere)
{
    // The address is searched for within the text. Lower case is left out of this table because
    // the Linux and Windows tests expect different answers for it.
    const std::pair<const char*, bool> cases[] = {
        {"00:1A:7D:DA:71:13", true},
        {"device 00:1A:7D:DA:71:13 here", true},
        {"00-1A-7D-DA-71-13", false},
        {"00:1A:7D:DA:71", false},
        {"00:1G:7D:DA:71:13", false},
        {"", false},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(ValidateBluetoothAddressFormat(text), expected) << text;
}

TEST(BrillUtils, URLExtractPath)
{
    // Text that starts with a slash comes back unchanged, query included. Otherwise host, query
    // and fragment are dropped and an address without a path gives "/". A bare word without a
    // slash is returned as it is.
    const std::pair<const char*, const char*> cases[] = {
        {"/setORVNInstance?user=u&port=1", "/setORVNInstance?user=u&port=1"},
        {"/", "/"},
        {"wss://localhost:28443/a/b?x=1#f", "/a/b"},
        {"https://example.com", "/"},
        {"https://example.com?q=1", "/"},
        {"https://example.com/p#frag", "/p"},
        {"https://user@example.com:8443/x/y/", "/x/y/"},
        {"getInstances", "getInstances"},
        {"localhost:28443/getInstances", "/getInstances"},
        {"//host/path?q", "//host/path?q"},
    };
    for (const auto& [url, path] : cases)
        EXPECT_EQ(URLExtractPath(url), path) << url;
}

TEST(BrillUtils, GenerateTempFileName)
{
    std::string a = GenerateTempFileName("");
    std::string b = GenerateTempFileName("");
    // The length is a prefix of three characters, "tmp" by default, plus 32 upper-case hex digits.
    // The Windows clean-up test recognises leftovers by this exact form, so the two must change
    // together.
    ASSERT_EQ(a.size(), 35u);
    EXPECT_EQ(a.substr(0, 3), "tmp");
    EXPECT_TRUE(IsUpperHex(a.substr(3))) << a;
    EXPECT_NE(a, b);
    std::string p = GenerateTempFileName("pfg");
    EXPECT_EQ(p.substr(0, 3), "pfg");
    EXPECT_EQ(p.size(), 35u);
}

