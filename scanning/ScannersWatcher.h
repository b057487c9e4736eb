// The scanners the computer reaches, and the devices that do one scan job's
// scanning. Every call into the scanner library runs on the watcher's one
// worker thread; results reach the main thread by a posted call, which fires
// the device's events there.
#pragma once

#include <atomic>
#include <chrono>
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
    // The scanners in detail (name empty: all; else the listed one of that
    // name in any letter case, raising "The scanner name `name` does not
    // exist." when none is); an empty list where the backend describes none.
    TJSONObject GetScannersInfo(const std::string& name);
    // Whether the scanner library could not be started (known once the first
    // listing is done).
    bool LibraryMissing();

    // The first scanner called name exactly; a fresh listing is taken when the
    // last one does not hold it. False when none is.
    bool FindScanner(const std::string& name, TScannerInfo& found);

    // Runs task on the worker (tasks run one after another, in order). A task
    // never runs once the watcher is being destroyed; stopping() then holds.
    using TTask = std::function<void(TScannerBackend& backend, const std::function<bool()>& stopping)>;
    void Queue(TTask task);

private:
    std::vector<TScannerInfo> Listing(bool fresh);
    // Waits until done() (called with mutex_ held) holds, the watcher stops or
    // the time is up; on the main thread it serves queued calls meanwhile.
    void WaitOnWorker(const std::function<bool()>& done, std::chrono::milliseconds timeout);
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
    bool missing_ = false;
    bool details_ = false;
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

    // Queues the scan and returns; events fire later on the main thread: for
    // JPEG and PNG jobs OnScanFinished once per page, then once with empty
    // ResultBytes when the scanner is done; for TIFF and PDF jobs once with
    // the whole document. OnScanError ends the job instead.
    void StartScan();
    // Whether the pages are collected into one document (TIFF and PDF jobs).
    bool HasPages() const;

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

class TCameraPresenter;

// One picture from a camera, taken in the modal camera dialog.
class TVideoScannerDevice {
public:
    // Looks the parser's camera name up among the cameras in any letter case
    // and opens it; raises "Video device name `name` was not found." or
    // "Could not initialize capturing from camera!", and where this build
    // has no cameras "Video Scan is not supported under this OS".
    explicit TVideoScannerDevice(const TClientScanJobParser& parser);
    ~TVideoScannerDevice();
    TVideoScannerDevice(const TVideoScannerDevice&) = delete;
    TVideoScannerDevice& operator=(const TVideoScannerDevice&) = delete;

    // Shows the dialog and waits for it (serving queued calls meanwhile). A
    // picture taken fires OnScanFinished with it; a dialog closed without
    // one raises.
    void StartScan();

    const TClientScanJobParser& Parser;
    TScanEvent OnScanFinished;
    TScanEvent OnScanError;
    ByteArray ResultBytes;
    std::string ErrorMessage;

private:
    std::unique_ptr<TCameraPresenter> camera_;
};

// The page as an uncompressed BMP (8-bit grey with a grey palette when grey,
// else 24-bit colour), the quickest form for the image library to read.
ByteArray ScanImageToBMP(const TScanImage& image, bool grey);

// The text of a scan that ended without any page although nobody cancelled it.
extern const char* const kNoScannedImage;
// A document job whose pages the image library could not turn into its format.
extern const char* const kScanNotConverted;

// The result of one scan job from the scanned page, by the job's pixel mode,
// format, rotation, threshold, dither and title. Empty when the format cannot
// hold the image.
ByteArray EncodeScanResult(const TScanImage& image, const TClientScanJobParser& parser);

} // namespace orvn
