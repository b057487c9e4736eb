// A camera job's device over a fake camera and a fake dialog: the name
// lookup, the capture's start and single stop, the dialog's layout, and the
// picture's result in every format, or the text of a dialog closed without one.
#include <gtest/gtest.h>

#include "core/MainThread.h"
#include "scanning/Camera.h"
#include "scanning/ClientScanJobParser.h"
#include "scanning/ScannersWatcher.h"
#include "tests/scanning/ScanCheck.h"

namespace orvn {
namespace {

// 640 x 480 frames: the left half red, the right half blue, a black block in
// the top-left corner (64 x 48).
struct TCounts {
    // Opened counts each call of Open, a refused one included, while Closed counts calls of Close,
    // so the two may differ rightly only when opening fails.
    int Opened = 0, Closed = 0;
    // Stays -1 until an Open comes, so a device that opens no camera can't pass for one that
    // opened index 0.
    int32_t Index = -1;
};

struct TFakeCamera : TFrameSource {
    bool Opens = true;
    bool GivesFrames = true;
    // May be null: the layout test makes its cameras without counts, and Open and Close then
    // record nothing.
    TCounts* Counts = nullptr;
    bool Open(int32_t index) override
    {
        if (Counts) {
            ++Counts->Opened;
            // Noted before the result is known, so a refused Open leaves its index here too.
            Counts->Index = index;
        }
        return Opens;
    }
    int32_t FrameWidth() const override { return 640; }
    int32_t FrameHeight() const override { return 480; }
    bool Grab(TScanImage& frame) override
    {
        // The frame is left as the caller passed it when there is nothing to give.
        if (!GivesFrames)
            return false;
        frame = TScanImage{640, 480, 3, 96, ByteArray(640 * 480 * 3)};
        for (int y = 0; y < 480; ++y)
            for (int x = 0; x < 640; ++x) {
                uint8_t* p = &frame.Pixels[size_t(y * 640 + x) * 3];
                const bool block = x < 64 && y < 48;
                // The first channel is red and the third blue; the second is not written. At x =
                // 319 a pixel below the block is 255, 0, 0, and at x = 320 it is 0, 0, 255.
                p[0] = block || x >= 320 ? 0 : 255;
                p[2] = block || x < 320 ? 0 : 255;
            }
        return true;
    }
    void Close() override
    {
        if (Counts)
            ++Counts->Closed;
    }
};

class CameraDeviceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        SetMainThread(&main_);
        // CameraPlatform() hands out one shared object by reference, so its copy is taken before
        // the first change. The functions set below hold this fixture's address and must not stay
        // there after the test.
        saved_ = CameraPlatform();
        TCameraPlatform& p = CameraPlatform();
        p.Supported = true;
        // The device's index is its place in this list: "USB Video Device" is 1, the index Run
        // expects.
        p.ListDevices = [] { return std::vector<std::string>{"Front Camera", "USB Video Device"}; };
        // The switches are read when a camera is made, so a test can change opens_ and frames_
        // between two runs.
        p.NewFrameSource = [this] {
            auto camera = std::make_unique<TFakeCamera>();
            camera->Opens = opens_;
            camera->GivesFrames = frames_;
            camera->Counts = &counts_;
            return camera;
        };
        // Stands in for the user: one preview, which must succeed just when the camera gives
        // frames, then either the button (take_) or the close box, which returns false.
        p.ShowDialog = [this](TCameraPresenter& presenter) {
            ++shown_;
            TScanImage preview;
            EXPECT_EQ(frames_, presenter.RefreshPreview(preview));
            return take_ ? presenter.TakePicture() : false;
        };
    }
    void TearDown() override
    {
        CameraPlatform() = saved_;
        SetMainThread(nullptr);
    }

    struct Outcome {
        std::string Bytes;
        std::string Error;
    };
    // Runs one camera job from its JSON to its end and returns the picture's bytes or the error's
    // text. The keys follow a comma in the literal, so they can't be empty.
    Outcome Run(const std::string& keys)
    {
        TClientScanJobParser parser(TJSONObject::parse(R"({"use_video_device": true, "video_device_name": "usb video DEVICE", )" + keys + "}"));
        Outcome outcome;
        counts_ = TCounts{};
        try {
            TVideoScannerDevice device(parser);
            // Holds before StartScan: the constructor has already found the name, whatever its
            // letter case, and opened the camera. If the constructor throws, this check is passed
            // over.
            EXPECT_EQ(1, counts_.Index);
            // The bytes are copied inside the callback because the device, which owns them, ends
            // with the try block.
            device.OnScanFinished = [&](const void* sender) {
                EXPECT_EQ(&device, sender);
                outcome.Bytes.assign(device.ResultBytes.begin(), device.ResultBytes.end());
            };
            device.StartScan();
        } catch (const Exception& e) {
            outcome.Error = e.what();
        }
        // The camera is let go once, whatever happened.
        if (counts_.Opened) {
            // The device is destroyed by now, so a Close from its destructor counts as well. One
            // that opened must be closed exactly once, and one that refused to open not at all.
            EXPECT_EQ(opens_ ? 1 : 0, counts_.Closed);
        }
        return outcome;
    }

    QueueMainThread main_;
    TCameraPlatform saved_;
    TCounts counts_;
    bool opens_ = true, frames_ = true, take_ = true;
    int shown_ = 0;
};

TEST_F(CameraDeviceTest, APictureComesBackInTheAskedFormatTurnedOnceAndAsAPdfAt96Dpi)
{
    const Outcome pdf = Run(R"("output_image_format": 3, "pdf_title": "Cam")");
    ASSERT_TRUE(pdf.Error.empty()) << pdf.Error;
    const test::ScanResult p = test::Decode(pdf.Bytes);
    EXPECT_EQ("PDF", p.Format);
    // Points at 72 to the inch: 640 x 72 / 96 = 480 and 480 x 72 / 96 = 360.
    EXPECT_EQ(480, p.PageWidth);
    EXPECT_EQ(360, p.PageHeight);

    const Outcome jpeg = Run(R"("output_image_format": 0)");
    const test::ScanResult j = test::Decode(jpeg.Bytes);
    EXPECT_EQ("JPEG", j.Format);
    EXPECT_EQ(640, j.Width);
    EXPECT_EQ(24, j.BitsPerPixel);

    // Grey, turned 90 degrees clockwise once: the black block goes top right.
    const Outcome grey = Run(R"("output_image_format": 1, "pixel_mode": 0, "rot_angle": 90)");
    const test::ScanResult g = test::Decode(grey.Bytes);
    EXPECT_EQ("PNG", g.Format);
    ASSERT_EQ(480, g.Width);
    ASSERT_EQ(640, g.Height);
    EXPECT_EQ(8, g.BitsPerPixel);
    // A clockwise quarter turn takes (x, y) to (479 - y, x). So (470, 10) was (10, 9), inside the
    // block, and (10, 10) was (10, 469), in the red half. A second turn would have given 640 x 480
    // again.
    EXPECT_EQ(0u, test::PixelAt(g.Pixels, 470, 10) & 0xFF);
    EXPECT_NE(0u, test::PixelAt(g.Pixels, 10, 10) & 0xFF);
    EXPECT_EQ(3, shown_);
}

TEST_F(CameraDeviceTest, WithoutAPictureOrACameraTheJobFailsWithItsText)
{
    // The constructor alone must refuse an unknown name. If nothing is thrown, the empty string
    // returned makes the comparison fail.
    EXPECT_EQ("Video device name `Rear Camera` was not found.",
              [&] {
                  try {
                      TClientScanJobParser parser(
                          TJSONObject::parse(R"({"use_video_device": true, "video_device_name": "Rear Camera"})"));
                      TVideoScannerDevice device(parser);
                  } catch (const Exception& e) {
                      return std::string(e.what());
                  }
                  return std::string();
              }());
    take_ = false;
    EXPECT_EQ("Video scan job was canceled by the user", Run(R"("output_image_format": 0)").Error);
    take_ = true;
    frames_ = false;
    EXPECT_EQ("No picture was taken with the camera.", Run(R"("output_image_format": 0)").Error);
    frames_ = true;
    opens_ = false;
    EXPECT_EQ("Could not initialize capturing from camera!", Run(R"("output_image_format": 0)").Error);
    // Only the cancelled run and the one without frames got as far as the dialog; a camera that
    // does not open fails the job before it is shown.
    EXPECT_EQ(2, shown_);

    CameraPlatform().Supported = false;
    EXPECT_EQ("Video Scan is not supported under this OS", Run(R"("output_image_format": 0)").Error);
    // The fake list still has two names, so the empty result comes from Supported alone.
    EXPECT_TRUE(ListVideoInputDevices().empty());
}

TEST_F(CameraDeviceTest, TheDialogIsAsLargeAsAFrameOrAsTheFormAt96Dpi)
{
    TCameraPresenter capturing(std::make_unique<TFakeCamera>());
    capturing.StartCapture(0);
    // While capturing, the frame's size wins over the form's 649 x 358. The button starts at (640
    // - 64) / 2 = 288, and the form is 480 + 64 = 544 high.
    const TCameraPresenter::TLayout a = capturing.Layout(649, 358, 96, 64);
    EXPECT_EQ((std::vector<int32_t>{640, 480, 288, 480, 640, 544}),
              (std::vector<int32_t>{a.ImageWidth, a.ImageHeight, a.ButtonLeft, a.ButtonTop, a.FormWidth, a.FormHeight}));
    // No camera, 120 dpi: 649 x 96 / 120 = 519.2, 358 x 96 / 120 = 286.4; the
    // button 64 x 96 / 120 / 2 = 25.6 left of the middle 259.6.
    TCameraPresenter idle(std::make_unique<TFakeCamera>());
    // The height below the image is not scaled: 286 + 64 = 350.
    const TCameraPresenter::TLayout b = idle.Layout(649, 358, 120, 64);
    EXPECT_EQ((std::vector<int32_t>{519, 286, 234, 286, 519, 350}),
              (std::vector<int32_t>{b.ImageWidth, b.ImageHeight, b.ButtonLeft, b.ButtonTop, b.FormWidth, b.FormHeight}));
    // A picture taken is let go with the capture.
    EXPECT_TRUE(capturing.TakePicture());
    // The picture outlives TakePicture and is held until StopCapture, so it has to be read before
    // the capture stops.
    EXPECT_TRUE(capturing.CapturedBitmap().has_value());
    capturing.StopCapture();
    EXPECT_FALSE(capturing.CapturedBitmap().has_value());
    EXPECT_FALSE(capturing.Capturing());
}

} // namespace
} // namespace orvn
