// Taking one picture with a camera: the source of frames, the camera dialog's
// logic (a presenter that its window only shows), and the platform's parts
// behind one table that the tests replace with fakes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "scanning/ScannerBackend.h"

namespace orvn {

// A camera's frames, 8-bit RGB (TScanImage with 3 channels). Used by the main
// thread only.
class TFrameSource {
public:
    virtual ~TFrameSource() = default;
    // Opens the camera at index of ListVideoInputDevices; false when it cannot.
    virtual bool Open(int32_t index) = 0;
    virtual int32_t FrameWidth() const = 0;
    virtual int32_t FrameHeight() const = 0;
    // The newest frame; false when none could be taken.
    virtual bool Grab(TScanImage& frame) = 0;
    virtual void Close() = 0;
};

// What the camera dialog does, whatever window shows it.
class TCameraPresenter {
public:
    explicit TCameraPresenter(std::unique_ptr<TFrameSource> source);
    ~TCameraPresenter();
    TCameraPresenter(const TCameraPresenter&) = delete;
    TCameraPresenter& operator=(const TCameraPresenter&) = delete;

    // Opens the camera; raises "Could not initialize capturing from camera!".
    void StartCapture(int32_t index);
    // Releases the camera and the picture taken; only the first call does so.
    void StopCapture();
    bool Capturing() const { return capturing_; }

    // Where the dialog puts its parts when it is shown: the picture at 0,0
    // as large as a frame (without a camera, as the form at 96 dots per
    // inch), the button centred below it, and the form around both.
    struct TLayout {
        int32_t ImageWidth = 0, ImageHeight = 0;
        int32_t ButtonLeft = 0, ButtonTop = 0;
        int32_t FormWidth = 0, FormHeight = 0;
    };
    TLayout Layout(int32_t formWidth, int32_t formHeight, int32_t pixelsPerInch, int32_t buttonWidth) const;

    // Each preview tick: the frame to show; false when there is none.
    bool RefreshPreview(TScanImage& frame);
    // The button: takes the picture. True when the dialog closes with OK
    // (also when the camera gave no frame: CapturedBitmap is then empty).
    bool TakePicture();
    const std::optional<TScanImage>& CapturedBitmap() const { return captured_; }

private:
    std::unique_ptr<TFrameSource> source_;
    std::optional<TScanImage> captured_;
    bool capturing_ = false;
    bool stopped_ = false;
};

// The platform's camera parts.
struct TCameraPlatform {
    // Whether this build takes pictures with cameras at all.
    bool Supported = false;
    // The cameras' names; a name's position is its index for the frame source.
    std::function<std::vector<std::string>()> ListDevices;
    std::function<std::unique_ptr<TFrameSource>()> NewFrameSource;
    // Shows the camera dialog modally (the main thread keeps serving queued
    // calls); true when it was closed with OK.
    std::function<bool(TCameraPresenter&)> ShowDialog;
};

// This platform's parts; tests put their fakes in place.
TCameraPlatform& CameraPlatform();
// The names of the cameras (empty when there is none or no camera support).
std::vector<std::string> ListVideoInputDevices();

} // namespace orvn
