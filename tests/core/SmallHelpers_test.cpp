/*
 * Tests small helpers that do not depend on each other: SHA-256, HTML colour codes, reversing a
 * string list and choosing a MAC address. Most cases compare a result with fixed values from a
 * table. The hash tests also feed the same bytes as text, as a stream and in pieces, and expect
 * the same digest each time. The last test asks the running machine and can check only the form of
 * the answer.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/BrillFileStream.h"
#include "core/HTMLColor.h"
#include "core/NetUtils.h"
#include "core/SESHA256.h"
#include "core/UFunctionalStringList.h"
#include "tests/support/TestEnv.h"

namespace orvn {
namespace {

TEST(SHA256, StandardVectors)
{
    struct Case {
        std::string input;
        const char* digest;
    };
    // The last row is 15625 full blocks of 64 bytes, so its padding needs a block of its own.
    const Case cases[] = {
        {"", "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855"},
        {"abc", "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248D6A61D20638B8E5C026930C3E6039A33CE45964FF2167F6ECEDD419DB06C1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
         "CF5B16A778AF8380036CE59E7B0492370B249B11E8F07A51AFAC45037AFEE9D1"},
        {std::string(1000000, 'a'), "CDC76E5C9914FB9281A1C7E284D73E67F1809A48A497200E046D39CCC7112CD0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SHA256ToStr(CalcSHA256(c.input)), c.digest) << "length " << c.input.size();
        // A new stream per row, as hashing starts at the current position and a stream already
        // read would have nothing left.
        TMemoryStream stream(c.input);
        EXPECT_EQ(SHA256ToStr(CalcSHA256(stream)), c.digest) << "stream of length " << c.input.size();
    }
}

TEST(SHA256, PaddingBoundaries)
{
    // Lengths around the 56-byte padding limit and the 64-byte block, fed whole
    // and in uneven pieces, must agree.
    for (size_t len : {55u, 56u, 63u, 64u, 65u, 119u, 120u, 128u}) {
        // Padding adds at least 9 bytes, one marker and eight for the length. 55 bytes therefore
        // fill one block exactly and 56 need a second; 119 and 120 are the same step one block
        // later.
        const std::string text(len, 'x');
        TSHA256Context ctx;
        // 7 does not divide 64, so pieces cross the block edge: the tenth covers bytes 63 to 69
        // and must be split between two blocks. The last piece is cut to what is left.
        for (size_t i = 0; i < len; i += 7)
            ctx.Update(text.data() + i, std::min<size_t>(7, len - i));
        EXPECT_EQ(SHA256ToStr(ctx.Final()), SHA256ToStr(CalcSHA256(text))) << len;
    }
    // Fixed digests as well, since the loop above would also pass if both ways were wrong alike.
    EXPECT_EQ(SHA256ToStr(CalcSHA256(std::string(55, 'a'))),
              "9F4390F8D30C2DD92EC9F095B65E2B9AE9B0A925A5258E241C9F1E910F734318");
    EXPECT_EQ(SHA256ToStr(CalcSHA256(std::string(64, 'a'))),
              "FFE054FE7AE0CB6DC65C3AF9B61D5209F439851DB43D0BA5997337DF154668EB");
}

TEST(SHA256, StreamHashedFromItsCurrentPosition)
{
    TMemoryStream stream(std::string("XYZabc"));
    // Skips "XYZ", so only "abc" may enter the digest.
    stream.SetPosition(3);
    EXPECT_EQ(SHA256ToStr(CalcSHA256(stream)), SHA256ToStr(CalcSHA256(std::string("abc"))));

    // Through a window over the middle of a larger stream.
    TMemoryStream inner(std::string("....abc...."));
    // The window runs from offset 4 up to, but not including, 7, which is just "abc".
    TBrillFileStream window(&inner, 4, 7);
    window.SetPosition(0);
    TSHA256Hash h = CalcSHA256(window);
    // The first word of the "abc" digest in the table above, which fixes the byte order within a
    // word.
    EXPECT_EQ(h[0], 0xba7816bfu); // words in FIPS order
}

TEST(HTMLColor, Codes)
{
    // An unusual default, so that a row expecting it cannot be met by a colour parsed by chance.
    constexpr uint32_t def = 0x123456;
    struct Case {
        const char* text;
        uint32_t colour;
        int32_t length;
    };
    // Red is in the lowest byte, and a three-digit code doubles each digit: "F0A" gives FF, 00 and
    // AA. The length counts the run of word characters after the "#", even when that run is no
    // valid colour and the default is returned, as for "#12345" with 5.
    const Case cases[] = {
        {"#1a2B3c", 0x1A + 0x2B * 256 + 0x3C * 65536, 6},
        {"#abc;", 0xAA + 0xBB * 256 + 0xCC * 65536, 3},
        {"F0A", 0xFF + 0x00 * 256 + 0xAA * 65536, 3},
        {"#12345", def, 5},
        {"#zz0000", def, 6},
        {"", def, 0},
        {"#", def, 0},
        {"##abc", def, 0},          // only one "#" is removed
        {"#000000 text", 0, 6},     // black is not the default
        {"#ffffff_", def, 7},       // "_" belongs to the run
        {"#ab\xC3\xA9", def, 2},    // non-ASCII letters end the run
    };
    for (const auto& c : cases) {
        // Starts at a value that no row expects, so a call that leaves the length unset fails.
        int32_t length = -1;
        EXPECT_EQ(SHTMLColorToColor(c.text, length, def), c.colour) << c.text;
        EXPECT_EQ(length, c.length) << c.text;
    }
}

TEST(FunctionalStringList, Reverse)
{
    const TFunctionalStringList list{"1", "2", "3", "4"};
    EXPECT_EQ(list.Reverse(), (TFunctionalStringList{"4", "3", "2", "1"}));
    EXPECT_EQ(list, (TFunctionalStringList{"1", "2", "3", "4"})); // original untouched
    EXPECT_TRUE(TFunctionalStringList{}.Reverse().empty());
}

TEST(NetUtils, PicksLowestIndexEthernetOrWifiThatIsUpAndHasSent)
{
    const auto mac = [](std::vector<TNetInterface> list) { return TNetUtils::ChooseMacAddress(list); };
    // Index 9 is above those of its rivals, so this entry wins only when the other one is ruled
    // out. Its lower-case address also shows that the result is put in upper case.
    const TNetInterface good{9, true, true, 10, "a4:83:e7:12:34:56"};
    EXPECT_EQ(mac({}), "");
    EXPECT_EQ(mac({good}), "A4:83:E7:12:34:56");
    // Each condition alone rules an interface out.
    EXPECT_EQ(mac({{2, false, true, 10, "02:00:00:00:00:02"}, good}), "A4:83:E7:12:34:56");
    EXPECT_EQ(mac({{2, true, false, 10, "02:00:00:00:00:02"}, good}), "A4:83:E7:12:34:56");
    EXPECT_EQ(mac({{2, true, true, 0, "02:00:00:00:00:02"}, good}), "A4:83:E7:12:34:56");
    EXPECT_EQ(mac({{2, true, true, 10, ""}, good}), "A4:83:E7:12:34:56");
    // The lowest index wins whatever the order; the first of equal ones stays.
    EXPECT_EQ(mac({good, {7, true, true, 1, "0a:bb:cc:dd:ee:ff"}}), "0A:BB:CC:DD:EE:FF");
    // The indexes are equal, so the position in the list decides and the first stays.
    EXPECT_EQ(mac({{7, true, true, 1, "0a:bb:cc:dd:ee:ff"}, {7, true, true, 1, "0b:00:00:00:00:00"}}), "0A:BB:CC:DD:EE:FF");
}

TEST(NetUtils, LiveAddressIsUpperCaseOrEmpty)
{
    const std::string mac = TNetUtils::GetMacAddress();
    // A machine may have no suitable interface, so an empty answer passes. Otherwise 17 characters
    // are expected: six pairs of digits and five colons.
    if (!mac.empty()) {
        ASSERT_EQ(mac.size(), 17u);
        for (char c : mac)
            EXPECT_TRUE(c == ':' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << mac;
    }
}

} // namespace
} // namespace orvn
