// Scanners through SANE. Every call here runs on the scanners watcher's
// worker thread (see ScannerBackend.h).
#include "scanning/ScannerBackend.h"
#include "core/BrillUtils.h"
#include "core/BrillFileStream.h"
#include "scanning/ImageUtils.h"
#include "scanning/ScanFrames.h"
#include "scanning/ScannersWatcher.h"

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <dlfcn.h>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <thread>

#include <sane/sane.h>
#include <sane/saneopts.h>

namespace orvn {

namespace {

constexpr size_t kReadChunk = 64 * 1024;

Exception ScanFailure(SANE_Status status)
{
    return Exception(std::string("Scan failed: ") + sane_strstatus(status));
}

// ---------------------------------------------------------------- options, by their descriptors

struct TOption {
    SANE_Int Index = 0;
    const SANE_Option_Descriptor* Descriptor = nullptr;
};

// Looked up by name every time: setting an option may reload the others.
std::optional<TOption> FindOption(SANE_Handle handle, const char* name)
{
    SANE_Int count = 0;
    if (sane_control_option(handle, 0, SANE_ACTION_GET_VALUE, &count, nullptr) != SANE_STATUS_GOOD)
        return std::nullopt;
    for (SANE_Int i = 1; i < count; ++i) {
        const SANE_Option_Descriptor* d = sane_get_option_descriptor(handle, i);
        if (d && d->name && std::strcmp(d->name, name) == 0) {
            if (!SANE_OPTION_IS_ACTIVE(d->cap) || !SANE_OPTION_IS_SETTABLE(d->cap))
                return std::nullopt;
            return TOption{i, d};
        }
    }
    return std::nullopt;
}

std::vector<std::string> StringChoices(const SANE_Option_Descriptor& d)
{
    std::vector<std::string> choices;
    if (d.constraint_type == SANE_CONSTRAINT_STRING_LIST)
        for (const SANE_String_Const* s = d.constraint.string_list; s && *s; ++s)
            choices.emplace_back(*s);
    return choices;
}

bool SetString(SANE_Handle handle, const TOption& option, const std::string& value)
{
    const SANE_Option_Descriptor& d = *option.Descriptor;
    if (d.type != SANE_TYPE_STRING || d.size <= 0 || value.size() >= static_cast<size_t>(d.size))
        return false;
    std::vector<char> buffer(static_cast<size_t>(d.size), '\0');
    std::memcpy(buffer.data(), value.data(), value.size());
    SANE_Int info = 0;
    return sane_control_option(handle, option.Index, SANE_ACTION_SET_VALUE, buffer.data(), &info) ==
           SANE_STATUS_GOOD;
}

// The descriptor's constraint, in the option's units.
TNumberConstraint ConstraintOf(const SANE_Option_Descriptor& d)
{
    TNumberConstraint c;
    if (d.constraint_type == SANE_CONSTRAINT_RANGE && d.constraint.range) {
        c.Kind = TNumberConstraint::Range;
        c.Min = d.constraint.range->min;
        c.Max = d.constraint.range->max;
        c.Quant = d.constraint.range->quant;
    } else if (d.constraint_type == SANE_CONSTRAINT_WORD_LIST && d.constraint.word_list) {
        c.Kind = TNumberConstraint::List;
        const SANE_Word* list = d.constraint.word_list;
        c.Values.assign(list + 1, list + 1 + std::max<SANE_Word>(list[0], 0));
    }
    return c;
}

// Sets an INT or FIXED option (every element of an array option) to the
// allowed value nearest to value; answers the value the scanner took.
std::optional<double> SetNumber(SANE_Handle handle, const TOption& option, int32_t value)
{
    const SANE_Option_Descriptor& d = *option.Descriptor;
    if ((d.type != SANE_TYPE_INT && d.type != SANE_TYPE_FIXED) || d.size < static_cast<SANE_Int>(sizeof(SANE_Word)))
        return std::nullopt;
    const double limited = std::min<double>(value, d.type == SANE_TYPE_FIXED ? 32767.0 : INT_MAX);
    const SANE_Word wanted = d.type == SANE_TYPE_FIXED ? SANE_FIX(limited) : static_cast<SANE_Word>(limited);
    std::vector<SANE_Word> words(static_cast<size_t>(d.size) / sizeof(SANE_Word), AllowedValue(ConstraintOf(d), wanted));
    SANE_Int info = 0;
    if (sane_control_option(handle, option.Index, SANE_ACTION_SET_VALUE, words.data(), &info) != SANE_STATUS_GOOD)
        return std::nullopt;
    // An inexact setting left the scanner's own value in the buffer; ask anyway,
    // as some backends only report it on reading.
    sane_control_option(handle, option.Index, SANE_ACTION_GET_VALUE, words.data(), nullptr);
    return d.type == SANE_TYPE_FIXED ? SANE_UNFIX(words[0]) : static_cast<double>(words[0]);
}

// Colour at 8 bits, the resolution, and the feeder when asked for and offered.
// Answers the resolution the scanner took (the asked one when it says none).
int32_t SetOptions(SANE_Handle handle, const TScanSettings& settings)
{
    if (auto mode = FindOption(handle, SANE_NAME_SCAN_MODE)) {
        if (auto color = ColorMode(StringChoices(*mode->Descriptor)))
            SetString(handle, *mode, *color);
    }
    if (auto depth = FindOption(handle, SANE_NAME_BIT_DEPTH))
        SetNumber(handle, *depth, 8);
    if (settings.UseFeeder) {
        if (auto source = FindOption(handle, SANE_NAME_SCAN_SOURCE)) {
            if (auto chosen = FeederSource(StringChoices(*source->Descriptor)))
                SetString(handle, *source, *chosen);
        }
    }
    std::optional<double> taken;
    if (auto resolution = FindOption(handle, SANE_NAME_SCAN_RESOLUTION)) {
        taken = SetNumber(handle, *resolution, settings.Resolution);
    } else {
        if (auto x = FindOption(handle, SANE_NAME_SCAN_X_RESOLUTION))
            taken = SetNumber(handle, *x, settings.Resolution);
        if (auto y = FindOption(handle, SANE_NAME_SCAN_Y_RESOLUTION))
            SetNumber(handle, *y, settings.Resolution);
    }
    return TakenResolution(taken, settings.Resolution);
}

// ---------------------------------------------------------------- frames

// None for a format outside the standard's five.
std::optional<TFrameFormat> FrameFormatOf(const SANE_Parameters& p)
{
    TFrameFormat f;
    switch (p.format) {
    case SANE_FRAME_GRAY: f.Kind = TFrameFormat::Gray; break;
    case SANE_FRAME_RGB: f.Kind = TFrameFormat::RGB; break;
    case SANE_FRAME_RED: f.Kind = TFrameFormat::Red; break;
    case SANE_FRAME_GREEN: f.Kind = TFrameFormat::Green; break;
    case SANE_FRAME_BLUE: f.Kind = TFrameFormat::Blue; break;
    default: return std::nullopt;
    }
    f.PixelsPerLine = p.pixels_per_line;
    f.BytesPerLine = p.bytes_per_line;
    f.Lines = p.lines;
    f.Depth = p.depth;
    return f;
}

// Closes the device however the scan ends.
struct TOpenDevice {
    SANE_Handle Handle = nullptr;

    ~TOpenDevice()
    {
        if (!Handle)
            return;
        sane_cancel(Handle);
        sane_close(Handle);
    }
};

// Breaks off a scan that hangs. Its thread calls sane_cancel, the standard's
// way to end a blocking sane_read (or sane_start) from outside, once the job
// is cancelled or nothing has arrived for the stall time; the call then
// returns and the scan ends. Lives while the device is open, never longer.
class TReadWatch {
public:
    using Clock = std::chrono::steady_clock;

    TReadWatch(SANE_Handle handle, std::chrono::milliseconds stall, const std::function<bool()>& cancelled)
        : handle_(handle), stall_(stall), cancelled_(cancelled), last_(Clock::now()), thread_([this] { Run(); })
    {
    }
    ~TReadWatch()
    {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    TReadWatch(const TReadWatch&) = delete;
    TReadWatch& operator=(const TReadWatch&) = delete;

    // Something arrived.
    void Progress()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        last_ = Clock::now();
    }
    // Whether the scan was broken off because nothing arrived.
    bool Stalled()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return stalled_;
    }

private:
    // How often a job's cancellation is looked at while a call blocks.
    static constexpr auto kCancelPoll = std::chrono::milliseconds(50);

    void Run()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            if (done_)
                return;
            const auto now = Clock::now();
            if (now - last_ >= stall_) {
                stalled_ = true;
                break;
            }
            if (cancelled_())
                break;
            cv_.wait_until(lock, std::min(last_ + stall_, now + kCancelPoll));
        }
        lock.unlock();
        sane_cancel(handle_);
    }

    SANE_Handle handle_;
    const std::chrono::milliseconds stall_;
    const std::function<bool()>& cancelled_;
    std::mutex mutex_;
    std::condition_variable cv_;
    Clock::time_point last_;
    bool done_ = false;
    bool stalled_ = false;
    std::thread thread_;
};

// The C library loads its unwinder at the first thread exit or cancellation
// of the process. A SANE reader thread that is cancelled while
// it makes that first load dies holding the loader's lock, and no thread of
// the process starts again; one thread that ends here loads it first.
void LoadThreadUnwinder()
{
    pthread_t thread;
    if (pthread_create(&thread, nullptr, +[](void*) -> void* { pthread_exit(nullptr); }, nullptr) == 0)
        pthread_join(thread, nullptr);
}

// SANE is one library state per process: a watcher made at a server restart
// starts it only once the last one, still held by a connection, has ended it.
std::mutex g_library;

class TSaneBackend : public TScannerBackend {
public:
    TSaneBackend() : library_(g_library)
    {
        LoadThreadUnwinder();
        SANE_Int version = 0;
        const SANE_Status status = sane_init(&version, nullptr);
        if (status != SANE_STATUS_GOOD)
            throw Exception(std::string("Could not start SANE: ") + sane_strstatus(status));
    }
    ~TSaneBackend() override { sane_exit(); }

    std::vector<TScannerInfo> ListScanners() override
    {
        std::vector<TScannerInfo> scanners;
        const SANE_Device** list = nullptr;
        if (sane_get_devices(&list, SANE_FALSE) != SANE_STATUS_GOOD || !list)
            return scanners;
        for (const SANE_Device** d = list; *d; ++d) {
            if (!(*d)->name)
                continue;
            TScannerInfo info;
            info.DeviceName = (*d)->name;
            info.Vendor = (*d)->vendor ? (*d)->vendor : "";
            info.Model = (*d)->model ? (*d)->model : "";
            info.Name = info.Vendor;
            if (!info.Model.empty())
                info.Name += (info.Name.empty() ? "" : " ") + info.Model;
            if (info.Name.empty())
                info.Name = info.DeviceName;
            scanners.push_back(std::move(info));
        }
        return scanners;
    }

    TScanImage Scan(const TScanSettings& settings, const std::function<bool()>& cancelled) override
    {
        // The device is closed before a failure leaves: SANE's reader threads
        // are stopped outside any unwinding of this thread.
        std::optional<Exception> failure;
        TScanImage image;
        {
            TOpenDevice device;
            try {
                image = ScanOpen(device, settings, cancelled);
            } catch (const Exception& e) {
                failure = e;
            }
        }
        if (failure)
            throw *failure;
        return image;
    }

private:
    std::unique_lock<std::mutex> library_;

    static TScanImage ScanOpen(TOpenDevice& device, const TScanSettings& settings, const std::function<bool()>& cancelled)
    {
        SANE_Status status = sane_open(settings.DeviceName.c_str(), &device.Handle);
        if (status != SANE_STATUS_GOOD) {
            device.Handle = nullptr;
            throw ScanFailure(status);
        }
        TScanImage image;
        image.Resolution = SetOptions(device.Handle, settings);

        TReadWatch watch(device.Handle, settings.StallTimeout, cancelled);
        // Whatever a call answers once the scan was broken off for sending
        // nothing (the test backend ends its page early), the job ends with
        // the reason.
        const auto failed = [&](SANE_Status s) { return watch.Stalled() ? Exception(kScanStalled) : ScanFailure(s); };
        std::vector<uint8_t> buffer(kReadChunk);
        bool first = true;
        for (;;) {
            if (cancelled())
                return {};
            status = sane_start(device.Handle);
            if (status != SANE_STATUS_GOOD)
                throw failed(status);
            watch.Progress();
            SANE_Parameters p{};
            status = sane_get_parameters(device.Handle, &p);
            if (status != SANE_STATUS_GOOD)
                throw failed(status);
            const std::optional<TFrameFormat> format = FrameFormatOf(p);
            if (!format || !UsableFrameFormat(*format))
                throw Exception("Scan failed: the scanner reported an unusable image format");

            // The frame's raw lines; a hand scanner tells its height only by ending.
            ByteArray raw;
            if (p.lines > 0) {
                CheckFrameBytes(size_t(p.lines) * size_t(p.bytes_per_line));
                raw.reserve(size_t(p.lines) * size_t(p.bytes_per_line));
            }
            for (;;) {
                if (cancelled())
                    return {};
                SANE_Int got = 0;
                status = sane_read(device.Handle, buffer.data(), static_cast<SANE_Int>(buffer.size()), &got);
                if (watch.Stalled())
                    throw Exception(kScanStalled);
                if (cancelled())
                    return {};
                if (status == SANE_STATUS_EOF)
                    break;
                if (status != SANE_STATUS_GOOD)
                    throw failed(status);
                if (got < 0 || size_t(got) > buffer.size())
                    throw Exception("Scan failed: the scanner sent more than was asked for");
                if (got == 0) {
                    // A backend that answers "nothing yet" instead of blocking
                    // is asked again a little later, until the watch gives up.
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    continue;
                }
                watch.Progress();
                CheckFrameBytes(raw.size() + size_t(got));
                raw.insert(raw.end(), buffer.begin(), buffer.begin() + got);
            }
            AddFrame(image, first, *format, raw);
            first = false;
            if (p.last_frame)
                break;
        }
        if (cancelled())
            return {};
        return image;
    }
};

} // namespace

std::unique_ptr<TScannerBackend> CreateScannerBackend() { return std::make_unique<TSaneBackend>(); }

namespace {
std::string UnknownSaneScanner(const std::string& name)
{
    return "Scanner `" + name + "` does not exist or is not available.";
}
} // namespace

const TScannerTexts& ScannerTexts()
{
    static const TScannerTexts texts{&UnknownSaneScanner, "", "", ""};
    return texts;
}

ByteArray EncodeScanJPEG(const TScanImage& image, bool grey, int32_t quality)
{
    TMemoryStream bmp(ScanImageToBMP(image, grey));
    return ConvertImage(bmp, kImageFormatJPEG, -1, 0, 0, std::clamp(quality, 1, 100));
}

} // namespace orvn

// SANE's reader threads (sanei_thread, built into each backend) ask for
// asynchronous cancellation, so that sane_cancel stops them wherever they
// are. One stopped inside malloc or free dies holding its arena's lock; its
// own exit then waits for that lock for ever, and so does sane_cancel, which
// joins it: the scanner and every later scan hang. That happens when the
// cancel comes while the reader takes or frees its line buffer, which no
// pause before the cancel rules out on a busy machine. Deferred cancellation
// stops a reader at its next cancellation point instead (its blocking write
// into the pipe, its sleep, the poll under a USB transfer), never inside the
// C library. The executables export this definition (CMakeLists.txt), so the
// backends SANE loads bind to it before the C library's.
extern "C" int pthread_setcanceltype(int type, int* oldtype)
{
    using TSetCancelType = int (*)(int, int*);
    static const auto next = reinterpret_cast<TSetCancelType>(dlsym(RTLD_NEXT, "pthread_setcanceltype"));
    if (!next)
        return ENOSYS;
    return next(type == PTHREAD_CANCEL_ASYNCHRONOUS ? PTHREAD_CANCEL_DEFERRED : type, oldtype);
}
