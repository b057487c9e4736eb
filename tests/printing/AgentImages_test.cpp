// Images and TIFF pages end to end: a page sends a print file group to the
// real agent over TLS, the agent draws the images into a PDF and spools it to
// the private cupsd, and the spooled PDF is read back as a user would see it.
#include <filesystem>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <memory>
#include <nlohmann/json.hpp>

#include <cups/cups.h>

#include "printing/jobs/FileBase.h"
#include "tests/printing/CupsTest.h"
#include "tests/printing/jobs/CupsJobSupport.h"
#include "tests/printing/jobs/JobTestSupport.h"
#include "tests/support/AgentProcess.h"
#include "tests/support/ImageFixtures.h"
#include "tests/support/WSClient.h"

using namespace orvn::test;
using json = nlohmann::ordered_json;

namespace {

// How many jobs of any state the private cupsd has of that name.
int JobsNamed(const std::string& name)
{
    const std::vector<std::string> names = orvn::test::AllJobNames();
    return static_cast<int>(std::count(names.begin(), names.end(), name));
}

struct TJobResult {
    std::vector<json> Envelopes;
    std::vector<int> JobIds; // in the order their first status came
};

class AgentImagesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ORVN_REQUIRE_CUPS();
        ASSERT_FALSE(OwnLaserQueue().empty()) << "lpadmin could not make this test's queue";
        port_ = FreePort();
        agent_.WriteConfig({{"Port", std::to_string(port_)}});
        agent_.WriteAllowList("localhost:8000\n");
        agent_.SetEnv("TMPDIR", tmp_.Str());
        agent_.Start({"-d"});
        ASSERT_TRUE(agent_.WaitListening(port_)) << agent_.Stderr();
        ASSERT_EQ(ws_.Connect("127.0.0.1", port_, "/", "http://localhost:8000"), 101);
        ASSERT_TRUE(ws_.Read()); // greeting
    }

    // A file made by ImageMagick, as bytes.
    std::string Image(const std::vector<std::string>& args)
    {
        std::vector<std::string> all = args;
        // The output name may start with ImageMagick's "FORMAT:".
        const size_t colon = all.back().find(':');
        const std::string format = colon == std::string::npos ? "" : all.back().substr(0, colon + 1);
        const std::string path = files_.Str() + "/" + std::to_string(++made_) + "_" + all.back().substr(format.size());
        all.back() = format + path;
        MakeImage(all);
        return ReadFile(path);
    }

    // Sends a print file group (metadata.json and the files) to printer and
    // reads the request's envelopes up to its last one.
    TJobResult Print(const std::string& id, const json& metadata, const std::vector<ZipEntry>& files,
                     const std::string& printer = R"({"type":1,"name":")" + OwnLaserQueue() + R"("})")
    {
        std::vector<ZipEntry> entries{{"metadata.json", metadata.dump()}};
        entries.insert(entries.end(), files.begin(), files.end());
        ws_.SendBinary(std::string("cpj\x02", 4) + JobPayload("", MakeZip(entries), printer) + std::string(2, '\0') +
                       id);
        TJobResult result;
        while (result.Envelopes.empty() || !result.Envelopes.back().contains("last")) {
            auto message = ws_.Read(std::chrono::seconds(60));
            if (!message) {
                ADD_FAILURE() << "no answer after " << result.Envelopes.size() << " messages\n" << agent_.Log();
                break;
            }
            result.Envelopes.push_back(json::parse(message->Data));
            const json& e = result.Envelopes.back();
            if (e.contains("data") && e["data"].is_object() && e["data"].contains("state")) {
                const int job = e["data"]["id"].get<int>();
                if (std::find(result.JobIds.begin(), result.JobIds.end(), job) == result.JobIds.end())
                    result.JobIds.push_back(job);
            }
        }
        return result;
    }

    // The PDF CUPS keeps of a job, saved to a file for the readers.
    std::string SpooledPdf(int jobId)
    {
        const std::string path = files_.Str() + "/job" + std::to_string(jobId) + ".pdf";
        WriteFile(path, SpooledFile(jobId));
        return path;
    }

    static std::string Done(const TJobResult& r)
    {
        return r.Envelopes.size() >= 2 ? r.Envelopes[r.Envelopes.size() - 2].dump() : "";
    }

    TempDir tmp_;
    TempDir files_;
    AgentProcess agent_;
    WSClient ws_;
    uint16_t port_ = 0;
    int made_ = 0;
};

TEST_F(AgentImagesTest, ImagesArePlacedByTheirNameOrFittedToThePrintableArea)
{
    // Placed by its tags on a 300 dpi printer: (36, 72, 324, 504) points.
    const std::string placedName = "scan_PY=1_PX=0.5_PW=4_PH=6_PO=P.png";
    const TJobResult placed =
        Print("image001", json::array({{{"file_name", placedName}, {"copies", 1}, {"file_type", 0}}}),
              {{placedName, Image({"-size", "40x60", "xc:black", "a.png"})}});
    ASSERT_EQ(1u, placed.JobIds.size()) << Done(placed);
    EXPECT_EQ(R"({"id":"image001","type":"message","data":{"result":"ClientPrintJob done"}})", Done(placed));
    std::string pdf = SpooledPdf(placed.JobIds[0]);
    EXPECT_EQ("1", PdfInfoValue(pdf, "Pages"));
    EXPECT_EQ("612 x 792 pts (letter)", PdfInfoValue(pdf, "Page size"));
    EXPECT_EQ((TInkBox{36, 72, 324, 504}), InkBox(pdf, 1)) << InkBox(pdf, 1);
    // Stored losslessly (deflated): a label's edges stay sharp.
    ASSERT_EQ(1u, PdfImages(pdf).size());
    EXPECT_EQ("image", PdfImages(pdf)[0][8]);

    // Fitted by its stored resolution into the 576 x 720 point printable area,
    // from the sheet's corner; a JPEG chosen by its name ("file_type" 1); the
    // picture keeps its resolution in the PDF (1000 px over 8 in: 125 ppi).
    const TJobResult fitted =
        Print("image002", json::array({{{"file_name", "photo.jpg"}, {"copies", 1}}}),
              {{"photo.jpg", Image({"-size", "1000x500", "xc:black", "-units", "PixelsPerInch", "-density", "100",
                                    "b.jpg"})}});
    ASSERT_EQ(1u, fitted.JobIds.size()) << Done(fitted);
    pdf = SpooledPdf(fitted.JobIds[0]);
    EXPECT_EQ((TInkBox{0, 0, 576, 288}), InkBox(pdf, 1)) << InkBox(pdf, 1);
    const auto images = PdfImages(pdf);
    ASSERT_EQ(1u, images.size());
    EXPECT_EQ("1000", images[0][3]);
    EXPECT_EQ("125", images[0][12]); // x-ppi
    EXPECT_EQ("jpeg", images[0][8]);  // a photo stays a JPEG

    // A GIF and a BMP with "PO=L": a quarter turn before it is placed.
    const std::string turnedName = "label_PW=2_PH=1_PO=L.gif";
    const TJobResult turned = Print(
        "image003",
        json::array({{{"file_name", turnedName}, {"copies", 1}, {"file_type", 0}},
                     {{"file_name", "plain.bmp"}, {"copies", 1}, {"file_type", 0}}}),
        {{turnedName, Image({"-size", "10x20", "xc:white", "-size", "10x20", "xc:black", "-append", "c.gif"})},
         {"plain.bmp", Image({"-size", "72x36", "xc:black", "-type", "TrueColor", "BMP3:d.bmp"})}});
    ASSERT_EQ(2u, turned.JobIds.size()) << Done(turned);
    // The black lower half of the 10 x 40 image, turned counter-clockwise, is its right half.
    EXPECT_EQ((TInkBox{72, 0, 144, 72}), InkBox(SpooledPdf(turned.JobIds[0]), 1));
    EXPECT_EQ((TInkBox{0, 0, 576, 288}), InkBox(SpooledPdf(turned.JobIds[1]), 1));
}

TEST_F(AgentImagesTest, TiffPagesPrintInRangeOrderTurnedFittedCentredAndGrey)
{
    // Page 1 red; page 2 landscape 400 x 200 px with its left half black;
    // page 3 portrait 100 x 400 px; all at 100 dpi.
    const std::string tif =
        Image({"-units", "PixelsPerInch", "-density", "100", "-size", "300x300", "xc:red", "(", "-size", "200x200",
               "xc:black", "-size", "200x200", "xc:white", "+append", ")", "(", "-size", "100x400", "xc:blue", ")",
               "p.tif"});
    const TJobResult r = Print("tiff0001",
                               json::array({{{"file_name", "pages.tif"},
                                             {"copies", 1},
                                             {"file_type", 8},
                                             {"range", "2-3"},
                                             {"reverse", true},
                                             {"sizing", 1},
                                             {"auto_rotate", true},
                                             {"grayscale", true}}}),
                               {{"pages.tif", tif}});
    ASSERT_EQ(1u, r.JobIds.size()) << Done(r);
    const std::string pdf = SpooledPdf(r.JobIds[0]);
    ASSERT_EQ("2", PdfInfoValue(pdf, "Pages"));
    // First page 3 (portrait, 72 x 288 pt): fitted into 612 x 792, centred.
    EXPECT_EQ((TInkBox{207, 0, 405, 792}), InkBox(pdf, 1)) << InkBox(pdf, 1);
    // Then page 2, turned a quarter turn counter-clockwise: its black left half
    // is the lower half, fitted 396 x 792 and centred at x 108.
    EXPECT_EQ((TInkBox{108, 396, 504, 792}), InkBox(pdf, 2)) << InkBox(pdf, 2);
    // Grey: the blue page is a dark grey, not blue.
    const uint32_t colour = PixelAt(pdf, 1, 300, 400);
    EXPECT_EQ(colour >> 16, colour & 0xFF) << std::hex << colour;
    EXPECT_LT(colour & 0xFF, 0x80u) << std::hex << colour;
}

TEST_F(AgentImagesTest, FilesThatCannotBePrintedCancelTheirJobWithTheirReasonAndSpoolNothing)
{
    struct TCase {
        json info;
        std::string file;
        std::string reason;
    } cases[] = {
        {{{"file_name", "broken.png"}, {"copies", 1}, {"file_type", 0}},
         std::string("\x89PNG\r\n\x1a\n", 8) + "garbage",
         "Could not load image file."},
        {{{"file_name", "huge.png"}, {"copies", 1}, {"file_type", 0}},
         HugePngHeader(60000, 60000),
         "The image is too large to print: 60000 x 60000 pixels"},
        {{{"file_name", "a.tif"}, {"copies", 1}, {"file_type", 8}},
         std::string("II*\0 not a tiff", 15),
         "Could not load TIF file."},
        // The first page is drawn before the second is refused: the document is dropped.
        {{{"file_name", "two.tif"}, {"copies", 1}, {"file_type", 8}},
         TiffOfPages({{4, 4}, {60000, 60000}}),
         "The image is too large to print: 60000 x 60000 pixels"},
        {{{"file_name", "r.tif"}, {"copies", 1}, {"file_type", 8}, {"range", "2-5"}},
         Image({"-size", "10x10", "xc:red", "-size", "10x10", "xc:blue", "e.tif"}),
         "r.tif: Invalid Page Range"},
        {{{"file_name", "b_PW=._PH=1.png"}, {"copies", 1}, {"file_type", 0}},
         Image({"-size", "4x4", "xc:black", "f.png"}),
         "\".\" is an invalid float"},
    };
    int n = 0;
    for (const TCase& c : cases) {
        const std::string id = "bad0000" + std::to_string(++n);
        // The server keeps the jobs of earlier runs: count what this one adds.
        const int before = JobsNamed(c.info["file_name"].get<std::string>());
        const TJobResult r =
            Print(id, json::array({c.info}), {{c.info["file_name"].get<std::string>(), c.file}});
        ASSERT_EQ(3u, r.Envelopes.size()) << c.reason;
        EXPECT_EQ("error", r.Envelopes[1]["type"]);
        const json cancel = json::parse(r.Envelopes[1]["data"].get<std::string>());
        EXPECT_EQ(c.info["file_name"], cancel["file"]);
        EXPECT_EQ("Job cancelled: " + c.reason, cancel["description"]);
        EXPECT_TRUE(r.JobIds.empty()) << c.reason;
        EXPECT_EQ(before, JobsNamed(c.info["file_name"].get<std::string>())) << c.reason;
        EXPECT_EQ(json({{"id", id}, {"type", "message"}, {"last", true}}), r.Envelopes.back());
    }
    // The connection goes on: a good image still prints, as a job of its name.
    const int before = JobsNamed("ok.png");
    const TJobResult good = Print("good0001", json::array({{{"file_name", "ok.png"}, {"copies", 1}}}),
                                  {{"ok.png", Image({"-size", "4x4", "xc:black", "g.png"})}});
    EXPECT_EQ(1u, good.JobIds.size()) << Done(good);
    EXPECT_EQ(before + 1, JobsNamed("ok.png"));
}

// Files that crash, abort or exhaust the image library in the agent's own
// process: each fails alone while a second page's pings are answered
// throughout, the agent stays up and its memory stays small.
TEST_F(AgentImagesTest, FilesThatBreakTheImageLibraryFailAloneWhileTheAgentServesOn)
{
    const auto fixture = [](const std::string& name) {
        return ReadFile(std::string(ORVN_SOURCE_DIR) + "/tests/printing/fixtures/decoders/" + name);
    };
    WSClient other;
    ASSERT_EQ(other.Connect("127.0.0.1", port_, "/", "http://localhost:8000"), 101);
    ASSERT_TRUE(other.Read()); // greeting
    std::atomic<bool> stop{false};
    std::atomic<int> unanswered{0};
    std::thread pinger;
    struct TJoin {
        std::atomic<bool>& Stop;
        std::thread& Thread;
        ~TJoin()
        {
            Stop = true;
            if (Thread.joinable())
                Thread.join();
        }
    } join{stop, pinger};
    pinger = std::thread([&] {
        for (int n = 0; !stop; ++n) {
            other.SendText(R"({"id":"ping)" + std::to_string(n) + R"(","type":"ping"})");
            if (!other.Read(std::chrono::seconds(10))) {
                ++unanswered;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });

    const std::string samples = "The image cannot be printed: ";
    struct TCase {
        std::string name;
        int type;
        std::string file;
        std::string reason; // empty: any reason; kEither: an error or a print
    };
    // Files the image fuzz target found to crash the library in its own
    // process: here each may fail or print, and the agent must stay up.
    const std::string kEither = "either";
    std::vector<TCase> cases = {
        // SIGSEGV in the library (SIGABRT where a sanitizer reports it first).
        {"null.tga", 0, fixture("tga_null_data.tga"), "The file could not be read: the decoder ended unexpectedly (signal "},
        {"crash.tif", 0, fixture("tiff_crash_load.tif"), samples + "16 samples per pixel (at most 4)"},
        {"crash.tif", 8, fixture("tiff_crash_load.tif"), samples + "16 samples per pixel (at most 4)"},
        {"lockpage.tif", 8, fixture("tiff_crash_lockpage.tif"), samples + "128 samples per pixel (at most 4)"},
        {"oom.tif", 0, fixture("tiff_oom_4g.tif"), samples + "4097 samples per pixel (at most 4)"},
        {"oom.tif", 8, fixture("tiff_oom_4g.tif"), samples + "4097 samples per pixel (at most 4)"},
        // Libpng gives up at the worker's memory limit.
        {"text.png", 0, fixture("png_oom_287b.png"), ""},
        {"pages.tif", 8,
         TiffOfPages(std::vector<std::pair<uint32_t, uint32_t>>(static_cast<size_t>(orvn::kMaxDocumentPages) + 1, {1, 1})),
         "The file has more than " + std::to_string(orvn::kMaxDocumentPages) + " pages"},
    };
    for (const auto& entry : std::filesystem::directory_iterator(std::string(ORVN_SOURCE_DIR) +
                                                                 "/tests/printing/fixtures/decoders/found")) {
        for (int type : {0, 8})
            cases.push_back({entry.path().filename().string(), type, ReadFile(entry.path().string()), kEither});
    }
    int n = 0;
    for (const TCase& c : cases) {
        const json info = {{"file_name", c.name}, {"copies", 1}, {"file_type", c.type}};
        const TJobResult r = Print("broken0" + std::to_string(++n), json::array({info}), {{c.name, c.file}});
        ASSERT_EQ(3u, r.Envelopes.size()) << c.name << ": " << json(r.Envelopes).dump();
        if (c.reason == kEither) {
            ASSERT_TRUE(agent_.Running()) << c.name << " as " << c.type << "\n" << agent_.Stderr();
            continue;
        }
        EXPECT_EQ("error", r.Envelopes[1]["type"]) << c.name;
        const json cancel = json::parse(r.Envelopes[1]["data"].get<std::string>());
        const std::string description = cancel["description"].get<std::string>();
        if (c.reason.empty())
            EXPECT_EQ(0u, description.rfind("Job cancelled: ", 0)) << description;
        else if (c.reason.ends_with("(signal "))
            EXPECT_EQ(0u, description.rfind("Job cancelled: " + c.reason, 0)) << description;
        else
            EXPECT_EQ("Job cancelled: " + c.reason, description) << c.name << " as " << c.type;
        EXPECT_TRUE(r.JobIds.empty()) << c.name;
        ASSERT_TRUE(agent_.Running()) << c.name << "\n" << agent_.Stderr();
    }
    // A good image still prints afterwards.
    const TJobResult good = Print("fine0001", json::array({{{"file_name", "ok.png"}, {"copies", 1}}}),
                                  {{"ok.png", Image({"-size", "4x4", "xc:black", "g.png"})}});
    EXPECT_EQ(1u, good.JobIds.size()) << Done(good);
    stop = true;
    pinger.join();
    EXPECT_EQ(0, unanswered.load());

    // The decoding took its memory in the workers, not here.
    const std::string status = ReadFile("/proc/" + std::to_string(agent_.Pid()) + "/status");
    const size_t at = status.find("VmHWM:");
    ASSERT_NE(std::string::npos, at);
    const long peakKiB = std::stol(status.substr(at + 6));
    EXPECT_LT(peakKiB, 600L * 1024) << "peak " << peakKiB << " KiB";
}

} // namespace

namespace {

// Five tall images told apart by their widths (10, 20, ... 50 px, 500 px
// tall at 72 dpi): fitted into 720 points of height they are 14.4 x k wide.
int FittedWidth(int k)
{
    return static_cast<int>(std::nearbyint(k * 10 * 720.0 / 500));
}

TEST_F(AgentImagesTest, AFileGroupPrintsItsRangeAsOneDocumentOnTheJobsCustomPaper)
{
    const std::string tif = Image({"-units", "PixelsPerInch", "-density", "72", "-size", "144x72", "xc:black",
                                   "-size", "72x144", "xc:black", "-size", "36x36", "xc:black", "p.tif"});
    const json members = json::array({{{"file_name", "notes.txt"}, {"file_type", 1}},
                                      {{"file_name", "photo.png"}, {"file_type", 0}},
                                      {{"file_name", "scans/pages.tif"}, {"file_type", 8}}});
    const std::string group = MakeZip({{"metadata.json", members.dump()},
                                       {"notes.txt", "not an image: left out"},
                                       {"photo.png", Image({"-size", "100x100", "xc:black", "a.png"})},
                                       {"scans/pages.tif", tif}});
    // Pages: 1 the image, 2 to 4 the TIFF's pages; 4 x 6 in custom paper (288 x 432 pt).
    const TJobResult r = Print("group001",
                               json::array({{{"file_name", "scans.final.zip"},
                                             {"copies", 1},
                                             {"file_type", 7},
                                             {"range", "3,1,2"}}}),
                               {{"scans.final.zip", group}},
                               R"({"type":1,"name":"orvn-epson9","paper":"Custom.4x6"})");
    ASSERT_EQ(1u, r.JobIds.size()) << Done(r);
    const std::string pdf = SpooledPdf(r.JobIds[0]);
    ASSERT_EQ("3", PdfInfoValue(pdf, "Pages"));
    EXPECT_EQ("288 x 432 pts", PdfInfoValue(pdf, "Page size"));
    // TIFF page 2 at its own size, then the image fitted to the custom paper, then TIFF page 1.
    EXPECT_EQ((TInkBox{0, 0, 72, 144}), InkBox(pdf, 1)) << InkBox(pdf, 1);
    EXPECT_EQ((TInkBox{0, 0, 288, 288}), InkBox(pdf, 2)) << InkBox(pdf, 2);
    EXPECT_EQ((TInkBox{0, 0, 144, 72}), InkBox(pdf, 3)) << InkBox(pdf, 3);
}

TEST_F(AgentImagesTest, AManualDuplexGroupPrintsTwoPassesWithThePromptBetween)
{
    json members = json::array();
    std::vector<ZipEntry> files;
    for (int k = 1; k <= 5; ++k) {
        const std::string name = "p" + std::to_string(k) + ".png";
        members.push_back({{"file_name", name}, {"file_type", 0}});
        files.push_back({name, Image({"-size", std::to_string(k * 10) + "x500", "xc:black", name})});
    }
    files.insert(files.begin(), ZipEntry{"metadata.json", members.dump()});
    const TJobResult r = Print("duplex01",
                               json::array({{{"file_name", "five.zip"},
                                             {"copies", 1},
                                             {"file_type", 7},
                                             {"reverse", true},
                                             {"manual_duplex", true},
                                             {"duplex_message", "Turn the five sheets over"}}}),
                               {{"five.zip", MakeZip(files)}});
    ASSERT_EQ(2u, r.JobIds.size()) << Done(r);
    EXPECT_EQ(R"({"id":"duplex01","type":"message","data":{"result":"ClientPrintJob done"}})", Done(r));
    // Reversed 5, 4, 3, 2, 1: the first pass takes the even positions last first (2, 4), the second the odd ones.
    const std::vector<std::vector<int>> passes{{2, 4}, {5, 3, 1}};
    for (size_t pass = 0; pass < passes.size(); ++pass) {
        const std::string pdf = SpooledPdf(r.JobIds[pass]);
        ASSERT_EQ(std::to_string(passes[pass].size()), PdfInfoValue(pdf, "Pages"));
        for (size_t page = 0; page < passes[pass].size(); ++page)
            EXPECT_EQ(FittedWidth(passes[pass][page]), InkBox(pdf, static_cast<int>(page) + 1).Right)
                << "pass " << pass + 1 << " page " << page + 1;
    }
    // The headless agent's prompt goes to its error output, once.
    const std::string err = agent_.Stderr();
    const size_t at = err.find("Turn the five sheets over");
    EXPECT_NE(std::string::npos, at) << err;
    EXPECT_EQ(std::string::npos, err.find("Turn the five sheets over", at + 1));
}

TEST_F(AgentImagesTest, AGroupWithNothingToPrintIsDoneWithoutAJob)
{
    const std::string group = MakeZip({{"metadata.json", R"([{"file_name":"a.txt","file_type":1}])"},
                                       {"a.txt", "no image"}});
    const TJobResult r = Print(
        "empty001", json::array({{{"file_name", "e.zip"}, {"copies", 1}, {"file_type", 7}}}), {{"e.zip", group}});
    EXPECT_TRUE(r.JobIds.empty());
    ASSERT_EQ(3u, r.Envelopes.size()) << Done(r);
    EXPECT_EQ(R"({"id":"empty001","type":"message","data":{"result":"ClientPrintJob done"}})", Done(r));
}

} // namespace
