// Scanning through TWAIN under Wine: the system's source manager loads the
// project's test data source from the Windows folder's twain_64 folder; the
// watcher lists and describes it, and jobs scan its synthetic pages through
// every capability step, transfer and failure the source can be told to show.
#include "scanning/ScannersWatcher.h"

#include <wincodec.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/MainThread.h"
#include "core/WinText.h"
#include "scanning/ClientScanJobParser.h"
#include "tests/support/TestEnv.h"

namespace orvn {
namespace {

using namespace std::chrono_literals;

constexpr const char* kSource = "Orvane Test Flatbed";

// A decoded JPEG: 8-bit grey or 24-bit RGB samples, rows top to bottom.
struct TDecoded {
    UINT Width = 0, Height = 0;
    bool Grey = false;
    std::vector<uint8_t> Samples;
    // The pixel at (x, y) as 0xRRGGBB.
    uint32_t At(UINT x, UINT y) const
    {
        // Repeats the grey sample in all three channels, so grey and colour pages compare against
        // the same form: 0x3C becomes 0x3C3C3C.
        if (Grey) {
            const uint32_t v = Samples[y * Width + x];
            return v << 16 | v << 8 | v;
        }
        // Rows have no padding, so the offset is plain arithmetic: in a page 200 pixels wide, (10,
        // 10) starts at (10 * 200 + 10) * 3 = 6030.
        const uint8_t* p = &Samples[(y * Width + x) * 3];
        return uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2];
    }
};

// Any step that fails, or a container other than JPEG, ends the chain of conditions with Width and
// Height still 0, so the callers' size checks report it.
TDecoded DecodeJpeg(const std::string& bytes)
{
    TDecoded out;
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    IWICImagingFactory* factory = nullptr;
    IWICStream* stream = nullptr;
    IWICBitmapDecoder* decoder = nullptr;
    IWICBitmapFrameDecode* frame = nullptr;
    GUID format{};
    if (SUCCEEDED(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                                   reinterpret_cast<void**>(&factory))) &&
        SUCCEEDED(factory->CreateStream(&stream)) &&
        SUCCEEDED(stream->InitializeFromMemory(reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data())),
                                               static_cast<DWORD>(bytes.size()))) &&
        SUCCEEDED(factory->CreateDecoderFromStream(stream, nullptr, WICDecodeMetadataCacheOnDemand, &decoder)) &&
        SUCCEEDED(decoder->GetContainerFormat(&format)) && IsEqualGUID(format, GUID_ContainerFormatJpeg) &&
        SUCCEEDED(decoder->GetFrame(0, &frame)) && SUCCEEDED(frame->GetSize(&out.Width, &out.Height))) {
        WICPixelFormatGUID pixels{};
        frame->GetPixelFormat(&pixels);
        out.Grey = IsEqualGUID(pixels, GUID_WICPixelFormat8bppGray);
        // A frame that is not 8-bit grey is read as three bytes a pixel: 200 pixels make a stride
        // of 600, and 300 such rows make 180000 bytes.
        const UINT stride = out.Width * (out.Grey ? 1 : 3);
        std::vector<uint8_t> bgr(size_t(stride) * out.Height);
        if (SUCCEEDED(frame->CopyPixels(nullptr, stride, static_cast<UINT>(bgr.size()), bgr.data()))) {
            out.Samples = bgr;
            // The decoder delivers colour as blue, green, red. Swapping the first and third byte
            // gives the red-first order that At expects.
            if (!out.Grey)
                for (size_t i = 0; i + 2 < out.Samples.size(); i += 3)
                    std::swap(out.Samples[i], out.Samples[i + 2]);
        }
    }
    // Releases the objects in the reverse order of their creation. Those that were never created
    // are still null and are skipped. The stream reads the caller's bytes in place, so it has to
    // go before this function returns.
    for (IUnknown* p : std::initializer_list<IUnknown*>{frame, decoder, stream, factory})
        if (p)
            p->Release();
    return out;
}

// Near enough for a JPEG of flat areas.
bool Near(uint32_t got, uint32_t want)
{
    // Each channel may differ by up to 24: 0xE7 still passes for 0xFF, 0xE6 does not.
    for (int shift : {16, 8, 0})
        if (std::abs(int((got >> shift) & 0xFF) - int((want >> shift) & 0xFF)) > 24)
            return false;
    return true;
}

class TwainScanTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The test source goes where the source manager looks for sources:
        // Wine's manager loads only its own two names, so the test source
        // takes the place of its SANE source (which has no SANE here).
        wchar_t windows[MAX_PATH];
        GetWindowsDirectoryW(windows, MAX_PATH);
        const std::wstring folder = std::wstring(windows) + L"\\twain_64";
        CreateDirectoryW(folder.c_str(), nullptr);
        // Wine shows the Unix root as drive Z:, so the build folder's path gets that prefix and
        // its slashes are turned round.
        std::wstring built = L"Z:" + Utf8ToWide(ORVN_WIN_TESTBIN) + L"/twain/orvn_test.ds";
        for (wchar_t& c : built)
            if (c == L'/')
                c = L'\\';
        // Tests in other processes may have it loaded already: it is copied
        // only when it differs.
        const std::wstring installed = folder + L"\\sane.ds";
        const std::string want = test::ReadFile(built);
        // Must come before the comparison: if the built file and the installed one were both
        // missing and read as empty, they would count as equal and nothing would be installed.
        ASSERT_FALSE(want.empty()) << "the test source is built at " << ORVN_WIN_TESTBIN;
        if (test::ReadFile(installed) != want) {
            ASSERT_TRUE(CopyFileW(built.c_str(), installed.c_str(), FALSE));
        }
    }
    void SetUp() override
    {
        SetMainThread(&main_);
        wchar_t temp[MAX_PATH];
        GetTempPathW(MAX_PATH, temp);
        // The process id keeps test processes that run side by side out of each other's logs.
        // GetTempPathW ends its path with a backslash, so the name follows directly.
        log_ = std::wstring(temp) + L"orvn_twain_test" + std::to_wstring(GetCurrentProcessId()) + L".log";
        DeleteFileW(log_.c_str());
        SetEnvironmentVariableW(L"ORVN_TEST_TWAIN_LOG", log_.c_str());
        // A null value removes the variable, so a mode set by an earlier test in this process does
        // not carry over into this one.
        SetEnvironmentVariableW(L"ORVN_TEST_TWAIN_MODE", nullptr);
        SetEnvironmentVariableW(L"ORVN_TEST_TWAIN_PAGES", nullptr);
        watcher_ = std::make_shared<TScannersWatcher>();
    }
    void TearDown() override
    {
        // The watcher goes while the main thread is still set, and the log is deleted after it,
        // when the test has no more use for the source.
        watcher_.reset();
        SetMainThread(nullptr);
        DeleteFileW(log_.c_str());
    }

    // What one job produced: the results that had bytes, in the order they came, and how the job
    // ended. Error stays empty unless OnScanError was called.
    struct Outcome {
        std::vector<std::string> Frames;
        bool EndedEmpty = false; // the last event was a result without bytes
        std::string Error;
    };
    // Runs one job to its end and collects its events. The keys are pasted into the job's JSON
    // object after the scanner name, so they must be written as members without the outer braces.
    Outcome Scan(const std::string& keys)
    {
        TClientScanJobParser parser(
            TJSONObject::parse(std::string(R"({"scanner_name": ")") + kSource + R"(", )" + keys + "}"));
        // Held here for the whole job, so that the owner the device was given is still alive when
        // its events arrive.
        auto owner = std::make_shared<int>(0);
        TScannerDevice device(parser, watcher_, owner);
        Outcome outcome;
        bool ended = false;
        device.OnScanFinished = [&](const void*) {
            EXPECT_FALSE(ended) << "an event after the job's end";
            // A result without bytes ends the job, and so does one with bytes if HasPages() is
            // true. A feeder job with three pages thus calls this four times: three frames, then
            // an empty result that sets EndedEmpty.
            ended = device.ResultBytes.empty() || device.HasPages();
            outcome.EndedEmpty = device.ResultBytes.empty();
            if (!device.ResultBytes.empty())
                outcome.Frames.emplace_back(device.ResultBytes.begin(), device.ResultBytes.end());
        };
        device.OnScanError = [&](const void*) {
            EXPECT_FALSE(ended) << "an event after the job's end";
            ended = true;
            outcome.Error = device.ErrorMessage;
        };
        device.StartScan();
        EXPECT_TRUE(main_.RunUntil([&] { return ended; }, 60s)) << keys;
        // Keeps the queue running a little longer, so that an event after the end is caught by the
        // checks above. The callbacks refer to locals of this function and must not run once it
        // has returned.
        main_.RunUntil([] { return false; }, 100ms);
        return outcome;
    }
    // Nothing here clears the log between two scans of one test, so a check that something is
    // absent has to come before the scan that may write it.
    std::string Log() const { return test::ReadFile(log_); }

    QueueMainThread main_;
    std::shared_ptr<TScannersWatcher> watcher_;
    std::wstring log_;
};

TEST_F(TwainScanTest, TheTestSourceIsListedAndDescribedAndMatchedByItsExactName)
{
    const std::vector<std::string> names = watcher_->GetScanners();
    ASSERT_NE(std::find(names.begin(), names.end(), kSource), names.end());
    // In other letter case the description finds it; a job does not.
    const TJSONObject info = watcher_->GetScannersInfo("orvane TEST flatbed");
    const TJSONObject expected = TJSONObject::parse(R"([{"name": "Orvane Test Flatbed",
        "XDPI": [75, 100, 150, 300], "YDPI": [75, 100, 150, 300], "duplex": true, "feeder": false,
        "controlledByUI": true, "status": "", "manufacturer": "Orvane Test Works"}])");
    EXPECT_EQ(expected.dump(), info.dump());
    // An empty name selects every source, so there are as many descriptions as listed names.
    EXPECT_EQ(watcher_->GetScannersInfo("").size(), names.size());
    try {
        watcher_->GetScannersInfo("Acme Flat 9");
        ADD_FAILURE() << "an unknown name was described";
    } catch (const Exception& e) {
        EXPECT_STREQ("The scanner name `Acme Flat 9` does not exist.", e.what());
    }
    // The parser takes the name as it stands. It is the device's constructor that compares it with
    // the listed sources and throws.
    TClientScanJobParser parser(TJSONObject::parse(R"({"scanner_name": "orvane test flatbed", "resolution": 100})"));
    try {
        TScannerDevice device(parser, watcher_, std::weak_ptr<const void>());
        ADD_FAILURE() << "a name in other letter case was accepted";
    } catch (const Exception& e) {
        EXPECT_STREQ("The specified scanner name `orvane test flatbed` is not valid.", e.what());
    }
}

TEST_F(TwainScanTest, AFeederJobSendsEveryPageAsAJpegWithItsPixelsThenEnds)
{
    const Outcome o = Scan(R"("resolution": 100, "enable_feeder": true, "feeder_count": 0, "show_progress_UI": false)");
    ASSERT_EQ(3u, o.Frames.size()) << o.Error << "\n" << Log();
    EXPECT_TRUE(o.EndedEmpty);
    // The source's three pages differ in this colour, so a lost, repeated or swapped page shows up
    // as a wrong pixel.
    const uint32_t colours[] = {0xFF0000, 0x00FF00, 0x0000FF};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE("page " + std::to_string(i + 1));
        const TDecoded page = DecodeJpeg(o.Frames[i]);
        // The size follows the resolution: 200 by 300 at 100 here, 300 by 450 at 150 in the
        // flatbed test.
        ASSERT_EQ(200u, page.Width);
        ASSERT_EQ(300u, page.Height);
        EXPECT_FALSE(page.Grey);
        EXPECT_TRUE(Near(page.At(10, 10), 0x000000)) << std::hex << page.At(10, 10); // the block, top left
        EXPECT_TRUE(Near(page.At(150, 100), colours[i])) << std::hex << page.At(150, 100);
        EXPECT_TRUE(Near(page.At(100, 250), 0xFFFFFF)) << std::hex << page.At(100, 250);
    }
    // The settings, in their order; "feeder_count" 0 takes every page.
    const std::string log = Log();
    // The pieces form a single search text, so the lines must follow one another in this order
    // with nothing between them. The 100 in the last two SET lines is the job's resolution.
    EXPECT_NE(std::string::npos, log.find("SET 100B=0\nSET 1013=0\nSET 1150=0\nSET 1152=0\nSET 1151=0\n"
                                          "SET 1002=1\nSET 1007=1\nSET 0001=-1\nSET 0101=2\nSET 1118=100\n"
                                          "SET 1119=100\nENABLEDS ui=0 parent=1 pages=3\n"))
        << log;
    EXPECT_EQ(std::string::npos, log.find("SEQERROR")) << log;
    // Matching both lines together demands that the source is closed directly after it is
    // disabled.
    EXPECT_NE(std::string::npos, log.find("DISABLEDS\nCLOSEDS\n")) << log;
}

TEST_F(TwainScanTest, TheFlatbedGivesOnePageAndAFeederCountLimitsTheFeeder)
{
    const Outcome flatbed = Scan(R"("resolution": 150, "pixel_mode": 0, "enable_feeder": false, "show_UI": true)");
    ASSERT_EQ(1u, flatbed.Frames.size()) << flatbed.Error << "\n" << Log();
    const TDecoded grey = DecodeJpeg(flatbed.Frames[0]);
    EXPECT_EQ(300u, grey.Width);
    EXPECT_EQ(450u, grey.Height);
    // Pixel mode 0 must give a true 8-bit grey JPEG, not a colour one whose channels happen to be
    // equal.
    EXPECT_TRUE(grey.Grey);
    EXPECT_TRUE(Near(grey.At(250, 100), 0x3C3C3C)) << std::hex << grey.At(250, 100);
    EXPECT_NE(std::string::npos, Log().find("SET 0101=1\n")) << Log();
    EXPECT_NE(std::string::npos, Log().find("ENABLEDS ui=1 ")) << "the source shows its own dialog";
    // This has to be checked before the next scan, which does use the feeder and writes to the
    // same log.
    EXPECT_EQ(std::string::npos, Log().find("SET 1002")) << "the feeder is left alone";

    // The source offers three pages, so two frames show that the count ended the job and not an
    // empty feeder. The limit also reaches the source as SET 0001=2, where a count of 0 gave -1.
    const Outcome two = Scan(R"("resolution": 75, "enable_feeder": true, "feeder_count": 2)");
    EXPECT_EQ(2u, two.Frames.size()) << two.Error;
    EXPECT_NE(std::string::npos, Log().find("SET 0001=2\n")) << Log();
    EXPECT_EQ(std::string::npos, Log().find("SEQERROR")) << Log();
}

TEST_F(TwainScanTest, CancellingFailingOrEndingWithoutAPageEndsTheJobWithItsText)
{
    // Pairs what the source is told to do with the text the job must end with. Two modes share a
    // text, and "nopage" must also end in an error instead of an empty result.
    const struct {
        const wchar_t* mode;
        const char* error;
    } cases[] = {
        {L"refuse", "Scanner source is disabled."},
        {L"closereq", "Scan job cancelled."},
        {L"cancel", "Scan job cancelled."},
        {L"fail", "Error code 20"},
        {L"nopage", kNoScannedImage},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(WideToUtf8(c.mode));
        // Set before each scan, since the variable keeps its value until the next case or the next
        // SetUp changes it.
        SetEnvironmentVariableW(L"ORVN_TEST_TWAIN_MODE", c.mode);
        // The cases share one watcher, so each later one also shows that the failure before it
        // left the source usable.
        const Outcome o = Scan(R"("resolution": 100, "enable_feeder": true)");
        EXPECT_TRUE(o.Frames.empty());
        EXPECT_EQ(c.error, o.Error);
        // The source is closed again every time.
        const std::string log = Log();
        EXPECT_EQ(std::string::npos, log.find("SEQERROR")) << log;
        // "CLOSEDS\n" has 8 characters, so finding its last occurrence at size() - 8 means that
        // nothing was logged after it.
        EXPECT_EQ(log.size() - 8, log.rfind("CLOSEDS\n")) << log;
    }
}

// A document job is made by the image library beside the tests (img.dll): the
// flatbed's page arrives as a TIFF of the scanned size.
TEST_F(TwainScanTest, ADocumentJobIsMadeByTheImageLibrary)
{
    const Outcome o = Scan(R"("resolution": 75, "output_image_format": 2)");
    ASSERT_EQ(1u, o.Frames.size()) << o.Error << "\n" << Log();
    // These four bytes open a little-endian TIFF. The length 4 is needed because the text would
    // otherwise end at its zero byte, after three characters.
    EXPECT_EQ(o.Frames[0].substr(0, 4), std::string("II*\0", 4));
}

// Uses no fixture, so it sets the main thread itself. The inner block destroys the watcher before
// the main thread is cleared.
TEST(TwainMissing, EveryStepNamesTheMissingLibrary)
{
    QueueMainThread main;
    SetMainThread(&main);
    {
        // The watcher is given a backend maker that throws. Making the watcher must still succeed,
        // as this line stands outside the try blocks; the error comes out at the first step that
        // needs the backend.
        auto watcher = std::make_shared<TScannersWatcher>(
            []() -> std::unique_ptr<TScannerBackend> { throw Exception("Twain is not installed."); });
        try {
            watcher->GetScanners();
            ADD_FAILURE() << "listed";
        } catch (const Exception& e) {
            // Listing adds its own sentence to the maker's text, while the device's constructor
            // below passes that text on unchanged.
            EXPECT_STREQ("Twain is not installed. Cannot retrieve scanner devices.", e.what());
        }
        TClientScanJobParser parser(TJSONObject::parse(R"({"scanner_name": "S", "resolution": 100})"));
        try {
            TScannerDevice device(parser, watcher, std::weak_ptr<const void>());
            ADD_FAILURE() << "made";
        } catch (const Exception& e) {
            EXPECT_STREQ("Twain is not installed.", e.what());
        }
    }
    SetMainThread(nullptr);
}

} // namespace
} // namespace orvn
