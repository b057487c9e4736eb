// Print jobs from a page through the real orvn.exe under Wine to the private
// cupsd (started before Wine): an image and a text file drawn on the GDI
// canvas arrive as PostScript whose page size and ink the test measures by
// rendering it with Ghostscript; a raw job arrives byte-exact. orvn.exe runs
// from the stage with the img.dll and pdf.dll that come with it.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <cups/cups.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/printing/jobs/DocumentTestSupport.h"
#include "tests/printing/jobs/JobTestSupport.h"
#include "tests/support/AgentProcess.h"
#include "tests/support/BmpFixture.h"
#include "tests/support/DocumentFixtures.h"
#include "tests/support/TestEnv.h"
#include "tests/support/WineAgent_posix.h"

using namespace orvn::test;
using namespace std::chrono_literals;
using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

// The sample LaserJet's A4 (595 x 842 points) prints within "18 36 577 806"
// (PostScript's bottom-up coordinates): the printable area starts 18 points
// from the left edge and 36 from the top, and there is the device context's
// origin.
constexpr int kA4Width = 595;
constexpr int kA4Height = 842;
constexpr int kOriginX = 18;
constexpr int kOriginY = 36;

// A page rendered at 72 dpi (one pixel a point) in grey.
struct TPage {
    int Width = 0;
    int Height = 0;
    std::string Grey;
    bool Dark(int x, int y) const { return static_cast<unsigned char>(Grey[static_cast<size_t>(y) * Width + x]) < 128; }
};

struct TPageInk {
    int Left = -1, Top = -1, Right = -1, Bottom = -1;
    // Runs of rows holding ink, top to bottom.
    std::vector<std::pair<int, int>> Bands;
};

TPageInk PageInkOf(const TPage& page)
{
    TPageInk ink;
    int bandStart = -1;
    for (int y = 0; y < page.Height; ++y) {
        bool any = false;
        for (int x = 0; x < page.Width; ++x) {
            if (!page.Dark(x, y))
                continue;
            any = true;
            if (ink.Left < 0 || x < ink.Left)
                ink.Left = x;
            ink.Right = std::max(ink.Right, x + 1);
        }
        if (any) {
            if (ink.Top < 0)
                ink.Top = y;
            ink.Bottom = y + 1;
            if (bandStart < 0)
                bandStart = y;
        } else if (bandStart >= 0) {
            ink.Bands.emplace_back(bandStart, y);
            bandStart = -1;
        }
    }
    if (bandStart >= 0)
        ink.Bands.emplace_back(bandStart, page.Height);
    return ink;
}

// The pages of a PostScript file, rendered by Ghostscript.
std::vector<TPage> Render(const TempDir& dir, const std::string& postscript)
{
    const fs::path in = dir.Path() / "job.ps";
    WriteFile(in, postscript);
    AgentProcess gs(dir.Path());
    gs.SetBinary("/usr/bin/gs");
    const std::string out = (dir.Path() / "page%d.pgm").string();
    EXPECT_EQ(gs.Run({"-q", "-dSAFER", "-dNOPAUSE", "-dBATCH", "-sDEVICE=pgmraw", "-r72",
                      "-sOutputFile=" + out, in.string()},
                     60s),
              0)
        << gs.Stderr();
    std::vector<TPage> pages;
    for (int n = 1; fs::exists(dir.Path() / ("page" + std::to_string(n) + ".pgm")); ++n) {
        const std::string pgm = ReadFile(dir.Path() / ("page" + std::to_string(n) + ".pgm"));
        // "P5", width, height and the largest value, with "#" comment lines between.
        TPage page;
        std::vector<int> numbers;
        size_t at = 2;
        while (numbers.size() < 3 && at < pgm.size()) {
            if (pgm[at] == '#') {
                at = pgm.find('\n', at);
            } else if (std::isdigit(static_cast<unsigned char>(pgm[at]))) {
                size_t end = at;
                while (end < pgm.size() && std::isdigit(static_cast<unsigned char>(pgm[end])))
                    ++end;
                numbers.push_back(std::atoi(pgm.substr(at, end - at).c_str()));
                at = end;
                continue;
            }
            ++at;
        }
        if (numbers.size() < 3)
            break;
        page.Width = numbers[0];
        page.Height = numbers[1];
        // One whitespace byte ends the header.
        page.Grey = pgm.substr(at + 1, static_cast<size_t>(page.Width) * page.Height);
        pages.push_back(std::move(page));
        fs::remove(dir.Path() / ("page" + std::to_string(n) + ".pgm"));
    }
    return pages;
}

fs::path SpoolFolder()
{
    return fs::path(std::getenv("ORVN_CUPS_ROOT")) / "spool";
}

// The job numbers of the documents cupsd keeps ("d00012-001" is job 12).
std::set<int> SpooledJobs()
{
    std::set<int> jobs;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(SpoolFolder(), ec)) {
        const std::string name = entry.path().filename().string();
        if (name.size() == 10 && name[0] == 'd' && name.compare(6, 4, "-001") == 0)
            jobs.insert(std::atoi(name.substr(1, 5).c_str()));
    }
    return jobs;
}

// The title cupsd keeps for job; "" when it knows no such job.
std::string JobTitle(int job)
{
    cups_job_t* jobs = nullptr;
    const int count = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, nullptr, 0, CUPS_WHICHJOBS_ALL);
    std::string title;
    for (int i = 0; i < count; ++i)
        if (jobs[i].id == job && jobs[i].title)
            title = jobs[i].title;
    cupsFreeJobs(count, jobs);
    return title;
}

std::string Spooled(int job);

// Other tests print to the same cupsd meanwhile: a request's job is the new
// one with its file's name as title, or, for raw data, its exact bytes.
bool IsJobOf(int job, const std::string& title, const std::string& rawBytes);

std::string Spooled(int job)
{
    char name[32];
    std::snprintf(name, sizeof name, "d%05d-001", job);
    return ReadFile(SpoolFolder() / name);
}

bool IsJobOf(int job, const std::string& title, const std::string& rawBytes)
{
    if (!title.empty())
        return JobTitle(job) == title;
    return Spooled(job) == rawBytes;
}

class DrawnPrint : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!WinExe() || !std::getenv("CUPS_SERVER") || !std::getenv("ORVN_CUPS_ROOT"))
            return;
        agent_ = new WineAgent({"localhost:8000"});
    }

    static void TearDownTestSuite()
    {
        delete agent_;
        agent_ = nullptr;
    }

    void SetUp() override
    {
        ASSERT_NE(WinExe(), nullptr) << "ORVN_WIN_EXE names the cross-built orvn.exe";
        ASSERT_NE(std::getenv("ORVN_CUPS_ROOT"), nullptr) << "the private cupsd must run before Wine starts";
        ASSERT_NE(agent_, nullptr);
        ASSERT_EQ(agent_->Failure(), "");
        ws_ = agent_->Connect();
        ASSERT_NE(ws_, nullptr);
    }

    struct TPrinted {
        std::vector<json> Envelopes;
        // The spooler's job ids the replies carried, as they came.
        std::vector<int> ReplyJobs;
        // The job cupsd spooled for the request; 0 when none came.
        int SpooledJob = 0;
    };

    // Sends a print job (data: a file group's ZIP or raw bytes; id: 8
    // characters, as frames carry it) and reads its envelopes up to its last
    // one, or for a while when the spooler's job is not watched to its end.
    // title: the printed file's name; "" for raw data, which is matched by its bytes.
    // A second page connects and gets its "ping" answered.
    void ExpectAnotherPageIsAnswered()
    {
        const std::unique_ptr<WSClient> other = agent_->Connect();
        ASSERT_NE(other, nullptr);
        other->SendText(R"({"id":"p","type":"ping","data":"{}"})");
        const auto pong = other->Read(10s);
        ASSERT_TRUE(pong);
        EXPECT_NE(pong->Data.find("pong"), std::string::npos) << pong->Data;
    }

    TPrinted Print(const std::string& id, const std::string& data, const std::string& printer,
                   const std::string& title)
    {
        const std::set<int> before = SpooledJobs();
        ws_->SendBinary(std::string("cpj\x02", 4) + JobPayload("", data, printer) + std::string(2, '\0') + id);
        TPrinted printed;
        const auto until = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < until &&
               (printed.Envelopes.empty() || !printed.Envelopes.back().contains("last"))) {
            auto message = ws_->Read(2s);
            if (!message) {
                if (printed.SpooledJob && !printed.ReplyJobs.empty())
                    break;
            } else {
                printed.Envelopes.push_back(json::parse(message->Data));
                const json& e = printed.Envelopes.back();
                if (e.contains("data") && e["data"].is_object() && e["data"].contains("id") &&
                    e["data"]["id"].is_number_integer() && e["data"]["id"].get<int>() > 0) {
                    const int job = e["data"]["id"].get<int>();
                    if (std::find(printed.ReplyJobs.begin(), printed.ReplyJobs.end(), job) == printed.ReplyJobs.end())
                        printed.ReplyJobs.push_back(job);
                }
            }
            for (int job : SpooledJobs()) {
                if (!before.count(job) && !printed.SpooledJob && IsJobOf(job, title, data))
                    printed.SpooledJob = job;
            }
            if (printed.SpooledJob && !printed.ReplyJobs.empty())
                break;
        }
        // The whole document: cupsd writes it as it comes.
        std::this_thread::sleep_for(500ms);
        return printed;
    }

    // The job reached cupsd, and every job id the replies carried is the
    // spooler's id of that job (the statuses come from the job watcher).
    static void CheckJob(const TPrinted& printed)
    {
        std::string text;
        for (const json& e : printed.Envelopes)
            text += e.dump() + "\n";
        ASSERT_GT(printed.SpooledJob, 0) << "nothing was spooled\n" << text;
        // The spooler's own id, one for the whole request (Wine numbers its
        // jobs apart from cupsd).
        ASSERT_EQ(printed.ReplyJobs.size(), 1u) << text;
        EXPECT_GT(printed.ReplyJobs[0], 0) << text;
    }

    static inline WineAgent* agent_ = nullptr;
    std::unique_ptr<WSClient> ws_;
    TempDir dir_;
};

TEST_F(DrawnPrint, AnImagePlacedByItsTagsLandsWhereTheTagsSayOnA4)
{
    // 2 x 1 inches of black at 1 inch from the left and 2 from the top of the printable area.
    const std::string name = "photo_PX=1_PY=2_PW=2_PH=1.bmp";
    const std::string bmp = BmpOf(200, 100, 100, [](int, int) { return 0x000000u; });
    const json metadata = json::array({{{"file_name", name}, {"copies", 1}, {"file_type", 0}}});
    const TPrinted printed = Print("image001", MakeZip({{"metadata.json", metadata.dump()}, {name, bmp}}),
                                   R"({"type":1,"name":"orvn-laser","paper":"A4"})", name);
    ASSERT_NO_FATAL_FAILURE(CheckJob(printed));
    const std::string postscript = Spooled(printed.SpooledJob);
    ASSERT_EQ(postscript.rfind("%!PS", 0), 0u) << postscript.substr(0, 80);

    const std::vector<TPage> pages = Render(dir_, postscript);
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_NEAR(pages[0].Width, kA4Width, 1);
    EXPECT_NEAR(pages[0].Height, kA4Height, 1);
    const TPageInk ink = PageInkOf(pages[0]);
    EXPECT_NEAR(ink.Left, kOriginX + 72, 2);
    EXPECT_NEAR(ink.Top, kOriginY + 144, 2);
    EXPECT_NEAR(ink.Right, kOriginX + 72 + 144, 2);
    EXPECT_NEAR(ink.Bottom, kOriginY + 144 + 72, 2);
}

TEST_F(DrawnPrint, ATextFileKeepsItsMarginsAndLinePitch)
{
    const std::string text = "HHHHHHHHHH\r\nHHHHH\r\nHHHHHHHHHHHHHHH\r\n";
    const json metadata = json::array({{{"file_name", "lines.txt"},
                                        {"copies", 1},
                                        {"file_type", 6},
                                        {"font_size", 20},
                                        {"margin_left", 1},
                                        {"margin_top", 1.5}}});
    const TPrinted printed = Print("text0001", MakeZip({{"metadata.json", metadata.dump()}, {"lines.txt", text}}),
                                   R"({"type":1,"name":"orvn-laser","paper":"A4"})", "lines.txt");
    ASSERT_NO_FATAL_FAILURE(CheckJob(printed));
    const std::vector<TPage> pages = Render(dir_, Spooled(printed.SpooledJob));
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_NEAR(pages[0].Width, kA4Width, 1);
    const TPageInk ink = PageInkOf(pages[0]);
    // The letters' left side bearing is a point or two.
    EXPECT_GE(ink.Left, kOriginX + 72);
    EXPECT_LE(ink.Left, kOriginX + 72 + 4);
    // The first cell's top at 1.5 inches; the capitals start a little below it.
    EXPECT_GE(ink.Top, kOriginY + 108);
    EXPECT_LE(ink.Top, kOriginY + 108 + 10);
    // Three lines, Round(20 x 1.2) = 24 points apart; the longest is the third.
    ASSERT_EQ(ink.Bands.size(), 3u);
    EXPECT_NEAR(ink.Bands[1].first - ink.Bands[0].first, 24, 1);
    EXPECT_NEAR(ink.Bands[2].first - ink.Bands[1].first, 24, 1);
    EXPECT_GT(ink.Right - ink.Left, 150);
}

// Documents the libraries decode, each page where its ink lies on A4: in
// points from the top-left corner of the paper.
struct TExpectedInk {
    double X, Y, W, H;
};

struct TDocumentCase {
    const char* Name;
    int FileType;
    std::string Content;
    std::vector<TExpectedInk> PageInk;
};

std::vector<TDocumentCase> DocumentCases()
{
    // A PNG placed by its tags, 2 x 1 inches at 1 inch from the left and 2 from
    // the top of the printable area; its left half is black.
    const std::string png = PngOf(200, 100, 100, [](int x, int) { return x < 100 ? 0x000000u : 0xFFFFFFu; });
    // Three TIFF pages of 2 x 1 inches at their own size, black from the left
    // over half an inch more on each page.
    std::vector<TTiffPage> pages;
    for (int p = 1; p <= 3; ++p)
        pages.push_back({200, 100, 100, [p](int x, int) { return x < 50 * p ? 0x000000u : 0xFFFFFFu; }});
    // A 4 x 2 inch PDF page at its own size with a 1 x 0.5 inch box in it.
    const std::string pdf = MakePdf({{288, 144, {{72, 36, 144, 72}}, {}}});
    const double x = kOriginX, y = kOriginY;
    return {
        {"photo_PX=1_PY=2_PW=2_PH=1.png", 0, png, {{x + 72, y + 144, 72, 72}}},
        {"pages.tif", 8, TiffOf(pages), {{x, y, 36, 72}, {x, y, 72, 72}, {x, y, 108, 72}}},
        {"card.pdf", 5, pdf, {{x + 72, y + 36, 72, 36}}},
    };
}

TEST_F(DrawnPrint, DocumentsReachTheQueueAsPagesWithTheirInkInPlace)
{
    int n = 0;
    for (const TDocumentCase& c : DocumentCases()) {
        SCOPED_TRACE(c.Name);
        // A connection per document: the last one's closing envelopes stay behind.
        ws_ = agent_->Connect();
        ASSERT_NE(ws_, nullptr);
        const json metadata = json::array({{{"file_name", c.Name}, {"copies", 1}, {"file_type", c.FileType}}});
        const std::string id = "docum00" + std::to_string(++n);
        const TPrinted printed = Print(id, MakeZip({{"metadata.json", metadata.dump()}, {c.Name, c.Content}}),
                                       R"({"type":1,"name":"orvn-laser","paper":"A4"})", c.Name);
        ASSERT_NO_FATAL_FAILURE(CheckJob(printed));
        const std::vector<TPage> pages = Render(dir_, Spooled(printed.SpooledJob));
        ASSERT_EQ(pages.size(), c.PageInk.size());
        for (size_t p = 0; p < pages.size(); ++p) {
            SCOPED_TRACE("page " + std::to_string(p + 1));
            EXPECT_NEAR(pages[p].Width, kA4Width, 1);
            EXPECT_NEAR(pages[p].Height, kA4Height, 1);
            const TPageInk ink = PageInkOf(pages[p]);
            const TExpectedInk& want = c.PageInk[p];
            EXPECT_NEAR(ink.Left, want.X, 2);
            EXPECT_NEAR(ink.Top, want.Y, 2);
            EXPECT_NEAR(ink.Right, want.X + want.W, 2);
            EXPECT_NEAR(ink.Bottom, want.Y + want.H, 2);
        }
    }
}

TEST_F(DrawnPrint, TheFontsListNamesTheInstalledFontsSortedOnce)
{
    ws_->SendText(json{{"id", "fonts001"}, {"type", "fonts_list"}, {"data", "{}"}}.dump());
    const auto message = ws_->Read(60s);
    ASSERT_TRUE(message);
    const json reply = json::parse(message->Data);
    ASSERT_TRUE(reply.contains("data") && reply["data"].contains("result")) << message->Data;
    const json fonts = reply["data"]["result"];
    ASSERT_TRUE(fonts.is_array()) << message->Data;
    ASSERT_FALSE(fonts.empty()) << message->Data;
    std::vector<std::string> names = fonts.get<std::vector<std::string>>();
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end())) << message->Data;
    EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end()) << message->Data;
}

// What a page cannot make the agent take whole: a text past the size cap, a
// group member that expands a thousandfold, a group's metadata nested
// millions deep. Each file fails with its text, and the agent greets and
// answers another connection afterwards.
TEST_F(DrawnPrint, OversizedTextsAndGroupsFailWithTheirTextAndTheAgentServesOn)
{
    const auto outcome = [](const TPrinted& printed) {
        return printed.Envelopes.size() >= 2 ? printed.Envelopes[printed.Envelopes.size() - 2].dump() : std::string();
    };
    const std::string printer = R"({"type":1,"name":"orvn-laser","paper":"A4"})";
    // Letters at random: a repeated text would pass the archive's expansion bound first.
    std::string words;
    uint32_t seed = 7;
    while (words.size() < (24u << 20)) {
        seed = seed * 1103515245u + 12345u;
        const uint32_t bits = seed >> 8;
        words += static_cast<char>('a' + bits % 26);
        if (bits % 7 == 0)
            words += (bits % 13 == 0) ? "\r\n" : " ";
    }
    TPrinted printed = Print("bigtext1",
                             MakeZip({{"metadata.json", R"([{"file_name":"big.txt","copies":1,"file_type":6}])"},
                                      {"big.txt", words}}),
                             printer, "big.txt");
    EXPECT_NE(outcome(printed).find("big.txt: The text file is larger than 16 MiB"), std::string::npos)
        << outcome(printed);

    const std::string outer = R"([{"file_name":"g.zip","copies":1,"file_type":7}])";
    const std::string zeros = MakeZip({{"metadata.json", R"([{"file_name":"z.txt","file_type":6}])"},
                                       {"z.txt", std::string(64u << 20, '\0')}});
    printed = Print("zerosgrp", MakeZip({{"metadata.json", outer}, {"g.zip", zeros}}), printer, "g.zip");
    EXPECT_NE(outcome(printed).find("The files are too large"), std::string::npos) << outcome(printed);

    const std::string deep = MakeZip({{"metadata.json", std::string(16u << 20, '[')}});
    printed = Print("deepmeta", MakeZip({{"metadata.json", outer}, {"g.zip", deep}}), printer, "g.zip");
    EXPECT_NE(outcome(printed).find("Metadata corrupt"), std::string::npos) << outcome(printed);

    // Within the bounds a group of a text prints.
    const std::string fine = MakeZip({{"metadata.json", R"([{"file_name":"a.txt","file_type":6}])"},
                                      {"a.txt", "a line of text\r\n"}});
    printed = Print("finegrp1", MakeZip({{"metadata.json", outer}, {"g.zip", fine}}), printer, "g.zip");
    ASSERT_NO_FATAL_FAILURE(CheckJob(printed));

    ExpectAnotherPageIsAnswered();
}

// Images that crash or exhaust the image library (found by fuzzing it): each
// is decoded in a worker of its own, so each fails or prints alone and the
// agent serves on.
TEST_F(DrawnPrint, ImagesThatBreakTheLibraryFailAloneAndTheAgentServesOn)
{
    const std::string printer = R"({"type":1,"name":"orvn-laser","paper":"A4"})";
    const std::filesystem::path fixtures = std::filesystem::path(ORVN_SOURCE_DIR) / "tests/printing/fixtures/decoders";
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(fixtures))
        if (entry.is_regular_file())
            files.push_back(entry.path());
    ASSERT_FALSE(files.empty());
    int n = 0;
    for (const auto& file : files) {
        const std::string name = "img" + std::to_string(++n) + ".bin";
        const TPrinted printed =
            Print("badimg" + std::to_string(n),
                  MakeZip({{"metadata.json", R"([{"file_name":")" + name + R"(","copies":1,"file_type":0}])"},
                           {name, ReadFile(file)}}),
                  printer, name);
        ASSERT_FALSE(printed.Envelopes.empty()) << file;
        EXPECT_TRUE(printed.Envelopes.back().contains("last") || printed.SpooledJob) << file;
    }
    ExpectAnotherPageIsAnswered();
}

TEST_F(DrawnPrint, ARawJobArrivesByteExactWithItsJobId)
{
    std::string raw = "\x1b%-12345X@PJL\r\n";
    for (int b = 0; b < 256; ++b)
        raw.push_back(static_cast<char>(b));
    const TPrinted printed = Print("raw00001", raw, R"({"type":1,"name":"orvn-raw"})", "");
    ASSERT_NO_FATAL_FAILURE(CheckJob(printed));
    EXPECT_TRUE(Spooled(printed.SpooledJob) == raw) << "the spooled bytes differ";
}

} // namespace
