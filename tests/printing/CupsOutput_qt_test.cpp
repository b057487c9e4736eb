// The CUPS output against the private cupsd: raw data and drawn pages spooled
// as jobs (the spooled files are kept: PreserveJobFiles Yes), their options
// read back from the server, refused jobs and job names.
#include "printing/CupsPrinter.h"

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <QGuiApplication>

#include <cups/cups.h>
#include <gtest/gtest.h>

#include "printing/CanvasFactory.h"
#include "printing/PdfCanvas_qt.h"
#include "tests/printing/CupsTest.h"
#include "tests/support/Raised.h"
#include "tests/support/TestEnv.h"

// POSIX leaves this declaration to the program. RunTool passes it on so that the tools see the
// same environment, and with it the same CUPS server, as the test.
extern char** environ;

namespace orvn {
namespace {

namespace fs = std::filesystem;
using test::MessageOf;

// ---- reading jobs back from the server

using TAttributes = std::map<std::string, std::string>;

// The named attributes of job id (values of a set joined with ","). PPD
// options come back only when they are asked for by name.
TAttributes JobAttributes(int id, const std::vector<std::string>& names)
{
    TAttributes out;
    // Connects in blocking mode and gives up after 30000 ms. A failure is recorded and an empty
    // map returned, so the caller's comparisons fail as well instead of crashing.
    http_t* http = httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, HTTP_ENCRYPTION_IF_REQUESTED, 1, 30000,
                                nullptr);
    if (!http) {
        ADD_FAILURE() << "cannot reach the CUPS server";
        return out;
    }
    ipp_t* request = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, "ipp://localhost/");
    ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", id);
    // Holds borrowed pointers into names, which stays alive for the whole call.
    std::vector<const char*> list;
    for (const std::string& name : names) {
        list.push_back(name.c_str());
    }
    ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", static_cast<int>(list.size()),
                  nullptr, list.data());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    // cupsDoRequest frees the request whatever the outcome, so only the response is deleted below.
    ipp_t* response = cupsDoRequest(http, request, "/");
    // The success codes of IPP form a range that ends with this one; anything above it is an
    // error.
    if (!response || ippGetStatusCode(response) > IPP_STATUS_OK_EVENTS_COMPLETE) {
        ADD_FAILURE() << "Get-Job-Attributes " << id << ": " << cupsLastErrorString();
    }
    for (ipp_attribute_t* attr = response ? ippFirstAttribute(response) : nullptr; attr;
         attr = ippNextAttribute(response)) {
        // The response also carries its operation attributes, such as the charset, and nameless
        // separators between groups. Only the job's own attributes are kept.
        if (ippGetGroupTag(attr) != IPP_TAG_JOB || !ippGetName(attr)) {
            continue;
        }
        char value[2048];
        // Enum values are written as their keywords, so an orientation sent as 4 reads back as
        // "landscape". Text longer than the buffer is cut.
        ippAttributeString(attr, value, sizeof(value));
        out[ippGetName(attr)] = value;
    }
    ippDelete(response);
    httpClose(http);
    return out;
}

// The ids of every job (of any state) named title.
std::vector<int> JobsNamed(const std::string& title)
{
    std::vector<int> ids;
    cups_job_t* jobs = nullptr;
    // Asks for every user's jobs in every state. Finished and canceled jobs are listed too, so an
    // empty result means more than that nothing is waiting.
    int count = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, nullptr, 0, CUPS_WHICHJOBS_ALL);
    for (int i = 0; i < count; ++i) {
        if (jobs[i].title && title == jobs[i].title) {
            ids.push_back(jobs[i].id);
        }
    }
    cupsFreeJobs(count, jobs);
    return ids;
}

// The document CUPS keeps of job id.
std::string SpooledFile(uint32_t id)
{
    const char* root = std::getenv("ORVN_CUPS_ROOT");
    if (!root) {
        ADD_FAILURE() << "ORVN_CUPS_ROOT is not set";
        return {};
    }
    char name[32];
    // The job id is padded to at least five digits and followed by the document number: job 42
    // gives d00042-001.
    std::snprintf(name, sizeof(name), "d%05u-001", id);
    const fs::path path = fs::path(root) / "spool" / name;
    if (!fs::exists(path)) {
        ADD_FAILURE() << "no spooled file " << path;
        return {};
    }
    return test::ReadFile(path);
}

// ---- reading the spooled PDF

struct TPdfFacts {
    int Pages = 0;
    std::vector<std::vector<double>> MediaBoxes;
};

// Scans the bytes of the file instead of parsing it, so it finds only dictionaries written
// uncompressed and with this exact spacing.
TPdfFacts InspectPdf(const std::string& pdf)
{
    TPdfFacts facts;
    for (size_t at = pdf.find("/Type /Page"); at != std::string::npos; at = pdf.find("/Type /Page", at + 1)) {
        const size_t next = at + std::strlen("/Type /Page");
        // The search text is also the start of "/Type /Pages", the node of the page tree, which
        // must not be counted as a page.
        if (next < pdf.size() && pdf[next] != 's') {
            ++facts.Pages;
        }
    }
    for (size_t at = pdf.find("/MediaBox"); at != std::string::npos; at = pdf.find("/MediaBox", at + 1)) {
        size_t open = pdf.find('[', at);
        size_t close = pdf.find(']', open);
        if (open == std::string::npos || close == std::string::npos) {
            break;
        }
        std::vector<double> box;
        const char* p = pdf.data() + open + 1;
        const char* end = pdf.data() + close;
        while (p < end) {
            // from_chars does not skip blanks itself. "[0 0 595 842]" yields the four numbers 0,
            // 0, 595 and 842, whatever the locale.
            while (p < end && *p == ' ') {
                ++p;
            }
            double value = 0;
            auto [next, error] = std::from_chars(p, end, value);
            // Ends this box at the first thing that is not a number; without the break p would
            // never advance.
            if (error != std::errc()) {
                break;
            }
            box.push_back(value);
            p = next;
        }
        facts.MediaBoxes.push_back(box);
    }
    return facts;
}

// An outside tool from an argument list, with a time-out; true when it ends with 0.
bool RunTool(const std::vector<std::string>& args)
{
    // posix_spawn wants pointers to non-const characters. They borrow the strings of args, and the
    // list has to end with a null pointer. No search path is used, so args[0] must be the tool's
    // full path.
    std::vector<char*> argv;
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        return false;
    }
    // 600 polls of 100 ms each give the tool about a minute.
    for (int waited = 0; waited < 600; ++waited) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            // A tool ended by a signal counts as failed, just like one with a non-zero exit code.
            return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // The second wait blocks until the killed child is gone, so no zombie process remains.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return false;
}

// A grey image read from a binary PGM file.
struct TGreyImage {
    int Width = 0;
    int Height = 0;
    std::string Pixels;
    // Pixels are stored row by row from the top. The cast keeps values above 127 from turning
    // negative where char is signed. The position is not checked, so x and y must lie inside the
    // image.
    int At(int x, int y) const { return static_cast<unsigned char>(Pixels[static_cast<size_t>(y) * Width + x]); }
};

TGreyImage ReadPgm(const fs::path& path)
{
    TGreyImage image;
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    int maxValue = 0;
    in >> magic >> image.Width >> image.Height >> maxValue;
    // Exactly one whitespace byte separates the header from the pixels. Skipping more could
    // swallow pixels whose value happens to be that of a blank.
    in.get();
    if (magic != "P5" || maxValue != 255 || image.Width <= 0 || image.Height <= 0) {
        ADD_FAILURE() << "not a grey PGM: " << path;
        // The empty image has width 0, so the caller's size assertion stops the test before any
        // pixel is read.
        return {};
    }
    image.Pixels.resize(static_cast<size_t>(image.Width) * image.Height);
    in.read(image.Pixels.data(), static_cast<std::streamsize>(image.Pixels.size()));
    return image;
}

// ---- fixture

// Queues of this test program alone, so that its jobs never change the state
// of the shared queues other tests look at; their devices swallow the data.
struct TOwnQueues {
    std::string Raw;    // no PPD
    std::string Ppd;    // the project's fixture PPD: trays, media types, BRDuplex
    std::string Custom; // a sample driver with custom paper sizes
    // Made records that the one attempt took place, Ok how it ended.
    bool Made = false;
    bool Ok = false;
};

TOwnQueues& Queues()
{
    static TOwnQueues queues;
    return queues;
}

bool MakeQueues()
{
    TOwnQueues& q = Queues();
    // Later tests reuse the first result. After a failure they fail at once instead of running
    // lpadmin again.
    if (q.Made) {
        return q.Ok;
    }
    // Set before the first queue is created, so that TearDown also removes a set that was only
    // partly made.
    q.Made = true;
    const std::string base = "orvn-output-" + std::to_string(getpid());
    q.Raw = base + "-raw";
    q.Ppd = base + "-ppd";
    q.Custom = base + "-custom";
    const std::string lpadmin = "/usr/sbin/lpadmin";
    const std::string device = "file:///dev/null";
    // The chain stops at the first queue that cannot be made.
    q.Ok = RunTool({lpadmin, "-p", q.Raw, "-E", "-v", device}) &&
           RunTool({lpadmin, "-p", q.Ppd, "-E", "-v", device, "-P",
                    ORVN_SOURCE_DIR "/tests/printing/fixtures/orvn-fixture.ppd"}) &&
           RunTool({lpadmin, "-p", q.Custom, "-E", "-v", device, "-m", "drv:///sample.drv/epson9.ppd"});
    return q.Ok;
}

class OwnQueuesEnvironment : public ::testing::Environment {
public:
    // Runs once after the last test. The results are ignored, since a name may belong to a queue
    // that was never created.
    void TearDown() override
    {
        TOwnQueues& q = Queues();
        if (!q.Made) {
            return;
        }
        for (const std::string& name : {q.Raw, q.Ppd, q.Custom}) {
            RunTool({"/usr/sbin/lpadmin", "-x", name});
        }
    }
};

// Registered during static initialisation, hence before RUN_ALL_TESTS. GoogleTest takes ownership
// and deletes the object, so nothing here may do so.
[[maybe_unused]] const auto* const g_queues = ::testing::AddGlobalTestEnvironment(new OwnQueuesEnvironment);

class CupsOutputTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ORVN_REQUIRE_CUPS();
        ASSERT_TRUE(MakeQueues()) << "lpadmin could not make this test's queues on the private cupsd";
        InstallQtPrinterCanvas();
        // The spool files go to a folder of this test, which must be empty again after each job.
        oldTmp_ = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
        // tmp_ is new for each test, so whatever SpoolLeftovers finds there was written during
        // that test.
        setenv("TMPDIR", tmp_.Str().c_str(), 1);
    }
    void TearDown() override
    {
        // An empty string stands for a variable that was not set, which is why it is removed
        // rather than set to nothing.
        if (oldTmp_.empty()) {
            unsetenv("TMPDIR");
        } else {
            setenv("TMPDIR", oldTmp_.c_str(), 1);
        }
    }

    std::vector<std::string> SpoolLeftovers() const
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(tmp_.Path())) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }

    // A unique job name, so that parallel test programs never see each other's jobs.
    std::string UniqueTitle(const std::string& base) const
    {
        // The process id tells programs apart, the name of the fixture's folder tells the tests
        // within one program apart.
        return base + "-" + std::to_string(getpid()) + "-" + tmp_.Path().filename().string();
    }

    const std::string& RawQueue() const { return Queues().Raw; }
    const std::string& PpdQueue() const { return Queues().Ppd; }
    const std::string& CustomQueue() const { return Queues().Custom; }

    test::TempHome home_;
    test::TempDir tmp_;
    std::string oldTmp_;
};

TEST_F(CupsOutputTest, RawDataIsSpooledOnceAndByteExact)
{
    // libcups reads the user's saved options once per thread: a fresh thread
    // sees the saved copy count written here.
    fs::create_directories(home_.Path() / ".cups");
    test::WriteFile(home_.Path() / ".cups" / "lpoptions", "Dest " + RawQueue() + " copies=4\n");

    uint32_t id = 0;
    std::string title = UniqueTitle("raw");
    // The literal has 14 characters, so length 15 also takes its closing zero. With two zero bytes
    // in the first part, any handling as a C string would lose data.
    const std::string parts[] = {std::string("\x1b@first\0part\r\n", 15), "second\xff\xfe", std::string(70000, 'z')};
    // A failed ASSERT inside the lambda leaves only the lambda. id then stays 0 and the assertion
    // after the join ends the test. Joining at once also keeps the captured references valid.
    std::thread([&] {
        TCupsPrinter printer;
        printer.SetPrinter(RawQueue());
        printer.SetCopies(3);
        printer.Title = title;
        int32_t written = 0;
        // Write is refused until raw mode is on, even before a document has begun.
        EXPECT_EQ("Printer is not in Raw Mode", MessageOf<EPrinter>([&] { printer.Write("x", 1, written); }));
        printer.SetRawMode(true);
        printer.BeginDoc();
        for (const std::string& part : parts) {
            ASSERT_TRUE(printer.Write(part.data(), static_cast<int32_t>(part.size()), written));
            EXPECT_EQ(static_cast<int32_t>(part.size()), written);
        }
        // The data streams into the job as it is written, through no file.
        EXPECT_TRUE(SpoolLeftovers().empty());
        id = printer.EndDoc();
    }).join();
    ASSERT_GT(id, 0u);
    EXPECT_TRUE(SpoolLeftovers().empty());
    // The three writes must arrive as one document, in order and with nothing added between them.
    EXPECT_EQ(parts[0] + parts[1] + parts[2], SpooledFile(id));

    TAttributes job = JobAttributes(static_cast<int>(id), {"job-name", "copies", "document-format"});
    EXPECT_EQ(title, job["job-name"]);
    EXPECT_EQ("application/vnd.cups-raw", job["document-format"]);
    // Neither the printer's copy count nor the saved one reaches a raw job.
    EXPECT_EQ(0u, job.count("copies")) << job["copies"];
}

TEST_F(CupsOutputTest, DrawnPagesBecomeOnePdfOfTheSheetSize)
{
    struct TCase {
        bool Custom;
        const char* Paper; // nullptr: custom paper
        double CustomWidth, CustomHeight;
        TPrinterOrientation Orientation;
        std::vector<double> MediaBox;
        const char* PageSize;
    };
    // In landscape the sheet's box is turned, 792 x 612 instead of 612 x 792, while the PageSize
    // option still names the upright paper.
    const TCase cases[] = {
        {false, "A4", 0, 0, poPortrait, {0, 0, 595, 842}, "A4"},
        {false, "US Letter", 0, 0, poLandscape, {0, 0, 792, 612}, "Letter"},
        {true, nullptr, 288, 432, poPortrait, {0, 0, 288, 432}, "Custom.288.00x432.00"},
        // Whole points on the sheet, halves to even; two decimals in the option.
        {true, nullptr, 100.5, 200.25, poPortrait, {0, 0, 100, 200}, "Custom.100.50x200.25"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.PageSize);
        TCupsPrinter printer;
        printer.SetPrinter(c.Custom ? CustomQueue() : PpdQueue());
        if (c.Paper) {
            printer.PaperSize().SetPaperName(c.Paper);
        } else {
            printer.SetCustomPaper(c.PageSize, c.CustomWidth, c.CustomHeight);
        }
        printer.SetOrientation(c.Orientation);
        printer.Title = UniqueTitle("pages");
        // BeginDoc opens the first page itself, so the two NewPage calls make three pages.
        printer.BeginDoc();
        printer.Canvas().TextOut(20, 20, "page one");
        printer.NewPage();
        printer.Canvas().Rectangle(10, 10, 50, 50);
        printer.NewPage();
        printer.Canvas().Ellipse(10, 10, 50, 30);
        uint32_t id = printer.EndDoc();
        ASSERT_GT(id, 0u);
        EXPECT_TRUE(SpoolLeftovers().empty());

        const std::string pdf = SpooledFile(id);
        // Searching backwards from position 0 can match only at the very start, which makes this a
        // prefix test.
        ASSERT_EQ(0u, pdf.rfind("%PDF-", 0));
        TPdfFacts facts = InspectPdf(pdf);
        EXPECT_EQ(3, facts.Pages);
        ASSERT_EQ(3u, facts.MediaBoxes.size());
        for (const auto& box : facts.MediaBoxes) {
            EXPECT_EQ(c.MediaBox, box);
        }
        std::vector<std::string> asked = {"PageSize", "orientation-requested"};
        // A custom size travels under both option names, so media is checked for those cases only.
        if (!c.Paper) {
            asked.push_back("media");
        }
        TAttributes job = JobAttributes(static_cast<int>(id), asked);
        EXPECT_EQ(c.PageSize, job["PageSize"]);
        if (!c.Paper) {
            EXPECT_EQ(c.PageSize, job["media"]);
        }
        EXPECT_EQ(c.Orientation == poLandscape ? "landscape" : "portrait", job["orientation-requested"]);
    }
}

TEST_F(CupsOutputTest, DrawingLandsWhereItIsAskedInPoints)
{
    TCupsPrinter printer;
    printer.SetPrinter(PpdQueue());
    printer.PaperSize().SetPaperName("A4");
    printer.Title = UniqueTitle("geometry");
    printer.BeginDoc();
    TPrinterCanvas& canvas = printer.Canvas();
    // (left, top, right, bottom) from the sheet's top-left corner.
    canvas.Brush.Color = 0x000000;
    // Covers x 72 to 144 and y 144 to 216. The probes below look at the centre (108, 180) and at
    // points 5 outside each edge, such as y 139 and y 221.
    canvas.FillRect(72, 144, 144, 216);
    // The text's y is the top of its cell, not its baseline.
    canvas.Font.Size = 40;
    canvas.TextOut(300, 300, "HHHH");
    // Filled, then outlined: the fill does not cover the inner half of the outline.
    canvas.Brush.Color = 0x808080;
    // A pen of width 6 reaches 3 to either side of the ellipse's edge. At the left end, x 400,
    // that is 397 to 403, so 401 shows outline, 395 shows paper and the centre (450, 530) shows
    // the fill.
    canvas.Pen.Color = 0x000000;
    canvas.Pen.Width = 6;
    canvas.Ellipse(400, 500, 500, 560);
    uint32_t id = printer.EndDoc();
    ASSERT_GT(id, 0u);

    const fs::path pdf = tmp_.Path() / "job.pdf";
    test::WriteFile(pdf, SpooledFile(id));
    const fs::path out = tmp_.Path() / "page";
    // At 72 dpi one pixel is one point, so the drawing coordinates can be used directly as pixel
    // positions. With -singlefile the output name gets no page number, only its extension.
    ASSERT_TRUE(RunTool({"/usr/bin/pdftoppm", "-r", "72", "-gray", "-f", "1", "-l", "1", "-singlefile", pdf.string(),
                         out.string()}))
        << "pdftoppm (poppler-utils) could not render the job";
    TGreyImage page = ReadPgm(out.string() + ".pgm");
    ASSERT_EQ(595, page.Width);
    ASSERT_EQ(842, page.Height);

    EXPECT_LT(page.At(108, 180), 64);  // inside the rectangle
    EXPECT_GT(page.At(108, 139), 192); // above
    EXPECT_GT(page.At(108, 221), 192); // below
    EXPECT_GT(page.At(67, 180), 192);  // left
    EXPECT_GT(page.At(149, 180), 192); // right

    // The scan starts 50 rows above the requested top, so text placed by its baseline would be
    // caught as too high. If no ink is found the value stays -1 and fails the lower bound.
    int firstInkRow = -1;
    for (int y = 250; y < 400 && firstInkRow < 0; ++y) {
        for (int x = 300; x < 420; ++x) {
            if (page.At(x, y) < 128) {
                firstInkRow = y;
                break;
            }
        }
    }
    EXPECT_GE(firstInkRow, 300);
    EXPECT_LE(firstInkRow, 320);

    EXPECT_LT(page.At(401, 530), 64);               // the outline's inner half
    EXPECT_NEAR(128, page.At(450, 530), 24);        // the fill
    EXPECT_GT(page.At(395, 530), 192);              // outside
}

TEST_F(CupsOutputTest, JobOptionsInOrderAndAsTheServerKeepsThem)
{
    TCupsPrinter printer;
    printer.SetPrinter(PpdQueue());
    printer.PaperSize().SetPaperName("US Letter");
    printer.SetBinName("MP Tray");
    printer.SetMediaTypeName("Thick Paper");
    printer.SetDuplex(doDuplexShortEdge);
    printer.SetCopies(2);
    printer.SetOrientation(poLandscape);

    // Ours follow the destination's own options in this order; a copy count
    // the destination already has takes the new value where it stands.
    const std::vector<std::pair<std::string, std::string>> ours = {{"PageSize", "Letter"},
                                                                   {"BRInputSlot", "MPTray"},
                                                                   {"BRMediaType", "Thick"},
                                                                   {"BRDuplex", "DuplexTumble"},
                                                                   {"orientation-requested", "4"}};
    TCupsPrinter::TJobOptions options = printer.JobOptions(false);
    // Only the last five options are compared, since what the destination brings along comes first
    // and can differ.
    TCupsPrinter::TJobOptions tail(options.end() - static_cast<std::ptrdiff_t>(ours.size()), options.end());
    EXPECT_EQ(ours, tail);
    // Returns the first option of that name. The marker keeps a missing option apart from one with
    // an empty value, such as raw.
    auto value = [](const TCupsPrinter::TJobOptions& list, const std::string& name) -> std::string {
        for (const auto& option : list) {
            if (option.first == name) {
                return option.second;
            }
        }
        return "<none>";
    };
    // Looked up by name, because a copy count that was already in the list is not part of the
    // tail.
    EXPECT_EQ("2", value(options, "copies"));
    EXPECT_EQ("<none>", value(options, "raw"));

    printer.Title = UniqueTitle("options");
    printer.BeginDoc();
    printer.Canvas().TextOut(10, 10, "options");
    uint32_t id = printer.EndDoc();
    ASSERT_GT(id, 0u);
    TAttributes job = JobAttributes(static_cast<int>(id), {"PageSize", "BRInputSlot", "BRMediaType", "BRDuplex",
                                                           "copies", "orientation-requested", "document-format"});
    EXPECT_EQ("Letter", job["PageSize"]);
    EXPECT_EQ("MPTray", job["BRInputSlot"]);
    EXPECT_EQ("Thick", job["BRMediaType"]);
    EXPECT_EQ("DuplexTumble", job["BRDuplex"]);
    EXPECT_EQ("2", job["copies"]);
    EXPECT_EQ("landscape", job["orientation-requested"]);

    // No tray given: the queue's own default tray decides, so no tray option goes.
    printer.SetBinName("");
    // The same printer object is used again. The media type is not reset, so "Thick" is still
    // expected in the second job.
    printer.SetDuplex(doDefault);
    printer.SetCopies(1);
    TCupsPrinter::TJobOptions plain = printer.JobOptions(false);
    EXPECT_EQ("<none>", value(plain, "BRInputSlot"));
    EXPECT_EQ("<none>", value(plain, "BRDuplex"));
    EXPECT_NE("2", value(plain, "copies"));
    printer.BeginDoc();
    printer.Canvas().TextOut(10, 10, "default tray");
    id = printer.EndDoc();
    ASSERT_GT(id, 0u);
    job = JobAttributes(static_cast<int>(id), {"BRInputSlot", "BRMediaType"});
    EXPECT_EQ(0u, job.count("BRInputSlot")) << job["BRInputSlot"];
    EXPECT_EQ("Thick", job["BRMediaType"]);

    // These are the IPP enum values for orientation-requested; the reverse landscape comes before
    // the reverse portrait.
    const std::pair<TPrinterOrientation, const char*> orientations[] = {
        {poPortrait, "3"}, {poLandscape, "4"}, {poReverseLandscape, "5"}, {poReversePortrait, "6"}};
    for (const auto& [orientation, value] : orientations) {
        printer.SetOrientation(orientation);
        TCupsPrinter::TJobOptions options = printer.JobOptions(true);
        ASSERT_FALSE(options.empty());
        EXPECT_EQ(std::make_pair(std::string("raw"), std::string()), options.back());
        // With raw asked for, that option is the very last one and the orientation stands directly
        // before it.
        EXPECT_EQ(std::make_pair(std::string("orientation-requested"), std::string(value)), options.end()[-2]);
    }
}

TEST_F(CupsOutputTest, RefusedAbortedAndCanvaslessDocuments)
{
    TCupsPrinter printer;
    printer.SetPrinter(RawQueue());
    printer.Title = UniqueTitle("refused");
    // More copies than the server allows: CUPS refuses the job and says why.
    printer.SetCopies(10000);
    printer.BeginDoc();
    printer.Canvas().TextOut(10, 10, "too many");
    // The refusal surfaces only in EndDoc, as an exception with the server's own text. The spool
    // file must be gone even on this path, and no job may remain.
    EXPECT_EQ("Bad copies value 10000.", MessageOf<Exception>([&] { printer.EndDoc(); }));
    EXPECT_TRUE(SpoolLeftovers().empty());
    EXPECT_TRUE(JobsNamed(printer.Title).empty());

    TCupsPrinter aborted;
    aborted.SetPrinter(RawQueue());
    aborted.Title = UniqueTitle("aborted");
    aborted.BeginDoc();
    aborted.Canvas().TextOut(10, 10, "never printed");
    aborted.Abort();
    EXPECT_FALSE(aborted.Printing());
    EXPECT_TRUE(SpoolLeftovers().empty());
    // Canceled jobs would be listed here as well, so the document must not have left a job behind
    // at all.
    EXPECT_TRUE(JobsNamed(aborted.Title).empty());

    // Raw data bypasses the spool folder while it is written, so aborting in this mode is checked
    // separately from a drawn document.
    aborted.SetRawMode(true);
    aborted.BeginDoc();
    int32_t written = 0;
    aborted.Write("raw", 3, written);
    aborted.Abort();
    EXPECT_TRUE(SpoolLeftovers().empty());
    EXPECT_TRUE(JobsNamed(aborted.Title).empty());

    // The factory is shared by the whole process. It is installed again at the end, and SetUp does
    // so before each test too.
    RegisterCanvasFactory(nullptr);
    TCupsPrinter canvasless;
    canvasless.SetPrinter(RawQueue());
    EXPECT_EQ("Canvas Class not defined.", MessageOf<Exception>([&] { canvasless.BeginDoc(); }));
    InstallQtPrinterCanvas();
}

// The limit is 255 octets, not characters. 253 letters and a two-octet character make exactly 255
// and fit; 254 letters and the same character make 256, so the character goes. The same holds for
// 253 letters and a three-octet one.
TEST_F(CupsOutputTest, JobNamesAreCutToWhatCupsTakes)
{
    const std::string e = "\xc3\xa9"; // two octets
    const std::string euro = "\xe2\x82\xac"; // three octets
    const struct {
        std::string Title, Name;
    } cases[] = {
        {"plain", "plain"},
        {std::string(255, 'a'), std::string(255, 'a')},
        {std::string(256, 'a'), std::string(255, 'a')},
        // A character that would not fit whole is left out, not split.
        {std::string(254, 'a') + e + "tail", std::string(254, 'a')},
        {std::string(253, 'a') + e + "tail", std::string(253, 'a') + e},
        {std::string(253, 'a') + euro, std::string(253, 'a')},
        // Bytes that are not UTF-8 (a stray continuation, a cut sequence, an
        // overlong form, a surrogate) are dropped.
        {"a\xff" "b\x80" "c\xc3", "abc"},
        {"x\xc0\xafy\xed\xa0\x80z", "xyz"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.Name, CupsJobName(c.Title)) << c.Title.size();
    }

    // The server takes the long name as cut here.
    TCupsPrinter printer;
    printer.SetPrinter(RawQueue());
    printer.SetRawMode(true);
    const std::string unique = UniqueTitle("name");
    std::string title = unique;
    // Fills the title to 253 octets, so the two-octet character ends exactly at 255. The invalid
    // byte and the 40 letters after it must then be missing from the name.
    while (title.size() < 253) {
        title += "x";
    }
    title += e + "\xff" + std::string(40, 'y');
    printer.Title = title;
    printer.BeginDoc();
    int32_t written = 0;
    ASSERT_TRUE(printer.Write("n", 1, written));
    uint32_t id = printer.EndDoc();
    ASSERT_GT(id, 0u);
    // The expected name comes from the same function, so its length is checked on its own before
    // the server's copy is compared.
    const std::string expected = CupsJobName(title);
    EXPECT_EQ(255u, expected.size());
    EXPECT_EQ(expected, JobAttributes(static_cast<int>(id), {"job-name"})["job-name"]);
}

} // namespace
} // namespace orvn

int main(int argc, char** argv)
{
    // Qt reads the platform when the application object is constructed, so this has to come first.
    // The offscreen platform needs no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // The application object must exist before a canvas draws text, because Qt's fonts depend on
    // it, and it stays alive until all tests have run.
    QGuiApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
