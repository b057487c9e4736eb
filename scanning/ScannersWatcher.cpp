/*
 * Gives one worker thread sole use of the scanner backend and builds blocking lookups and
 * asynchronous scan jobs on it. Callers put tasks in a queue under mutex_; the worker runs them in
 * order, stores what they find under the same mutex and signals cv_, where the callers wait with a
 * time limit. A scan job picks its scanner from a listing, then queues a task that scans, converts
 * the pages and posts results to the main thread, which calls the handlers. Conversions start from
 * a BMP built in memory. A camera picture shares the encoding step but bypasses the worker and
 * runs on its caller's thread.
 */
#include "scanning/ScannersWatcher.h"

#include <algorithm>
#include <chrono>

#include "core/BrillFileStream.h"
#include "core/BrillUtils.h"
#include "core/MainThread.h"
#include "scanning/Camera.h"
#include "scanning/ClientScanJobParser.h"
#include "scanning/ImageUtils.h"

namespace orvn {

namespace {

using namespace std::chrono_literals;

// How long a listing is waited for: the first one longer, as the library
// starts with it; later ones fall back to the last listing.
constexpr auto kFirstListingWait = 10s;
constexpr auto kListingWait = 3s;
// Each scanner is opened to be described.
constexpr auto kDetailsWait = 30s;

// Stands in for the library when it could not start: no scanners, and every
// scan fails with the reason.
class TMissingBackend : public TScannerBackend {
public:
    // HasDetails keeps the base's false here, so asking for scanner information gives an empty
    // array, unless the platform has a not-installed text, which is raised first.
    explicit TMissingBackend(std::string reason) : reason_(std::move(reason)) {}
    std::vector<TScannerInfo> ListScanners() override { return {}; }
    TScanImage Scan(const TScanSettings&, const std::function<bool()>&) override { throw Exception(reason_); }

private:
    std::string reason_;
};

// Writes the low bytes of value, lowest first: 0x1234 in 2 bytes becomes 34 12. out must already
// reach at + bytes, as nothing is appended.
void PutLE(ByteArray& out, size_t at, uint32_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out[at + size_t(i)] = static_cast<uint8_t>(value >> (8 * i));
}

} // namespace

const char* const kScanStalled = "Scan failed: the scanner stopped sending the image.";
const char* const kNoScannedImage = "The scanner delivered no image.";
const char* const kScanNotConverted = "The scanned pages could not be converted to the requested format.";

// Builds an uncompressed BMP: 14 bytes of file header, 40 of info header, a palette for grey
// pages, then the rows. Pixels must hold Width * Height * Channels bytes. Header fields not
// written below stay zero from the allocation, among them the resolution, so whoever needs the
// page's size has to pass the resolution separately.
ByteArray ScanImageToBMP(const TScanImage& image, bool grey)
{
    const bool toGrey = grey && image.Channels == 3;
    // A one-channel page stays grey even when colour was asked for; a three-channel one becomes
    // grey only on request.
    const int channels = image.Channels == 1 || toGrey ? 1 : 3;
    const size_t width = size_t(image.Width), height = size_t(image.Height);
    // BMP rows are padded to a multiple of four bytes. A colour row of 5 pixels has 15 bytes and
    // takes (15 + 3) & ~3 = 16; the padding byte stays zero.
    const size_t stride = (width * size_t(channels) + 3) & ~size_t(3);
    // An 8-bit BMP needs a colour table of 256 four-byte entries, so grey pixels start at 54 +
    // 1024 = 1078 and colour pixels at 54.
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
        // Entry i is the grey of level i (128 gives 80 80 80 00 in hex), so a sample serves as its
        // own palette index and grey rows can be copied unchanged.
        for (uint32_t i = 0; i < 256; ++i)
            PutLE(bmp, 54 + 4 * i, i * 0x010101u, 4);
    }
    // The source rows have no padding, so the input step differs from stride whenever the row
    // length is not a multiple of four.
    const size_t in = width * size_t(image.Channels);
    for (size_t y = 0; y < height; ++y) {
        const uint8_t* p = image.Pixels.data() + y * in;
        // The first scanned row goes last in the file: with a height of 3, row 0 lands in slot 2.
        uint8_t* out = bmp.data() + offset + (height - 1 - y) * stride;
        if (channels == 3) {
            for (size_t x = 0; x < width; ++x, p += 3, out += 3) {
                // BMP stores blue, green, red, while the scanned samples come as red, green, blue.
                out[0] = p[2];
                out[1] = p[1];
                out[2] = p[0];
            }
        } else if (toGrey) {
            // Integer luma: the weights add up to 1000 and the 500 rounds to nearest. Pure red
            // gives (299 * 255 + 500) / 1000 = 76 and white gives 255, so the result fits a byte.
            for (size_t x = 0; x < width; ++x, p += 3)
                out[x] = static_cast<uint8_t>((299u * p[0] + 587u * p[1] + 114u * p[2] + 500u) / 1000u);
        } else {
            std::copy(p, p + width, out);
        }
    }
    return bmp;
}

namespace {

// Callers here pass a dither of -1 and a threshold of 0 when the page is not to be reduced to
// black and white.
ByteArray Convert(ByteArray encoded, int32_t format, int32_t dither, int32_t threshold, int32_t angle, int32_t flags)
{
    TMemoryStream stream(std::move(encoded));
    return ConvertImage(stream, format, dither, threshold, angle, flags);
}

} // namespace

// Answers one finished file for one page. Empty bytes mean there were no pixels or the encoding
// failed; a scan job that posts empty bytes ends with them, so they must not stand for a page that
// is still to come.
ByteArray EncodeScanResult(const TScanImage& image, const TClientScanJobParser& parser)
{
    if (image.Width <= 0 || image.Height <= 0 || image.Pixels.empty())
        return {};
    // The page as the scanner hands it over: grey unless colour was asked for;
    // a JPEG job's page is encoded at the asked quality first, the others go
    // to their format from the lossless page as it is.
    const bool grey = parser.PixelColorMode != pmColor;
    ByteArray encoded;
    if (parser.ImageFormat == ifJPG) {
        encoded = EncodeScanJPEG(image, grey, std::clamp(parser.JpgCompressionQuality, 1, 100));
        if (encoded.empty())
            return {};
    } else {
        encoded = ScanImageToBMP(image, grey);
    }

    const int32_t angle = parser.RotAngle;
    const bool blackAndWhite = parser.PixelColorMode == pmBlackAndWhite;
    switch (parser.ImageFormat) {
    case ifPDF: {
        // The resolution the scanner took gives the page its size.
        TMemoryStream stream(std::move(encoded));
        // When the scanner gave no resolution, the asked one is used. 2480 pixels at 300 dots per
        // inch make a page about 8.27 inches wide; a wrong resolution would change the paper size,
        // not the picture.
        return ConvertImageToPDF(&stream, image.Resolution > 0 ? image.Resolution : parser.Resolution, angle,
                                 parser.PdfTitle);
    }
    case ifJPG:
        // Without a turn the JPEG is answered as first encoded, which spares it a second lossy
        // compression.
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
    // Reached only for a format outside the four above.
    return {};
}

void TScannerBackend::ScanPages(const TScanSettings& settings, const std::function<bool()>& cancelled,
                                const std::function<void(TScanImage)>& page)
{
    // A failure of Scan passes straight through to the caller. After a cancelled scan or an empty
    // image, page is not called at all, so the caller has to tell these cases apart itself.
    TScanImage image = Scan(settings, cancelled);
    if (!cancelled() && image.Width > 0 && image.Height > 0)
        page(std::move(image));
}

TJSONObject TScannerBackend::Details(const TScannerInfo&)
{
    return TJSONObject::object();
}

// ---------------------------------------------------------------- TScannersWatcher

TScannersWatcher::TScannersWatcher(std::function<std::unique_ptr<TScannerBackend>()> backendFactory)
{
    // Queued before the worker exists, so the first listing is the first task and is under way
    // before a caller asks for it.
    RequestListing();
    worker_ = StackThread([this, factory = std::move(backendFactory)]() mutable { Run(std::move(factory)); });
}

TScannersWatcher::~TScannersWatcher()
{
    {
        // stop_ is read under the mutex by the worker's wait and by waiting callers; stopping_ is
        // the flag that a running task polls without the lock. Tasks still queued are dropped, and
        // their jobs report nothing.
        std::lock_guard<std::mutex> guard(mutex_);
        stop_ = true;
        stopping_ = true;
        tasks_.clear();
    }
    cv_.notify_all();
    // Waits for the running task to return. Tasks use the members of this object, so the members
    // must not go before the worker has ended.
    worker_.Join();
}

void TScannersWatcher::Run(std::function<std::unique_ptr<TScannerBackend>()> backendFactory)
{
    std::unique_ptr<TScannerBackend> backend;
    bool missing = false;
    try {
        // An empty factory selects the platform's own backend.
        backend = backendFactory ? backendFactory() : CreateScannerBackend();
    } catch (const std::exception& e) {
        backend = std::make_unique<TMissingBackend>(e.what());
        missing = true;
    }
    {
        // Set before the first task runs, so a caller that has seen a finished listing also sees
        // the right missing_ and details_.
        std::lock_guard<std::mutex> guard(mutex_);
        missing_ = missing;
        details_ = backend->HasDetails();
    }
    const std::function<bool()> stopping = [this] { return stopping_.load(); };
    for (;;) {
        TTask task;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            cv_.wait(lock, [this] { return stop_ || !tasks_.empty(); });
            // Stopping goes before any task still in the queue.
            if (stop_)
                break;
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        try {
            // Runs with mutex_ released: the tasks lock it themselves, and callers must be able to
            // queue work or read the last listing during a long scan.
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
        // After the stop a task is dropped silently; a caller waiting for its result is released
        // by stop_ instead.
        if (stop_)
            return;
        tasks_.push_back(std::move(task));
    }
    // The worker and the waiting callers share cv_, so waking just one thread could pick a caller
    // and leave the worker asleep.
    cv_.notify_all();
}

// Called with mutex_ not held.
void TScannersWatcher::RequestListing()
{
    std::lock_guard<std::mutex> guard(mutex_);
    // Requests are numbered, and those made before the queued listing starts share it. With
    // requests 1 to 3 waiting, one run covers 3 and satisfies them all.
    ++listingsAsked_;
    if (listingQueued_ || stop_)
        return;
    listingQueued_ = true;
    tasks_.push_back([this](TScannerBackend& backend, const std::function<bool()>&) {
        uint64_t covers;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Read and cleared before the library is asked: a request arriving during the listing
            // gets a higher number and queues a new run, since this one might miss a scanner just
            // plugged in.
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
            // A listing that failed replaces the old one with an empty list and still counts as
            // done, so its callers do not wait in vain.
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
        // A fresh caller waits for the number its own request is about to get: with 4 asked the
        // target is 5. If another thread asks in between, its listing also starts after this point
        // and is fresh enough. Otherwise any finished listing will do, and 1 stands for the one
        // the constructor asked for.
        target = fresh ? listingsAsked_ + 1 : std::max<uint64_t>(listingsDone_, 1);
    }
    if (fresh)
        RequestListing();
    // Running out of time is no error: the last listing is answered, which is empty when none has
    // finished yet.
    WaitOnWorker([&] { return listingsDone_ >= target; },
                 std::chrono::duration_cast<std::chrono::milliseconds>(first ? kFirstListingWait : kListingWait));
    std::lock_guard<std::mutex> guard(mutex_);
    return scanners_;
}

// done is called with mutex_ held, so it may read the guarded members but must not lock. The
// method returns on success, timeout or stop without saying which; a caller that cares checks
// again under the mutex.
void TScannersWatcher::WaitOnWorker(const std::function<bool()>& done, std::chrono::milliseconds timeout)
{
    const auto ready = [&] { return done() || stop_; };
    MainThread* main = nullptr;
    try {
        // Without a main thread object the call throws, and the wait then goes through cv_.
        main = &GetMainThread();
    } catch (const std::logic_error&) {
    }
    if (main && main->IsMainThread()) {
        main->WaitFor(
            [&] {
                // WaitFor knows nothing of mutex_, so the condition locks it here; in the other
                // branch cv_ already holds it when it calls ready.
                std::lock_guard<std::mutex> guard(mutex_);
                return ready();
            },
            timeout);
    } else {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait_for(lock, timeout, ready);
    }
}

std::vector<std::string> TScannersWatcher::GetScanners()
{
    std::vector<std::string> names;
    const std::vector<TScannerInfo> scanners = Listing(true);
    // Asked after the listing, since missing_ is only settled once the worker has tried to start
    // the library. Where the platform's text is empty, a missing library is just an empty list.
    if (LibraryMissing() && *ScannerTexts().NotInstalledListing)
        throw Exception(ScannerTexts().NotInstalledListing);
    for (const TScannerInfo& s : scanners)
        names.push_back(s.Name);
    return names;
}

bool TScannersWatcher::LibraryMissing()
{
    std::lock_guard<std::mutex> guard(mutex_);
    return missing_;
}

TJSONObject TScannersWatcher::GetScannersInfo(const std::string& name)
{
    TJSONObject result = TJSONObject::array();
    std::vector<TScannerInfo> scanners = Listing(true);
    if (LibraryMissing() && *ScannerTexts().NotInstalledListing)
        throw Exception(ScannerTexts().NotInstalledListing);
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (!details_)
            return result;
    }
    if (!name.empty()) {
        // Upper and lower case ASCII letters count as equal here, whereas FindScanner wants the
        // exact name. Of several scanners with the same name the first is taken.
        auto it = std::find_if(scanners.begin(), scanners.end(),
                               [&](const TScannerInfo& s) { return AsciiLower(s.Name) == AsciiLower(name); });
        if (it == scanners.end())
            throw Exception("The scanner name `" + name + "` does not exist.");
        scanners = {*it};
    }
    // Each scanner is opened on the worker to be asked; the answers are
    // waited for as a listing is.
    struct TAnswers {
        std::vector<TJSONObject> Objects;
        bool Done = false;
    };
    // Shared with the task because this call may give up after its wait and return while the
    // worker is still filling in the answers.
    auto answers = std::make_shared<TAnswers>();
    Queue([this, answers, scanners](TScannerBackend& backend, const std::function<bool()>& stopping) {
        std::vector<TJSONObject> objects;
        for (const TScannerInfo& scanner : scanners) {
            if (stopping())
                break;
            try {
                objects.push_back(backend.Details(scanner));
            } catch (const std::exception&) {
                // A scanner that fails to answer keeps its place as an empty object, so the others
                // are still reported and the order holds.
                objects.push_back(TJSONObject::object());
            }
        }
        {
            std::lock_guard<std::mutex> guard(mutex_);
            answers->Objects = std::move(objects);
            answers->Done = true;
        }
        cv_.notify_all();
    });
    WaitOnWorker([&] { return answers->Done; }, std::chrono::duration_cast<std::chrono::milliseconds>(kDetailsWait));
    std::lock_guard<std::mutex> guard(mutex_);
    // Reached on a timeout and also when the watcher stops, which drops the task or cuts it short.
    if (!answers->Done)
        throw Exception("The scanners did not answer in time.");
    for (TJSONObject& object : answers->Objects)
        result.push_back(std::move(object));
    return result;
}

bool TScannersWatcher::FindScanner(const std::string& name, TScannerInfo& found)
{
    // The last listing is tried first, so a known scanner is found without asking the library
    // again; only a miss costs a fresh listing, which finds one connected since. found is left
    // untouched when both fail.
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
    // Set by the device and read on the worker, hence atomic. The job is held by shared pointers,
    // so a queued task can still read it after the device is gone.
    std::atomic<bool> Cancelled{false};
    // Main thread only: the event that ends the job has fired.
    bool Ended = false;
};

TScannerDevice::TScannerDevice(const TClientScanJobParser& parser, std::shared_ptr<TScannersWatcher> watcher,
                               std::weak_ptr<const void> owner)
    : Parser(parser), watcher_(std::move(watcher)), owner_(std::move(owner))
{
    // The lookup comes first because it waits for the library to start, which settles
    // LibraryMissing. A null watcher ends as an unknown scanner, so a constructed device has a
    // watcher and StartScan need not test for one.
    const bool found = watcher_ && watcher_->FindScanner(parser.ScannerName, scanner_);
    if (watcher_ && watcher_->LibraryMissing() && *ScannerTexts().NotInstalledDevice)
        throw Exception(ScannerTexts().NotInstalledDevice);
    if (!found)
        throw Exception(ScannerTexts().UnknownScanner(parser.ScannerName));
}

TScannerDevice::~TScannerDevice()
{
    // Does not wait for the worker: the task only passes the device pointer on, and the posted
    // delivery checks the owner and this flag before using it.
    if (job_)
        job_->Cancelled = true;
    ResultBytes.clear();
}

bool TScannerDevice::HasPages() const
{
    // These formats hold all pages in one file and are delivered once at the end; the others are
    // delivered page by page.
    return Parser.ImageFormat == ifTIFF || Parser.ImageFormat == ifPDF;
}

void TScannerDevice::StartScan()
{
    if (watcher_->LibraryMissing() && *ScannerTexts().NotInstalledStart)
        throw Exception(ScannerTexts().NotInstalledStart);
    // A new start drops the earlier job, including results already posted but not yet delivered.
    if (job_)
        job_->Cancelled = true;
    auto job = std::make_shared<TJob>();
    job_ = job;
    TScanSettings settings;
    settings.DeviceName = scanner_.DeviceName;
    settings.Resolution = Parser.Resolution;
    settings.UseFeeder = Parser.EnableFeeder;
    // Stays false for black and white as well; such pages are made grey and reduced to two levels
    // later, during conversion.
    settings.Grey = Parser.PixelColorMode == pmGrayscale;
    settings.ShowUI = Parser.ShowUI;
    settings.ShowProgressUI = Parser.ShowProgressUI;
    settings.Duplex = Parser.EnableDuplex;
    settings.FeederCount = Parser.FeederCount;
    const bool document = HasPages();
    // The worker works from its own copy: the parser belongs to the handler.
    auto params = std::make_shared<TClientScanJobParser>(Parser);
    watcher_->Queue([this, job, settings, params, document, owner = owner_](TScannerBackend& backend,
                                                                           const std::function<bool()>& stopping) {
        const auto cancelled = [&] { return job->Cancelled.load() || stopping(); };
        // The owner keeps this device alive while a result is handed over.
        const auto post = [&](bool ok, ByteArray bytes, std::string error) {
            if (cancelled())
                return;
            GetMainThread().Post([this, job, owner, ok, document, bytes = std::move(bytes),
                                  error = std::move(error)]() mutable {
                const std::shared_ptr<const void> keep = owner.lock();
                // Checked again on the main thread, as the job may have been cancelled after
                // posting. Ended drops whatever follows the final event, such as pages after one
                // that could not be encoded.
                if (!keep || job->Cancelled || job->Ended)
                    return;
                // What the handler ends the job with: an error, an empty
                // result, or a whole document.
                job->Ended = !ok || bytes.empty() || document;
                // Three JPEG pages make three calls with Ended false, then an empty success that
                // ends the job; a PDF makes a single call that ends it.
                Deliver(ok, std::move(bytes), std::move(error));
            });
        };
        if (cancelled())
            return;
        const bool blackAndWhite = params->PixelColorMode == pmBlackAndWhite;
        std::vector<ByteArray> pages;
        int32_t resolution = 0;
        size_t count = 0;
        try {
            backend.ScanPages(settings, cancelled, [&](TScanImage image) {
                if (cancelled() || image.Width <= 0 || image.Height <= 0)
                    return;
                // Counts pages received, whether or not they can be converted, so zero means the
                // scanner gave no usable image.
                ++count;
                if (!document) {
                    // JPEG and PNG jobs send each page as it comes.
                    post(true, EncodeScanResult(image, *params), {});
                    return;
                }
                // The first page with a known resolution sets the one used for the whole PDF.
                if (resolution <= 0)
                    resolution = image.Resolution;
                // Kept lossless and compressed until the document is made.
                TMemoryStream bmp(ScanImageToBMP(image, params->PixelColorMode != pmColor));
                // No rotation or dithering yet: both are applied when the document is made, and
                // doing them here too would turn the page twice.
                pages.push_back(ConvertImage(bmp, kImageFormatPNG, -1, 0, 0, 0));
                if (pages.back().empty())
                    throw Exception(kScanNotConverted);
            });
            // A cancelled job ends silently; without this check it would go on to be treated as a
            // scan without pages or a short document.
            if (cancelled())
                return;
            if (count == 0) {
                post(false, {}, kNoScannedImage);
                return;
            }
            ByteArray result;
            if (params->ImageFormat == ifPDF)
                result = ConvertImagesToPDF(pages, resolution > 0 ? resolution : params->Resolution,
                                            params->RotAngle, params->PdfTitle);
            else if (params->ImageFormat == ifTIFF)
                result = ConvertImagesToTIFF(pages, kImageFormatTIFF, blackAndWhite ? params->Dither : -1,
                                             blackAndWhite ? params->Threshold : 0, params->RotAngle,
                                             params->TiffCompression);
            // A document job ends with its document, the others with nothing more;
            // a document that could not be made is an error, not an empty success.
            if ((params->ImageFormat == ifPDF || params->ImageFormat == ifTIFF) && result.empty()) {
                post(false, {}, kScanNotConverted);
                return;
            }
            post(true, std::move(result), {});
        } catch (const std::exception& e) {
            // Also catches a failure thrown while a page was being handled. JPEG or PNG pages
            // posted earlier are still delivered, followed by this error.
            post(false, {}, e.what());
        }
    });
}

void TScannerDevice::Deliver(bool ok, ByteArray bytes, std::string error)
{
    // The result or the error text is stored before the handler runs, as the handler receives only
    // the device. Nothing here touches the device after the handler returns.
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
    const TCameraPlatform& platform = CameraPlatform();
    if (!platform.Supported)
        throw Exception("Video Scan is not supported under this OS");
    const std::vector<std::string> names = ListVideoInputDevices();
    const std::string wanted = AsciiLower(parser.VideoDeviceName);
    // Compared without regard to ASCII case; the first match wins.
    auto it = std::find_if(names.begin(), names.end(), [&](const std::string& n) { return AsciiLower(n) == wanted; });
    if (it == names.end())
        throw Exception("Video device name `" + parser.VideoDeviceName + "` was not found.");
    camera_ = std::make_unique<TCameraPresenter>(platform.NewFrameSource ? platform.NewFrameSource() : nullptr);
    // The camera is opened by its position in the list just read, so the index must come from this
    // same list.
    camera_->StartCapture(static_cast<int32_t>(it - names.begin()));
}

TVideoScannerDevice::~TVideoScannerDevice()
{
    // StartScan stops the capture on its own exits too, so StopCapture has to bear being called
    // twice.
    if (camera_)
        camera_->StopCapture();
    ResultBytes.clear();
}

void TVideoScannerDevice::StartScan()
{
    const TCameraPlatform& platform = CameraPlatform();
    // Blocks until the dialog is closed. A platform without a dialog takes the same path as a
    // cancelled one. Failures here are thrown to the caller and do not go through an error
    // handler.
    const bool ok = platform.ShowDialog && platform.ShowDialog(*camera_);
    if (!ok) {
        camera_->StopCapture();
        throw Exception("Video scan job was canceled by the user");
    }
    if (!camera_->CapturedBitmap()) {
        // OK with no picture (the camera gave no frame) ends the job too.
        camera_->StopCapture();
        throw Exception("No picture was taken with the camera.");
    }
    // The picture as the dialog took it, at the screen's 96 dots per inch
    // (the size of a PDF page); turned once, by the result's rules.
    TScanImage picture = *camera_->CapturedBitmap();
    // Set on a copy, and used only for the PDF page size: 1920 pixels at 96 dots per inch give a
    // page 20 inches wide.
    picture.Resolution = 96;
    ByteArray result = EncodeScanResult(picture, Parser);
    // The camera is released before the handler runs, so it is not held while the result is being
    // processed.
    camera_->StopCapture();
    ResultBytes = std::move(result);
    if (OnScanFinished)
        OnScanFinished(this);
}

} // namespace orvn
