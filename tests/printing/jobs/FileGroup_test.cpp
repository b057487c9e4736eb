// File groups: unpacking (folder name, unsafe names and links not written),
// the members of "metadata.json" and its errors, pages numbered across the
// members (who ask the spooler for nothing), the group's ranges and an empty
// group.
#include "printing/jobs/FileGroup.h"

#include <cups/cups.h>
#include <gtest/gtest.h>

#include "tests/printing/jobs/JobTestSupport.h"
#include "tests/support/ImageFixtures.h"

namespace orvn {
namespace {

using test::MakeImage;
using test::ZipEntry;

// Records each drawn bitmap as "<page>:<width>x<height>".
class TRecordingCanvas : public TPrinterCanvas {
public:
    TRecordingCanvas(TPrinter* printer, std::vector<std::string>& log) : TPrinterCanvas(printer), log_(log) {}

protected:
    void DoStretchDraw(const TRect&, const TBitmap& bitmap) override
    {
        log_.push_back(std::to_string(PageNumber) + ":" + std::to_string(bitmap.Width()) + "x" +
                       std::to_string(bitmap.Height()));
    }

private:
    std::vector<std::string>& log_;
};

class FileGroupTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // No spooler answers here: a member that asked for its job id would fail.
        cupsSetServer("127.0.0.1:9");
        printer_.SetCanvasClass([this](TPrinter* p) { return std::make_unique<TRecordingCanvas>(p, drawn_); });
        // Members told apart by their sizes: an image 11 x 11, a TIFF of 3 pages 21, 22, 23 wide.
        MakeImage({"-size", "11x11", "xc:red", png_});
        MakeImage({"-size", "21x5", "xc:red", "-size", "22x5", "xc:green", "-size", "23x5", "xc:blue", tif_});
    }

    void TearDown() override { cupsSetServer(nullptr); }

    // An archive in its own job folder, with metadata (when not empty) and files.
    std::string Archive(const std::string& name, const std::string& metadata, std::vector<ZipEntry> files)
    {
        if (!metadata.empty())
            files.insert(files.begin(), ZipEntry{"metadata.json", metadata});
        const std::string path = job_.Str() + "/" + name;
        test::WriteFile(path, test::MakeZip(files));
        return path;
    }
    std::vector<ZipEntry> Members() const
    {
        return {{"photo.png", test::ReadFile(png_)}, {"scans/pages.tif", test::ReadFile(tif_)}};
    }
    static std::string TwoMembers()
    {
        return R"([{"file_name":"photo.png","file_type":0},{"file_name":"scans/pages.tif","file_type":8}])";
    }

    // Prints the group through the file printer base, as a printer target does.
    void Print(const std::string& path, const std::string& range, bool reverse = false)
    {
        info_.Folder = job_.Str() + "/";
        info_.FileName = path.substr(path.find_last_of('/') + 1);
        info_.Range = range;
        info_.Reverse = reverse;
        std::unique_ptr<TFileBase> group = info_.GetFile(&printer_);
        group->Print();
    }

    std::string Drawn() const
    {
        std::string out;
        for (const std::string& s : drawn_)
            out += (out.empty() ? "" : " ") + s;
        return out;
    }

    test::TempDir files_;
    test::TempDir job_;
    std::string png_ = files_.Str() + "/a.png";
    std::string tif_ = files_.Str() + "/b.tif";
    test::TScriptedPrinter printer_;
    TJobFileGroupInfo info_;
    std::vector<std::string> drawn_;
};

TEST_F(FileGroupTest, PagesAreNumberedAcrossTheMembersAndPrintInOneDocument)
{
    struct TCase {
        const char* range;
        bool reverse;
        const char* drawn;
    } cases[] = {
        // Page 1 is the image, pages 2 to 4 the TIFF's pages 1 to 3.
        {"", false, "1:11x11 2:21x5 3:22x5 4:23x5"},
        {"2-4", false, "1:21x5 2:22x5 3:23x5"},
        {"4,1,3", false, "1:23x5 2:11x11 3:22x5"},
        {"1-4", true, "1:23x5 2:22x5 3:21x5 4:11x11"},
        {"3,3,1", false, "1:22x5 2:22x5 3:11x11"},
        // A run in one member is one call of it: the image, printed whole by
        // each call, comes out once for its two pages in a row.
        {"1,1,2", false, "1:11x11 2:21x5"},
    };
    int n = 0;
    for (const TCase& c : cases) {
        drawn_.clear();
        const int documents = printer_.Documents;
        Print(Archive("g" + std::to_string(++n) + ".zip", TwoMembers(), Members()), c.range, c.reverse);
        EXPECT_EQ(c.drawn, Drawn()) << c.range;
        EXPECT_EQ(documents + 1, printer_.Documents) << c.range;
    }
    EXPECT_EQ(0, printer_.Aborts);
}

TEST_F(FileGroupTest, UnpacksBesideTheArchiveWithoutUnsafeNamesOrLinks)
{
    std::vector<ZipEntry> files = Members();
    files.push_back({"../outside.png", "x"});
    files.push_back({"/absolute.png", "x"});
    files.push_back({"back\\slash.png", "x"});
    files.push_back({"link.png", "/etc/passwd", true});
    const std::string path = Archive("scans.final.zip", TwoMembers(), files);
    info_.Folder = job_.Str() + "/";
    info_.FileName = "scans.final.zip";
    auto group = info_.GetFile(&printer_);
    auto* g = dynamic_cast<TFileGroup*>(group.get());
    ASSERT_NE(nullptr, g);
    EXPECT_EQ(job_.Str() + "/scans_files", g->GroupFolder());
    EXPECT_EQ(2u, g->MemberCount());
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::recursive_directory_iterator(job_.Path()))
        names.push_back(std::filesystem::relative(e.path(), job_.Path()).string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ((std::vector<std::string>{"scans.final.zip", "scans_files", "scans_files/metadata.json",
                                        "scans_files/photo.png", "scans_files/scans", "scans_files/scans/pages.tif"}),
              names);
    EXPECT_EQ(0700u, test::ModeOf(job_.Path() / "scans_files"));
    EXPECT_EQ(0600u, test::ModeOf(job_.Path() / "scans_files/photo.png"));

    // The same archive again in the same job: its folder is there already.
    try {
        info_.GetFile(&printer_);
        ADD_FAILURE() << "built twice";
    } catch (const Exception& e) {
        EXPECT_STREQ("Could not create the group file folder", e.what());
    }
}

TEST_F(FileGroupTest, BadArchivesAndMembersRaiseTheirTexts)
{
    const std::string folder = job_.Str() + "/g_files/";
    struct TCase {
        std::string metadata;
        std::vector<ZipEntry> extra;
        std::string message;
    } cases[] = {
        {"", {}, "Corrupted File range. Metadata file missing"},
        {R"([{"file_name":"photo.png"}])", {}, "Corrupted File range. Metadata corrupt"},
        {R"([7])", {}, "Corrupted File range. Metadata corrupt"},
        {R"({"file_name":"photo.png","file_type":0})", {}, "Corrupted File range. Metadata corrupt"},
        {R"([{"file_name":"gone.png","file_type":0}])", {}, "Corrupted file range. " + folder + "gone.png not found"},
        {R"([{"file_name":"../g.zip","file_type":0}])", {}, "Corrupted file range. " + folder + "../g.zip not found"},
        {R"([{"file_name":"photo.png","file_type":3}])", {},
         "Invalid File Range. File " + folder + "photo.png not supported"},
        {R"([{"file_name":"bad.tif","file_type":8}])", {{"bad.tif", std::string("II*\0junk", 8)}}, "Could not load TIF file."},
    };
    for (const TCase& c : cases) {
        std::vector<ZipEntry> files = Members();
        files.insert(files.end(), c.extra.begin(), c.extra.end());
        const std::string path = Archive("g.zip", c.metadata, files);
        try {
            Print(path, "");
            ADD_FAILURE() << "no failure for " << c.metadata;
        } catch (const Exception& e) {
            EXPECT_EQ(c.message, e.what()) << c.metadata;
        }
        std::filesystem::remove_all(job_.Path() / "g_files");
    }
    EXPECT_EQ(0, printer_.Documents);
    // Not an archive at all.
    test::WriteFile(job_.Str() + "/g.zip", "plain text");
    EXPECT_THROW(Print(job_.Str() + "/g.zip", ""), Exception);
}

TEST_F(FileGroupTest, AGroupWhoseMembersAreAllLeftOutPrintsNothingAndEndsCleanly)
{
    std::vector<uint32_t> ids;
    info_.OnGetPrintJobID = [&](uint32_t id) { ids.push_back(id); };
    // Kind 1 members that are no image are left out; an empty list is a group too.
    const std::string skipped = R"([{"file_name":"notes.txt","file_type":1}])";
    Print(Archive("s.zip", skipped, {{"notes.txt", "hello"}}), "");
    EXPECT_EQ("1-0", info_.Range);
    Print(Archive("e.zip", "[]", {}), "");
    EXPECT_EQ(0, printer_.Documents);
    EXPECT_TRUE(drawn_.empty());
    EXPECT_TRUE(ids.empty());
    // A range asked of an empty group is out of its pages.
    EXPECT_THROW(Print(Archive("r.zip", "[]", {}), "1"), Exception);

    // A kind 1 member that is an image counts; the one that is not is skipped in the numbering.
    drawn_.clear();
    Print(Archive("m.zip",
                  R"([{"file_name":"notes.txt","file_type":1},{"file_name":"photo.png","file_type":1},
                      {"file_name":"scans/pages.tif","file_type":8}])",
                  [&] {
                      auto files = Members();
                      files.push_back({"notes.txt", "hello"});
                      return files;
                  }()),
          "2");
    EXPECT_EQ("1:21x5", Drawn());
}

// A member of zeros compresses a thousandfold: it is refused as the job's own
// archive would refuse it, before much of it is written, and so is a member
// past what the job has left. Deeply nested metadata stops at the page limits.
TEST_F(FileGroupTest, MembersUnpackUnderTheJobsBoundsAndMetadataUnderThePageLimits)
{
    const std::string metadata = R"([{"file_name":"zeros.txt","file_type":6}])";
    const std::string zeros(64 << 20, '\0');
    std::string path = Archive("g.zip", metadata, {{"zeros.txt", zeros}});
    ASSERT_LT(std::filesystem::file_size(path), 1u << 20);
    try {
        Print(path, "");
        ADD_FAILURE() << "a member of zeros was unpacked";
    } catch (const Exception& e) {
        EXPECT_STREQ("Corrupted File range. The files are too large", e.what());
    }
    std::filesystem::remove_all(job_.Path() / "g_files");

    // Within the ratio, but beyond the job's remaining budget.
    const std::string text(4096, 'a');
    path = Archive("g.zip", metadata, {{"zeros.txt", text}});
    info_.UnpackBudget = 1000;
    EXPECT_THROW(Print(path, ""), Exception);
    std::filesystem::remove_all(job_.Path() / "g_files");
    info_.UnpackBudget = 1 << 20;
    Print(path, "");
    EXPECT_EQ(static_cast<int64_t>(metadata.size() + text.size()), info_.Unpacked);
    std::filesystem::remove_all(job_.Path() / "g_files");

    info_.UnpackBudget = TJobExtractLimits{}.MaxTotalBytes;
    path = Archive("g.zip", std::string(1 << 20, '['), Members());
    try {
        Print(path, "");
        ADD_FAILURE() << "deep metadata was parsed";
    } catch (const Exception& e) {
        EXPECT_STREQ("Corrupted File range. Metadata corrupt", e.what());
    }
    EXPECT_EQ(1, printer_.Documents);
}

// The group's total bound is on everything its members unpack together, not
// on each read: two members under the cap that together pass it fail the
// group before it prints, whether their sizes say so or only their data.
TEST_F(FileGroupTest, MembersThatTogetherPassTheTotalBoundFailTheGroup)
{
    TFileGroupLimits limits;
    limits.MaxTotalBytes = 100 << 10;
    const std::string metadata =
        R"([{"file_name":"a.txt","file_type":6},{"file_name":"b.txt","file_type":6}])";
    const std::vector<ZipEntry> members = {{"a.txt", std::string(60 << 10, 'a')}, {"b.txt", std::string(60 << 10, 'b')}};
    const std::string honest = test::MakeZip([&] {
        auto files = members;
        files.insert(files.begin(), ZipEntry{"metadata.json", metadata});
        return files;
    }());
    struct TCase {
        const char* what;
        std::string zip;
    } cases[] = {
        {"sizes as declared", honest},
        {"second member declared small", test::WithDeclaredSize(honest, "b.txt", 1000)},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = job_.Str() + "/g.zip";
        test::WriteFile(path, c.zip);
        try {
            TFileGroup group(path, &printer_, &info_, limits);
            ADD_FAILURE() << "unpacked";
        } catch (const Exception& e) {
            EXPECT_STREQ("Corrupted File range. The files are too large", e.what());
        }
        std::filesystem::remove_all(job_.Path() / "g_files");
    }
    EXPECT_EQ(0, printer_.Documents);

    // Under the same bound, members that fit together unpack whole.
    const std::string path = Archive("g.zip", metadata, {{"a.txt", std::string(40 << 10, 'a')},
                                                         {"b.txt", std::string(40 << 10, 'b')}});
    TFileGroup group(path, &printer_, &info_, limits);
    EXPECT_EQ(2u, group.MemberCount());
    EXPECT_EQ(static_cast<int64_t>(metadata.size() + (80 << 10)), info_.Unpacked);
}

} // namespace
} // namespace orvn
