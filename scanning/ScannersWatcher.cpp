#include "scanning/ScannersWatcher.h"

#include <algorithm>
#include <chrono>

#include "core/BrillFileStream.h"
#include "core/MainThread.h"
#include "scanning/ClientScanJobParser.h"
#include "scanning/ImageUtils.h"

namespace orvn {

namespace {

using namespace std::chrono_literals;

// How long a listing is waited for: the first one longer, as the library
// starts with it; later ones fall back to the last listing.
constexpr auto kFirstListingWait = 10s;
constexpr auto kListingWait = 3s;

// Stands in for the library when it could not start: no scanners, and every
// scan fails with the reason.
class TMissingBackend : public TScannerBackend {
public:
    explicit TMissingBackend(std::string reason) : reason_(std::move(reason)) {}
    std::vector<TScannerInfo> ListScanners() override { return {}; }
    TScanImage Scan(const TScanSettings&, const std::function<bool()>&) override { throw Exception(reason_); }

private:
    std::string reason_;
};

void PutLE(ByteArray& out, size_t at, uint32_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out[at + size_t(i)] = static_cast<uint8_t>(value >> (8 * i));
}

// The page as an uncompressed BMP (8-bit grey with a grey palette, or 24-bit
// colour), the quickest form for the image library to read.
ByteArray ToBMP(const TScanImage& image, bool grey)
{
    const bool toGrey = grey && image.Channels == 3;
    const int channels = image.Channels == 1 || toGrey ? 1 : 3;
    const size_t width = size_t(image.Width), height = size_t(image.Height);
    const size_t stride = (width * size_t(channels) + 3) & ~size_t(3);
    const size_t palette = channels == 1 ? 256 * 4 : 0;
    const size_t offset = 14 + 40 + palette;
    ByteArray bmp(offset + stride * height, 0);
    bmp[0] = 'B';
    bmp[1] = 'M';
    PutLE(bmp, 2, static_cast<uint32_t>(bmp.size()), 4);
    PutLE(bmp, 10, static_cast<uint32_t>(offset), 4);
    PutLE(bmp, 14, 40, 4);
    PutLE(bmp, 18, static_cast<uint32_t>(width), 4);
    PutLE(bmp, 22, static_cast<uint32_t>(height), 4); // rows bottom-up
    PutLE(bmp, 26, 1, 2);
    PutLE(bmp, 28, static_cast<uint32_t>(channels * 8), 2);
    PutLE(bmp, 34, static_cast<uint32_t>(stride * height), 4);
    if (channels == 1) {
        PutLE(bmp, 46, 256, 4);
        for (uint32_t i = 0; i < 256; ++i)
            PutLE(bmp, 54 + 4 * i, i * 0x010101u, 4);
    }
    const size_t in = width * size_t(image.Channels);
    for (size_t y = 0; y < height; ++y) {
        const uint8_t* p = image.Pixels.data() + y * in;
        uint8_t* out = bmp.data() + offset + (height - 1 - y) * stride;
        if (channels == 3) {
            for (size_t x = 0; x < width; ++x, p += 3, out += 3) {
                out[0] = p[2];
                out[1] = p[1];
                out[2] = p[0];
            }
        } else if (toGrey) {
            for (size_t x = 0; x < width; ++x, p += 3)
                out[x] = static_cast<uint8_t>((299u * p[0] + 587u * p[1] + 114u * p[2] + 500u) / 1000u);
        } else {
            std::copy(p, p + width, out);
        }
    }
    return bmp;
}

ByteArray Convert(ByteArray encoded, int32_t format, int32_t dither, int32_t threshold, int32_t angle, int32_t flags)
{
    TMemoryStream stream(std::move(encoded));
    return ConvertImage(stream, format, dither, threshold, angle, flags);
}

} // namespace

ByteArray EncodeScanResult(const TScanImage& image, const TClientScanJobParser& parser)
{
    if (image.Width <= 0 || image.Height <= 0 || image.Pixels.empty())
        return {};
    // The page as the scanner hands it over: grey unless colour was asked for;
    // a JPEG job's page is encoded at the asked quality first, the others go
    // to their format from the lossless page as it is.
    const bool jpeg = parser.ImageFormat == ifJPG;
    ByteArray encoded = ToBMP(image, parser.PixelColorMode != pmColor);
    if (jpeg) {
        const int32_t quality = std::clamp(parser.JpgCompressionQuality, 1, 100);
        encoded = Convert(std::move(encoded), kImageFormatJPEG, -1, 0, 0, quality);
        if (encoded.empty())
            return {};
    }

    const int32_t angle = parser.RotAngle;
    const bool blackAndWhite = parser.PixelColorMode == pmBlackAndWhite;
    switch (parser.ImageFormat) {
    case ifPDF: {
        // The resolution the scanner took gives the page its size.
        TMemoryStream stream(std::move(encoded));
        return ConvertImageToPDF(&stream, image.Resolution > 0 ? image.Resolution : parser.Resolution, angle,
                                 parser.PdfTitle);
    }
    case ifJPG:
        if (angle < 1)
            return encoded;
        return Convert(std::move(encoded), kImageFormatJPEG, -1, 0, angle, 0);
    case ifPNG:
        return blackAndWhite
                   ? Convert(std::move(encoded), kImageFormatPNG, parser.Dither, parser.Threshold, angle,
                             parser.PngCompression)
                   : Convert(std::move(encoded), kImageFormatPNG, -1, 0, angle, parser.PngCompression);
    case ifTIFF:
        return blackAndWhite
                   ? Convert(std::move(encoded), kImageFormatTIFF, parser.Dither, parser.Threshold, angle,
                             parser.TiffCompression)
                   : Convert(std::move(encoded), kImageFormatTIFF, -1, 0, angle, parser.TiffCompression);
    }
    return {};
}

// ---------------------------------------------------------------- TScannersWatcher

TScannersWatcher::TScannersWatcher(std::function<std::unique_ptr<TScannerBackend>()> backendFactory)
{
    RequestListing();
    worker_ = StackThread([this, factory = std::move(backendFactory)]() mutable { Run(std::move(factory)); });
}

TScannersWatcher::~TScannersWatcher()
{
    {
        std::lock_guard<std::mutex> guard(mutex_);
        stop_ = true;
        stopping_ = true;
        tasks_.clear();
    }
    cv_.notify_all();
    worker_.Join();
}

void TScannersWatcher::Run(std::function<std::unique_ptr<TScannerBackend>()> backendFactory)
{
    std::unique_ptr<TScannerBackend> backend;
    try {
        backend = backendFactory ? backendFactory() : CreateScannerBackend();
    } catch (const std::exception& e) {
        backend = std::make_unique<TMissingBackend>(e.what());
    }
    const std::function<bool()> stopping = [this] { return stopping_.load(); };
    for (;;) {
        TTask task;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            cv_.wait(lock, [this] { return stop_ || !tasks_.empty(); });
            if (stop_)
                break;
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        try {
            task(*backend, stopping);
        } catch (...) {
            // A task reports its own failures; nothing may end the worker.
        }
    }
    // The library ends on the thread that started it.
    backend.reset();
}

void TScannersWatcher::Queue(TTask task)
{
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (stop_)
            return;
        tasks_.push_back(std::move(task));
    }
    cv_.notify_all();
}

// Called with mutex_ not held.
void TScannersWatcher::RequestListing()
{
    std::lock_guard<std::mutex> guard(mutex_);
    ++listingsAsked_;
    if (listingQueued_ || stop_)
        return;
    listingQueued_ = true;
    tasks_.push_back([this](TScannerBackend& backend, const std::function<bool()>&) {
        uint64_t covers;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            covers = listingsAsked_;
            listingQueued_ = false;
        }
        std::vector<TScannerInfo> found;
        try {
            found = backend.ListScanners();
        } catch (...) {
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            scanners_ = std::move(found);
            listingsDone_ = std::max(listingsDone_, covers);
        }
        cv_.notify_all();
    });
    cv_.notify_all();
}

std::vector<TScannerInfo> TScannersWatcher::Listing(bool fresh)
{
    uint64_t target;
    bool first;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        first = listingsDone_ == 0;
        target = fresh ? listingsAsked_ + 1 : std::max<uint64_t>(listingsDone_, 1);
    }
    if (fresh)
        RequestListing();
    const auto ready = [&] { return listingsDone_ >= target || stop_; };
    const auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(first ? kFirstListingWait : kListingWait);
    MainThread* main = nullptr;
    try {
        main = &GetMainThread();
    } catch (const std::logic_error&) {
    }
    if (main && main->IsMainThread()) {
        main->WaitFor(
            [&] {
                std::lock_guard<std::mutex> guard(mutex_);
                return ready();
            },
            timeout);
    } else {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait_for(lock, timeout, ready);
    }
    std::lock_guard<std::mutex> guard(mutex_);
    return scanners_;
}

std::vector<std::string> TScannersWatcher::GetScanners()
{
    std::vector<std::string> names;
    for (const TScannerInfo& s : Listing(true))
        names.push_back(s.Name);
    return names;
}

TJSONObject TScannersWatcher::GetScannersInfo(const std::string& name)
{
    (void)name;
    return TJSONObject::array();
}

bool TScannersWatcher::FindScanner(const std::string& name, TScannerInfo& found)
{
    for (bool fresh : {false, true}) {
        const std::vector<TScannerInfo> scanners = Listing(fresh);
        auto it = std::find_if(scanners.begin(), scanners.end(), [&](const TScannerInfo& s) { return s.Name == name; });
        if (it != scanners.end()) {
            found = *it;
            return true;
        }
    }
    return false;
}

// ---------------------------------------------------------------- TScannerDevice

struct TScannerDevice::TJob {
    std::atomic<bool> Cancelled{false};
};

TScannerDevice::TScannerDevice(const TClientScanJobParser& parser, std::shared_ptr<TScannersWatcher> watcher,
                               std::weak_ptr<const void> owner)
    : Parser(parser), watcher_(std::move(watcher)), owner_(std::move(owner))
{
    if (!watcher_ || !watcher_->FindScanner(parser.ScannerName, scanner_))
        throw Exception("Scanner `" + parser.ScannerName + "` does not exist or is not available.");
}

TScannerDevice::~TScannerDevice()
{
    if (job_)
        job_->Cancelled = true;
    ResultBytes.clear();
}

void TScannerDevice::StartScan()
{
    if (job_)
        job_->Cancelled = true;
    auto job = std::make_shared<TJob>();
    job_ = job;
    TScanSettings settings;
    settings.DeviceName = scanner_.DeviceName;
    settings.Resolution = Parser.Resolution;
    settings.UseFeeder = Parser.EnableFeeder;
    // The worker works from its own copy: the parser belongs to the handler.
    auto params = std::make_shared<TClientScanJobParser>(Parser);
    watcher_->Queue([this, job, settings, params, owner = owner_](TScannerBackend& backend,
                                                                 const std::function<bool()>& stopping) {
        const auto cancelled = [&] { return job->Cancelled.load() || stopping(); };
        if (cancelled())
            return;
        bool ok = false;
        ByteArray bytes;
        std::string error;
        try {
            const TScanImage image = backend.Scan(settings, cancelled);
            if (cancelled())
                return;
            bytes = EncodeScanResult(image, *params);
            ok = true;
        } catch (const std::exception& e) {
            error = e.what();
        }
        if (cancelled())
            return;
        // The owner keeps this device alive while the result is handed over.
        GetMainThread().Post([this, job, owner, ok, bytes = std::move(bytes), error = std::move(error)]() mutable {
            const std::shared_ptr<const void> keep = owner.lock();
            if (!keep || job->Cancelled)
                return;
            Deliver(ok, std::move(bytes), std::move(error));
        });
    });
}

void TScannerDevice::Deliver(bool ok, ByteArray bytes, std::string error)
{
    if (ok) {
        ResultBytes = std::move(bytes);
        if (OnScanFinished)
            OnScanFinished(this);
    } else {
        ErrorMessage = std::move(error);
        if (OnScanError)
            OnScanError(this);
    }
}

// ---------------------------------------------------------------- TVideoScannerDevice

TVideoScannerDevice::TVideoScannerDevice(const TClientScanJobParser& parser) : Parser(parser)
{
    throw Exception("Video Scan is not supported under this OS");
}

} // namespace orvn
