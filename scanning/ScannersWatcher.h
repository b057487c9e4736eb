// The scanners the computer reaches, and the devices that do one scan job's
// scanning. Every call into the scanner library runs on the watcher's one
// worker thread; results reach the main thread by a posted call, which fires
// the device's events there.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/BrillTypes.h"
#include "core/StackThread.h"
#include "scanning/ScannerBackend.h"

namespace orvn {

class TClientScanJobParser;

// Called on the main thread with the device that fired it.
using TScanEvent = std::function<void(const void* sender)>;

class TScannersWatcher {
public:
    // Starts the worker, which starts the library and lists the scanners.
    // backendFactory: the platform's body unless given.
    explicit TScannersWatcher(std::function<std::unique_ptr<TScannerBackend>()> backendFactory = {});
    // Stops the scan in progress and drops the queued ones, then ends the worker.
    ~TScannersWatcher();
    TScannersWatcher(const TScannersWatcher&) = delete;
    TScannersWatcher& operator=(const TScannersWatcher&) = delete;

    // The scanners' names in the library's order, from a fresh listing; waits
    // for it a bounded time (on the main thread serving queued calls meanwhile)
    // and answers the last complete listing when it takes longer.
    std::vector<std::string> GetScanners();
    // The scanners in detail; this build reports none, whatever name is.
    TJSONObject GetScannersInfo(const std::string& name);

    // The first scanner called name exactly; a fresh listing is taken when the
    // last one does not hold it. False when none is.
    bool FindScanner(const std::string& name, TScannerInfo& found);

    // Runs task on the worker (tasks run one after another, in order). A task
    // never runs once the watcher is being destroyed; stopping() then holds.
    using TTask = std::function<void(TScannerBackend& backend, const std::function<bool()>& stopping)>;
    void Queue(TTask task);

private:
    std::vector<TScannerInfo> Listing(bool fresh);
    void Run(std::function<std::unique_ptr<TScannerBackend>()> backendFactory);
    void RequestListing();

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<TTask> tasks_;
    bool stop_ = false;
    std::atomic<bool> stopping_{false};
    std::vector<TScannerInfo> scanners_;
    // Listings asked for and finished; a listing asked at n is fresh once done >= n.
    uint64_t listingsAsked_ = 0;
    uint64_t listingsDone_ = 0;
    bool listingQueued_ = false;
    std::string startError_;
    StackThread worker_;
};

class TScannerDevice {
public:
    // Finds the scanner named by the parser exactly; raises orvn::Exception
    // "Scanner `name` does not exist or is not available." when none is.
    // owner: what keeps this device alive (its handler); a result is given only
    // while it lives.
    TScannerDevice(const TClientScanJobParser& parser, std::shared_ptr<TScannersWatcher> watcher,
                   std::weak_ptr<const void> owner);
    // Tells a scan in progress to stop; the worker closes the device.
    ~TScannerDevice();
    TScannerDevice(const TScannerDevice&) = delete;
    TScannerDevice& operator=(const TScannerDevice&) = delete;

    // Queues the scan and returns; an event fires later on the main thread.
    void StartScan();

    const TClientScanJobParser& Parser;
    TScanEvent OnScanFinished;
    TScanEvent OnScanError;
    ByteArray ResultBytes;
    std::string ErrorMessage;

private:
    struct TJob;
    void Deliver(bool ok, ByteArray bytes, std::string error);

    std::shared_ptr<TScannersWatcher> watcher_;
    std::weak_ptr<const void> owner_;
    TScannerInfo scanner_;
    std::shared_ptr<TJob> job_;
};

// Cameras are not supported by this build: the constructor raises.
class TVideoScannerDevice {
public:
    explicit TVideoScannerDevice(const TClientScanJobParser& parser);
    void StartScan() {}

    const TClientScanJobParser& Parser;
    TScanEvent OnScanFinished;
    TScanEvent OnScanError;
    ByteArray ResultBytes;
    std::string ErrorMessage;
};

// The result of one scan job from the scanned page, by the job's pixel mode,
// format, rotation, threshold, dither and title. Empty when the format cannot
// hold the image.
ByteArray EncodeScanResult(const TScanImage& image, const TClientScanJobParser& parser);

} // namespace orvn
