// The platform's scanner library behind one small interface: listing the
// scanners and taking one page from one of them. One object is created, used
// and destroyed on one thread (the scanners watcher's worker), which is the
// only thread that calls the library.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/BrillTypes.h"

namespace orvn {

struct TScannerInfo {
    // What pages see and ask for: vendor and model as the library reports them.
    std::string Name;
    // The library's own name of the device, used to open it.
    std::string DeviceName;
    std::string Vendor;
    std::string Model;
};

struct TScanSettings {
    std::string DeviceName;
    int32_t Resolution = 0;
    // Take the page from the document feeder when the scanner offers one.
    bool UseFeeder = false;
    // What the backends that scan several pages (TWAIN) also honour: grey
    // instead of colour pages, the scanner's own dialog and progress
    // indicator, both sides, and the pages to take from the feeder (0 or
    // below: all of them).
    bool Grey = false;
    bool ShowUI = false;
    bool ShowProgressUI = false;
    bool Duplex = false;
    int32_t FeederCount = 0;
    // How long the scanner may send nothing before the scan is broken off
    // with kScanStalled. Long enough for a lamp to warm up or a feeder to
    // pull a page; honoured where the library can stop a read from another
    // thread (SANE), while a TWAIN transfer runs inside the source's own code.
    std::chrono::milliseconds StallTimeout = std::chrono::seconds(60);
};

// The text of a scan broken off because the scanner stopped sending.
extern const char* const kScanStalled;

// One scanned page, 8 bits per sample, rows top to bottom without padding.
struct TScanImage {
    int32_t Width = 0;
    int32_t Height = 0;
    int32_t Channels = 0; // 1 grey, 3 RGB
    // Dots per inch the scanner really used (it may round the asked one).
    int32_t Resolution = 0;
    ByteArray Pixels;
};

class TScannerBackend {
public:
    virtual ~TScannerBackend() = default;
    virtual std::vector<TScannerInfo> ListScanners() = 0;
    // Opens the device, scans one page in colour and closes the device again,
    // also on failure. cancelled is polled between reads; once it holds, the
    // scan stops and an empty image is answered. Failures raise
    // orvn::Exception with the text for the page.
    virtual TScanImage Scan(const TScanSettings& settings, const std::function<bool()>& cancelled) = 0;
    // Scans every page the settings ask for (a feeder's pages, both sides)
    // and hands each to page as it arrives; raises as Scan does. The default
    // scans the one page of Scan.
    virtual void ScanPages(const TScanSettings& settings, const std::function<bool()>& cancelled,
                           const std::function<void(TScanImage)>& page);
    // Whether this backend describes its scanners; when it does not, the
    // scanner-information list is always empty.
    virtual bool HasDetails() const { return false; }
    // The scanner-information object of scanner, its keys in their fixed
    // order; empty when the library does not find it.
    virtual TJSONObject Details(const TScannerInfo& scanner);
};

// This platform's texts for scanners that cannot be used. The three
// not-installed texts are empty where a missing library just means that no
// scanner is listed.
struct TScannerTexts {
    std::string (*UnknownScanner)(const std::string& name);
    const char* NotInstalledListing;
    const char* NotInstalledDevice;
    const char* NotInstalledStart;
};
const TScannerTexts& ScannerTexts();

// The page as a JPEG of quality (1..100) by the platform's encoder, grey when
// grey; empty when it cannot be encoded.
ByteArray EncodeScanJPEG(const TScanImage& image, bool grey, int32_t quality);

// The platform's body; raises orvn::Exception when the library cannot start.
std::unique_ptr<TScannerBackend> CreateScannerBackend();

} // namespace orvn
