/*
 * Runs one camera session for a dialog: it opens the frame source, works out the layout, hands out
 * preview frames and keeps the picture taken. StartCapture comes first, and capturing_ then tells
 * the other methods that source_ exists and is open. CapturedBitmap must be read before
 * StopCapture, which drops the picture.
 */
#include "scanning/Camera.h"

#include "core/BrillTypes.h"
#include "core/Rounding.h"

namespace orvn {

TCameraPresenter::TCameraPresenter(std::unique_ptr<TFrameSource> source) : source_(std::move(source)) {}

TCameraPresenter::~TCameraPresenter()
{
    StopCapture();
}

void TCameraPresenter::StartCapture(int32_t index)
{
    capturing_ = source_ && source_->Open(index);
    if (!capturing_)
        throw Exception("Could not initialize capturing from camera!");
}

void TCameraPresenter::StopCapture()
{
    if (stopped_)
        return;
    // Nothing sets this back to false, so a presenter serves one session.
    stopped_ = true;
    if (source_ && capturing_)
        source_->Close();
    capturing_ = false;
    captured_.reset();
}

TCameraPresenter::TLayout TCameraPresenter::Layout(int32_t formWidth, int32_t formHeight, int32_t pixelsPerInch,
                                                   int32_t buttonWidth) const
{
    const double ppi = pixelsPerInch > 0 ? pixelsPerInch : 96;
    double w = formWidth * 96 / ppi;
    double h = formHeight * 96 / ppi;
    if (capturing_) {
        w = source_->FrameWidth();
        h = source_->FrameHeight();
    }
    TLayout layout;
    layout.ImageWidth = RoundHalfEven(w);
    layout.ImageHeight = RoundHalfEven(h);
    // For a 640 by 480 frame at 96 dots per inch and a 64 wide button, this gives 320 - 32 = 288.
    // The form becomes 640 by 544.
    layout.ButtonLeft = RoundHalfEven(w / 2) - RoundHalfEven(buttonWidth * 96 / ppi / 2);
    layout.ButtonTop = RoundHalfEven(h);
    layout.FormWidth = layout.ImageWidth;
    layout.FormHeight = layout.ImageHeight + 64;
    return layout;
}

bool TCameraPresenter::RefreshPreview(TScanImage& frame)
{
    return capturing_ && source_->Grab(frame) && frame.Width > 0 && frame.Height > 0;
}

bool TCameraPresenter::TakePicture()
{
    TScanImage frame;
    if (capturing_ && source_->Grab(frame) && frame.Width > 0 && frame.Height > 0)
        captured_ = std::move(frame);
    return true;
}

std::vector<std::string> ListVideoInputDevices()
{
    const TCameraPlatform& platform = CameraPlatform();
    // Calling an empty std::function throws, so ListDevices is tested as well.
    if (!platform.Supported || !platform.ListDevices)
        return {};
    return platform.ListDevices();
}

} // namespace orvn
