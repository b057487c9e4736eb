// What a scan makes of option descriptors and frames, for the paths the SANE
// test backend never takes: feeders, colour modes, constrained values, the
// resolution taken, line art, 16-bit samples, separate colour frames and the
// page byte cap.
#include "scanning/ScanFrames.h"

#include <cstring>

#include <gtest/gtest.h>

namespace orvn {
namespace {

using TStrings = std::vector<std::string>;

TEST(ScanOptions, TheFeederAndColourModeAreChosenByName)
{
    struct TCase {
        TStrings sources;
        std::optional<std::string> feeder;
    } feeders[] = {
        {{"Flatbed", "ADF Duplex", "ADF Front"}, "ADF Front"},
        {{"Flatbed", "Automatic Document Feeder", "ADF Duplex"}, "Automatic Document Feeder"},
        {{"Flatbed", "ADF Duplex", "Duplex feeder"}, "ADF Duplex"},
        {{"Flatbed", "adf back"}, "adf back"},
        {{"Flatbed", "Transparency Unit"}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const TCase& c : feeders)
        EXPECT_EQ(c.feeder, FeederSource(c.sources)) << testing::PrintToString(c.sources);

    struct TModeCase {
        TStrings modes;
        std::optional<std::string> color;
    } modes[] = {
        {{"Lineart", "Gray", "Color"}, "Color"},
        {{"Gray", "COLOR", "Color"}, "Color"},
        {{"Gray", "COLOR"}, "COLOR"},
        {{"Gray", "Color Lineart"}, std::nullopt},
    };
    for (const TModeCase& c : modes)
        EXPECT_EQ(c.color, ColorMode(c.modes)) << testing::PrintToString(c.modes);
}

TEST(ScanOptions, ANumberTakesTheNearestAllowedValueAndTheTakenResolutionWins)
{
    auto range = [](int32_t min, int32_t max, int32_t quant) {
        TNumberConstraint c;
        c.Kind = TNumberConstraint::Range;
        c.Min = min;
        c.Max = max;
        c.Quant = quant;
        return c;
    };
    TNumberConstraint list;
    list.Kind = TNumberConstraint::List;
    list.Values = {75, 150, 300, 600};
    struct TCase {
        TNumberConstraint constraint;
        int32_t wanted;
        int32_t allowed;
    } cases[] = {
        {range(50, 1200, 0), 9600, 1200},
        {range(50, 1200, 0), 10, 50},
        {range(50, 1200, 0), 333, 333},
        {range(75, 600, 25), 310, 300},
        {range(75, 600, 25), 313, 325},
        {range(75, 660, 100), 700, 660}, // the step nearest is past the maximum: the maximum
        {list, 200, 150},
        {list, 250, 300},
        {list, 2400, 600},
        {list, 225, 150}, // equally near: the first listed
        {TNumberConstraint{}, 123, 123},
        {TNumberConstraint{TNumberConstraint::List, 0, 0, 0, {}}, 123, 123},
    };
    for (const TCase& c : cases)
        EXPECT_EQ(c.allowed, AllowedValue(c.constraint, c.wanted)) << c.wanted;

    struct TTaken {
        std::optional<double> taken;
        int32_t resolution;
    } taken[] = {
        {299.6, 300}, {600.0, 600}, {std::nullopt, 200}, {0.5, 200}, {1e12, 200},
    };
    for (const TTaken& t : taken)
        EXPECT_EQ(t.resolution, TakenResolution(t.taken, 200)) << (t.taken ? *t.taken : -1);
}

ByteArray Bytes(std::initializer_list<int> values)
{
    ByteArray bytes;
    for (int v : values)
        bytes.push_back(static_cast<uint8_t>(v));
    return bytes;
}

// 16-bit samples as the scanner sends them, in this machine's order.
ByteArray Samples16(std::initializer_list<uint16_t> values)
{
    ByteArray bytes(values.size() * 2);
    size_t at = 0;
    for (uint16_t v : values) {
        std::memcpy(bytes.data() + at, &v, 2);
        at += 2;
    }
    return bytes;
}

TFrameFormat Format(TFrameFormat::TKind kind, int32_t pixels, int32_t bytesPerLine, int32_t lines, int32_t depth)
{
    TFrameFormat f;
    f.Kind = kind;
    f.PixelsPerLine = pixels;
    f.BytesPerLine = bytesPerLine;
    f.Lines = lines;
    f.Depth = depth;
    return f;
}

TEST(ScanFrames, OneFrameBecomesPixelsAtEightBits)
{
    struct TCase {
        const char* what;
        TFrameFormat format;
        ByteArray raw;
        int32_t width, height, channels;
        ByteArray pixels;
    } cases[] = {
        // A set bit is black, the most significant first; the padding bits of a line are no pixels.
        {"line art", Format(TFrameFormat::Gray, 10, 2, 2, 1), Bytes({0xA0, 0x40, 0xFF, 0xC0}), 10, 2, 1,
         Bytes({0, 255, 0, 255, 255, 255, 255, 255, 255, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
        {"16-bit grey", Format(TFrameFormat::Gray, 2, 4, 1, 16), Samples16({0x12FF, 0xFF00}), 2, 1, 1,
         Bytes({0x12, 0xFF})},
        {"16-bit colour", Format(TFrameFormat::RGB, 1, 6, 1, 16), Samples16({0x0102, 0x8000, 0xFFFF}), 1, 1, 3,
         Bytes({0x01, 0x80, 0xFF})},
        // Bytes past a line's pixels are padding; lines past the told height are dropped.
        {"padded colour", Format(TFrameFormat::RGB, 1, 4, 1, 8), Bytes({1, 2, 3, 9, 4, 5, 6, 9}), 1, 1, 3,
         Bytes({1, 2, 3})},
        // A hand scanner tells its height by ending; a partial last line is no line.
        {"height by its end", Format(TFrameFormat::Gray, 2, 2, -1, 8), Bytes({1, 2, 3, 4, 5}), 2, 2, 1,
         Bytes({1, 2, 3, 4})},
        // A page that ended early is as high as its lines.
        {"ended early", Format(TFrameFormat::Gray, 1, 1, 5, 8), Bytes({7, 8}), 1, 2, 1, Bytes({7, 8})},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.what);
        TScanImage image;
        AddFrame(image, true, c.format, c.raw);
        EXPECT_EQ(c.width, image.Width);
        EXPECT_EQ(c.height, image.Height);
        EXPECT_EQ(c.channels, image.Channels);
        EXPECT_EQ(c.pixels, image.Pixels);
    }
}

TEST(ScanFrames, ColourFramesFillTheirChannelsAndBadFramesFail)
{
    TScanImage image;
    AddFrame(image, true, Format(TFrameFormat::Red, 2, 2, 1, 8), Bytes({10, 11}));
    AddFrame(image, false, Format(TFrameFormat::Blue, 2, 4, 1, 16), Samples16({0x3000, 0x31FF}));
    // A shorter and narrower frame fills what it covers.
    AddFrame(image, false, Format(TFrameFormat::Green, 1, 1, 1, 8), Bytes({20}));
    EXPECT_EQ(Bytes({10, 20, 0x30, 11, 0, 0x31}), image.Pixels);

    const std::string unusable = "Scan failed: the scanner reported an unusable image format";
    const std::string noImage = "Scan failed: the scanner sent no image";
    TScanImage grey;
    AddFrame(grey, true, Format(TFrameFormat::Gray, 1, 1, 1, 8), Bytes({1}));
    TScanImage rgb;
    AddFrame(rgb, true, Format(TFrameFormat::RGB, 1, 3, 1, 8), Bytes({1, 2, 3}));
    struct TCase {
        const char* what;
        TScanImage image;
        bool first;
        TFrameFormat format;
        ByteArray raw;
        std::string failure;
    } cases[] = {
        {"one colour onto grey", grey, false, Format(TFrameFormat::Red, 1, 1, 1, 8), Bytes({1}), unusable},
        {"a whole frame after the first", rgb, false, Format(TFrameFormat::RGB, 1, 3, 1, 8), Bytes({1, 2, 3}),
         unusable},
        {"depth 4", {}, true, Format(TFrameFormat::Gray, 2, 1, 1, 4), Bytes({1}), unusable},
        {"lines shorter than their pixels", {}, true, Format(TFrameFormat::RGB, 2, 5, 1, 8), Bytes({1, 2, 3, 4, 5}),
         unusable},
        {"line art one byte short", {}, true, Format(TFrameFormat::Gray, 9, 1, 1, 1), Bytes({1}), unusable},
        {"no lines told", {}, true, Format(TFrameFormat::Gray, 1, 1, 0, 8), Bytes({1}), unusable},
        {"less than a line", {}, true, Format(TFrameFormat::Gray, 4, 4, 1, 8), Bytes({1, 2, 3}), noImage},
    };
    for (TCase& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            AddFrame(c.image, c.first, c.format, c.raw);
            ADD_FAILURE() << "added";
        } catch (const Exception& e) {
            EXPECT_EQ(c.failure, e.what());
        }
    }
}

TEST(ScanFrames, APageStopsAtItsByteCap)
{
    EXPECT_NO_THROW(CheckFrameBytes(kMaxScanBytes));
    EXPECT_NO_THROW(CheckFrameBytes(100, 100));
    for (const auto& [bytes, cap] : {std::pair<size_t, size_t>{kMaxScanBytes + 1, kMaxScanBytes}, {101, 100}}) {
        try {
            CheckFrameBytes(bytes, cap);
            ADD_FAILURE() << bytes;
        } catch (const Exception& e) {
            EXPECT_STREQ("Scan failed: the scanned image is too large", e.what());
        }
    }
    // An A4 page in colour at 1200 dpi fits.
    const size_t a4 = size_t(9921) * 14031 * 3;
    EXPECT_NO_THROW(CheckFrameBytes(a4));
}

} // namespace
} // namespace orvn
