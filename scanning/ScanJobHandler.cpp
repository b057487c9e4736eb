#include "scanning/ScanJobHandler.h"

#include "core/BrillUtils.h"
#include "scanning/ClientScanJobParser.h"
#include "scanning/ScannersWatcher.h"

namespace orvn {

TScanJobHandler::TScanJobHandler(std::shared_ptr<SubscriberManager> manager, TJobType jobType, const std::string& id,
                                 std::unique_ptr<TJSONObject> data)
    : TSubscriber(std::move(manager), jobType, id, std::move(data))
{
}

// The devices go before the parser they read.
TScanJobHandler::~TScanJobHandler()
{
    ScannerDevice.reset();
    VideoDevice.reset();
}

void TScanJobHandler::Process()
{
    try {
        // A request without data is parsed as an empty object, which leaves the verdict to the
        // parser's own checks.
        parser_ = std::make_unique<TClientScanJobParser>(RequestData ? *RequestData : TJSONObject::object());
        // Tested before InitScanner, so no device object is made for a refused camera.
        if (parser_->UseVideoDevice && CheckLocalResourceTrust(parser_->VideoDeviceName) != stAllowed)
            throw Exception("Cannot perform video scan job because the device name `" + parser_->VideoDeviceName +
                            "` is not in the allow list.");
        InitScanner(*parser_);
    } catch (const std::exception& e) {
        Error(e.what(), tgJob, true);
        return;
    }
    const TJSONObject started = {{"result", "Parsing OK. Starting scanning"}};
    MessageClient(&started, false);
    StartScan();
}

void TScanJobHandler::InitScanner(const TClientScanJobParser& parser)
{
    if (parser.UseVideoDevice) {
        VideoDevice = std::make_unique<TVideoScannerDevice>(parser);
        VideoDevice->OnScanFinished = [this](const void* sender) { ScanFinished(sender); };
        VideoDevice->OnScanError = [this](const void* sender) { ScanError(sender); };
        return;
    }
    const auto watcher = Parts.Get<TScannersWatcher>();
    if (!watcher)
        throw Exception("Could not establish a connection with scanner. Check if TWAIN is installed");
    ScannerDevice = std::make_unique<TScannerDevice>(parser, watcher, weak_from_this());
    ScannerDevice->OnScanFinished = [this](const void* sender) { ScanFinished(sender); };
    ScannerDevice->OnScanError = [this](const void* sender) { ScanError(sender); };
}

void TScanJobHandler::StartScan()
{
    // The camera's dialog serves other calls while it is open, among them a
    // connection's end that lets this handler go: it stays alive until the
    // dialog has returned.
    const auto keep = weak_from_this().lock();
    try {
        if (ScannerDevice)
            ScannerDevice->StartScan();
        else if (VideoDevice)
            VideoDevice->StartScan();
    } catch (const std::exception& e) {
        // Passing this as the sender makes ScanError take the text from this handler and not from
        // a device.
        ErrorMessage = e.what();
        ScanError(this);
    }
}

void TScanJobHandler::ScanFinished(const void* sender)
{
    const ByteArray* bytes = nullptr;
    // Stays true for a camera, whose single result also ends the job.
    bool finish = true;
    if (ScannerDevice && sender == ScannerDevice.get()) {
        // A scanner sends page after page and ends with an empty result; a
        // document of pages comes whole.
        bytes = &ScannerDevice->ResultBytes;
        // Three single pages make four calls: three with finish false, then the empty one with
        // finish true.
        finish = bytes->empty() || ScannerDevice->HasPages();
    } else if (VideoDevice && sender == VideoDevice.get()) {
        bytes = &VideoDevice->ResultBytes;
    }
    // A sender that is neither current device is ignored.
    if (!bytes)
        return;
    try {
        MessageClient(*bytes, finish);
    } catch (const std::exception& e) {
        Error(std::string("Could not retreive the scanned image: ") + e.what(), tgJob, true);
    }
}

void TScanJobHandler::ScanError(const void* sender)
{
    std::string message;
    if (sender == this)
        message = ErrorMessage;
    else if (ScannerDevice && sender == ScannerDevice.get())
        message = ScannerDevice->ErrorMessage;
    else if (VideoDevice && sender == VideoDevice.get())
        message = VideoDevice->ErrorMessage;
    else
        return;
    Error(message, tgJob, true);
}

void RegisterScanJobHandler() { RegisterTextHandlerClass<TScanJobHandler>(THandlerClass::ScanJob); }

} // namespace orvn
