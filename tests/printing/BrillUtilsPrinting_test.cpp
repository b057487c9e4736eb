/*
 * Checks the Base64 coding and the icon lookup from files, with no print server involved. Fixed
 * pairs are compared in both directions, then lenient and malformed input, then a large round
 * trip. The icon test writes small files to a temporary folder and asks for them first without a
 * renderer, then with one. The renderer outlives the test that sets it, so it is reset to null at
 * the end.
 */
#include "printing/BrillUtilsPrinting.h"

#include <gtest/gtest.h>

#include "tests/support/TestEnv.h"

namespace orvn {
namespace {

TEST(BrillUtilsPrintingTest, Base64AndIconSizes)
{
    const std::pair<std::string, std::string> cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xff\xfe\xfd", "//79"}};
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(out, Base64Encode(ByteArray(in.begin(), in.end())));
    }
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(ByteArray(in.begin(), in.end()), Base64Decode(out)) << out;
    }
    // Padding is optional, spaces and line breaks are skipped.
    const std::pair<std::string, std::string> lenient[] = {
        {"Zg", "f"}, {"Zm8", "fo"}, {"Zm9v\r\nYg", "foob"}, {" Zm 8= ", "fo"}, {"", ""}};
    for (const auto& [in, out] : lenient) {
        EXPECT_EQ(ByteArray(out.begin(), out.end()), Base64Decode(in)) << in;
    }
    // A lone character holds six bits, less than one byte. The others have the wrong amount of
    // padding, data after the padding, or characters outside the alphabet.
    for (const char* bad : {"A", "Zg=", "Zg===", "Zm8==", "Zg==Zg", "Zm9v=", "a*b=", "Zm\x80v"}) {
        EXPECT_THROW(Base64Decode(bad), Exception) << bad;
    }
    // 100001 is 3 * 33333 + 2, so the text ends in a padded group.
    const std::string big(100001, '\x5a');
    EXPECT_EQ(ByteArray(big.begin(), big.end()), Base64Decode(Base64Encode(ByteArray(big.begin(), big.end()))));
    const std::pair<int, int> sizes[] = {{0, 32}, {1, 16}, {2, 32}, {3, 48}, {4, 256}, {9, 256}, {-1, 0}};
    for (const auto& [index, pixels] : sizes) {
        EXPECT_EQ(pixels, PrinterIconPixels(index)) << index;
    }
}

TEST(BrillUtilsPrintingTest, IconFileNeedsTheRequestedSizeWithoutARenderer)
{
    test::TempDir dir;
    // A PNG header of 16 x 16: usable for index 1 only; not a PNG: never.
    std::string png("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\0\x10\0\0\0\x10\x08\x06\0\0\0", 29);
    // The explicit length 29 keeps the zero bytes: 8 of signature, 4 of length, 4 of type and 13
    // of header data.
    test::WriteFile(dir.Path() / "icon.png", png);
    test::WriteFile(dir.Path() / "icon.txt", "not an image");
    EXPECT_EQ(Base64Encode(ByteArray(png.begin(), png.end())), GetPrinterIcon((dir.Path() / "icon.png").string(), 1));
    EXPECT_EQ("", GetPrinterIcon((dir.Path() / "icon.png").string(), 3));
    EXPECT_EQ("", GetPrinterIcon((dir.Path() / "icon.txt").string(), 1));
    EXPECT_EQ("", GetPrinterIcon((dir.Path() / "missing.png").string(), 1));
    EXPECT_EQ("", GetPrinterIcon(dir.Str(), 1)); // a folder
    EXPECT_EQ("", GetPrinterIcon("", 1));

    // With a renderer every image goes through it.
    SetPrinterIconRenderer([](const ByteArray& image, int32_t pixels) {
        return image.size() > 5 ? ByteArray{static_cast<uint8_t>(pixels)} : ByteArray{};
    });
    // The text file refused above now succeeds, because the renderer alone decides; index 3
    // reaches it as 48 pixels.
    EXPECT_EQ(Base64Encode(ByteArray{48}), GetPrinterIcon((dir.Path() / "icon.txt").string(), 3));
    SetPrinterIconRenderer(nullptr);
}

} // namespace
} // namespace orvn
