// The scan-job keys: defaults, wrong JSON types, the checks in their order and
// the conversions of the rotation and the threshold.
#include "scanning/ClientScanJobParser.h"

#include <gtest/gtest.h>

namespace orvn {
namespace {

// The constructor does all the checks, so a refused job leaves here as an Exception and a returned
// parser holds accepted values.
TClientScanJobParser Parse(const std::string& text) { return TClientScanJobParser(TJSONObject::parse(text)); }

std::string Failure(const std::string& text)
{
    try {
        Parse(text);
    } catch (const Exception& e) {
        return e.what();
    }
    // No check has this text, so a job accepted by mistake shows up as a plain mismatch in the
    // table below.
    return "(accepted)";
}

TEST(ClientScanJobParser, ANameAndAResolutionAskForAColourJpegOfFullQuality)
{
    const TClientScanJobParser p = Parse(R"({"scanner_name": "S", "resolution": 300})");
    EXPECT_EQ("S", p.ScannerName);
    EXPECT_EQ(300, p.Resolution);
    EXPECT_EQ(pmColor, p.PixelColorMode);
    EXPECT_EQ(ifJPG, p.ImageFormat);
    EXPECT_EQ(100, p.JpgCompressionQuality);
    EXPECT_EQ(128, p.Threshold);
    EXPECT_EQ(0, p.Dither);
    EXPECT_EQ(1, p.FeederCount);
    // The one switch here that is on when its key is absent.
    EXPECT_TRUE(p.ShowProgressUI);
    EXPECT_FALSE(p.EnableFeeder || p.EnableDuplex || p.ShowUI || p.UseVideoDevice);
    EXPECT_EQ(0, p.RotAngle);
    EXPECT_EQ("", p.PdfTitle);
}

TEST(ClientScanJobParser, EveryKeyIsReadWhenGivenWithItsType)
{
    // The literal needs its json delimiter: the title "Invoice (1)" contains a closing parenthesis
    // followed by a quote, which would end a plain raw string early.
    const TClientScanJobParser p = Parse(R"json({"scanner_name": "Acme X1", "resolution": 150, "enable_duplex": true,
        "enable_feeder": true, "feeder_count": 5, "show_UI": true, "show_progress_UI": false, "pixel_mode": 2,
        "output_image_format": 3, "jpg_compression_quality": 40, "threshold": 300, "dither": 7,
        "pdf_title": "Invoice (1)", "tiff_compression": 2048, "png_compression": 9, "rot_angle": 90})json");
    EXPECT_EQ("Acme X1", p.ScannerName);
    EXPECT_EQ(150, p.Resolution);
    EXPECT_TRUE(p.EnableDuplex && p.EnableFeeder && p.ShowUI);
    EXPECT_FALSE(p.ShowProgressUI);
    EXPECT_EQ(5, p.FeederCount);
    EXPECT_EQ(pmBlackAndWhite, p.PixelColorMode);
    EXPECT_EQ(ifPDF, p.ImageFormat);
    EXPECT_EQ(40, p.JpgCompressionQuality);
    EXPECT_EQ(44, p.Threshold); // the low 8 bits of 300
    EXPECT_EQ(7, p.Dither);
    EXPECT_EQ("Invoice (1)", p.PdfTitle);
    EXPECT_EQ(2048, p.TiffCompression);
    EXPECT_EQ(9, p.PngCompression);
    // 90 clockwise is stored as 360 - 90 = 270 counter-clockwise.
    EXPECT_EQ(270, p.RotAngle);
}

TEST(ClientScanJobParser, KeysOfAnotherTypeTakeTheirDefaults)
{
    // An optional key of the wrong type is no error and is not converted: "2" does not become
    // black and white, nor 1 a true. The required name and resolution differ, as a wrong type
    // there refuses the job.
    const TClientScanJobParser p = Parse(R"({"scanner_name": "S", "resolution": 300, "pixel_mode": "2",
        "output_image_format": true, "enable_feeder": 1, "show_progress_UI": "false", "threshold": [1],
        "pdf_title": 5, "rot_angle": "90", "dither": null, "feeder_count": 2.5})");
    EXPECT_EQ(pmColor, p.PixelColorMode);
    EXPECT_EQ(ifJPG, p.ImageFormat);
    EXPECT_FALSE(p.EnableFeeder);
    EXPECT_TRUE(p.ShowProgressUI);
    EXPECT_EQ(128, p.Threshold);
    EXPECT_EQ("", p.PdfTitle);
    EXPECT_EQ(0, p.RotAngle);
    EXPECT_EQ(0, p.Dither);
    // A decimal still counts as a number, so 2.5 gives 2 and not the default of 1.
    EXPECT_EQ(2, p.FeederCount); // a decimal rounds halves to even
}

TEST(ClientScanJobParser, TheFirstFailingCheckInTheKeysOrderGivesItsText)
{
    // Rows with two faults fix the order of the checks: name, resolution, pixel mode, then image
    // format. With pixel mode 3 and format 4 both out of range, the pixel mode's text comes back.
    // 4294967296 is 2 to the power of 32, too large for 32 bits, and is refused like 0. A camera
    // job without a resolution gets as far as the pixel mode, so that check is not made for it.
    const struct {
        const char* json;
        const char* text;
    } cases[] = {
        {R"({})", "Scanner name is required"},
        {R"({"scanner_name": "", "resolution": 300})", "Scanner name is required"},
        {R"({"scanner_name": 7, "resolution": 300})", "Scanner name is required"},
        {R"({"scanner_name": "S"})", "Resolution is required"},
        {R"({"scanner_name": "S", "resolution": "300"})", "Resolution is required"},
        {R"({"scanner_name": "S", "resolution": 0})", "Resolution is required"},
        {R"({"scanner_name": "S", "resolution": -300})", "Resolution is required"},
        {R"({"scanner_name": "S", "resolution": 4294967296})", "Resolution is required"},
        {R"({"scanner_name": "S", "resolution": 300, "pixel_mode": 3, "output_image_format": 4})", "Invalid pixel mode"},
        {R"({"scanner_name": "S", "resolution": 300, "pixel_mode": -1})", "Invalid pixel mode"},
        {R"({"scanner_name": "S", "resolution": 300, "output_image_format": 4})", "Invalid output image format"},
        {R"({"scanner_name": "S", "resolution": 300, "output_image_format": -1})", "Invalid output image format"},
        {R"({"scanner_name": "S", "resolution": 300, "dither": 8})", "Invalid dither"},
        {R"({"use_video_device": true})", "Video device name is required"},
        {R"({"use_video_device": true, "video_device_name": "", "pixel_mode": 9})", "Video device name is required"},
        {R"({"use_video_device": true, "video_device_name": "Cam", "pixel_mode": 9})", "Invalid pixel mode"},
        {R"({"resolution": 0, "pixel_mode": 9})", "Scanner name is required"},
    };
    // The JSON is printed with a mismatch, since the rows have no names of their own.
    for (const auto& c : cases)
        EXPECT_EQ(c.text, Failure(c.json)) << c.json;
}

// The scanner keys are valid here and still ignored. The fields keep zero, false or empty, not the
// defaults of a scanner job, where the progress window is on and the feeder count is 1.
TEST(ClientScanJobParser, ACameraJobReadsNoScannerKeys)
{
    const TClientScanJobParser p = Parse(R"({"use_video_device": true, "video_device_name": "Cam",
        "scanner_name": "S", "resolution": 300, "enable_feeder": true, "show_progress_UI": true, "feeder_count": 3})");
    EXPECT_TRUE(p.UseVideoDevice);
    EXPECT_EQ("Cam", p.VideoDeviceName);
    EXPECT_EQ("", p.ScannerName);
    EXPECT_EQ(0, p.Resolution);
    EXPECT_FALSE(p.EnableFeeder || p.ShowProgressUI);
    EXPECT_EQ(0, p.FeederCount);
}

TEST(ClientScanJobParser, ClockwiseAnglesBecomeTheLibrarysCounterClockwiseOnes)
{
    // Angles from 1 to 359 become 360 minus the angle, and whole turns become 0. A negative angle
    // such as -90 is kept as it is, while values too large for 32 bits, on either side, become -1.
    // 89.5 is rounded to 90 first and so gives 270.
    const struct {
        const char* angle;
        int32_t stored;
    } cases[] = {{"90", 270}, {"1", 359}, {"359", 1}, {"180", 180}, {"360", 0}, {"720", 0},
                 {"0", 0},    {"-90", -90}, {"-5000000000", -1}, {"1e30", -1}, {"89.5", 270}};
    // The angle is pasted in as text so that the JSON reader meets 1e30 and 89.5 as a client would
    // write them.
    for (const auto& c : cases)
        EXPECT_EQ(c.stored, Parse(std::string(R"({"scanner_name": "S", "resolution": 1, "rot_angle": )") + c.angle +
                                  "}")
                                .RotAngle)
            << c.angle;
}

// There is an upper limit, 8 being refused in the table above, but negative values pass and are
// not folded into one: -40 stays -40. Code that reads Dither must therefore test for below zero,
// not for -1.
TEST(ClientScanJobParser, DitherBelowZeroMeansNeitherAndIsKept)
{
    EXPECT_EQ(-1, Parse(R"({"scanner_name": "S", "resolution": 1, "dither": -1})").Dither);
    EXPECT_EQ(-40, Parse(R"({"scanner_name": "S", "resolution": 1, "dither": -40})").Dither);
    EXPECT_EQ(1, Parse(R"({"scanner_name": "S", "resolution": 1, "dither": 1})").Dither);
}

} // namespace
} // namespace orvn
