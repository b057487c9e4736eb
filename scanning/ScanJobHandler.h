// Answers "scan_job": reads the job, tells the page that scanning starts, scans
// on the named scanner and sends the result as binary frames (each image
// followed by the request's id: one per page, or one whole TIFF or PDF
// document), then the last envelope.
#pragma once

#include <memory>
#include <string>

#include "server/Subscriber.h"

namespace orvn {

class TClientScanJobParser;
class TScannerDevice;
class TVideoScannerDevice;

class TScanJobHandler : public TSubscriber {
public:
    TScanJobHandler(std::shared_ptr<SubscriberManager> manager, TJobType jobType, const std::string& id,
                    std::unique_ptr<TJSONObject> data);
    // A scan still running is told to stop; the worker closes the scanner.
    ~TScanJobHandler() override;

    void Process() override;

    void InitScanner(const TClientScanJobParser& parser);
    void StartScan();
    void ScanFinished(const void* sender);
    void ScanError(const void* sender);

    std::unique_ptr<TScannerDevice> ScannerDevice;
    std::unique_ptr<TVideoScannerDevice> VideoDevice;
    std::string ErrorMessage;

private:
    // Read by the devices during the whole scan.
    std::unique_ptr<TClientScanJobParser> parser_;
};

// Registers the handler class with the dispatcher; the program calls it at start-up.
void RegisterScanJobHandler();

} // namespace orvn
