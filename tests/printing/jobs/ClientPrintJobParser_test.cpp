/*
 * Feeds hand-built print job payloads to TClientPrintJobParser and checks the files, printer data,
 * folder and error texts that come out. A payload is a four-byte length, the header and data it
 * counts, then the printer JSON; JobPayload joins these, and MakeZip supplies the data of a file
 * group. The constructor parses and refuses, while ExtractFile later writes or downloads a single
 * entry, so ErrorOf serves the first stage and a try block the second. The main thread, the
 * settings and the printer factory are process-wide, and the tests that set them put them back.
 */
#include "printing/jobs/ClientPrintJobParser.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <thread>

#include "core/ConfigManager.h"
#include "printing/jobs/FileDocumentGeneric.h"
#include "printing/jobs/FileGeneric.h"
#include "printing/jobs/FileRAW.h"
#include "printing/jobs/FileWPDF.h"
#include "tests/printing/jobs/JobTestSupport.h"
#include "tests/support/HttpTestServer.h"
#include "tests/support/PlatformExpectations.h"

using namespace orvn;
using namespace orvn::test;

namespace {

const std::string kTarget = R"({"type":1,"name":"orvn-raw"})";

// What the file printer of the job's file reads: raw data straight from the
// payload (nothing is written to the folder), other files from the folder.
std::string ExtractedText(TClientPrintJobParser& job, const std::string& name, int32_t contentType = -1)
{
    // ExtractFile returns the job's folder with a closing slash, so the name can be appended as it
    // stands, also one with a subfolder such as "sub/b.txt".
    const std::string folder = job.ExtractFile(name, contentType);
    if (job.FileType != ftRaw)
        return ReadFile(folder + name);
    EXPECT_TRUE(std::filesystem::is_empty(folder)) << "raw data went through a file";
    std::unique_ptr<TStream> data = job.Files.at(0)->OpenData();
    const ByteArray bytes = StreamToByteArray(*data);
    return std::string(bytes.begin(), bytes.end());
}

// Runs only the constructor, the stage that parses the payload, and turns its outcome into one
// string. The reader is destroyed at once, so a test can look afterwards at what it left in the
// temporary folder. Errors that arise in ExtractFile do not show here.
std::string ErrorOf(const std::string& payload, const TJobExtractLimits& limits = {})
{
    TMemoryStream stream(payload);
    try {
        TClientPrintJobParser job(stream, limits);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no error)";
}

std::string FileGroupPayload(const std::vector<ZipEntry>& entries)
{
    // The header is left empty, so the data begins with the ZIP's local header signature "PK\3\4".
    // Those four bytes make the reader take the job for a file group and not for raw data.
    return JobPayload("", MakeZip(entries), kTarget);
}

} // namespace

// Each row joins a header and data, and the reader must find where one ends and the other begins.
// With "PCC=2|" and "ABC" it strips six bytes, takes 2 as the copies and leaves "ABC" as data.
// Tags whose values have the wrong JSON type count as absent: "copies":"3" yields 1 copy and
// doc_name 5 yields an empty name.
TEST(ClientPrintJobParser, HeadersSetCopiesDocumentNameAndWhereTheDataStarts)
{
    struct Case {
        const char* what;
        std::string header;
        std::string data;
        int32_t copies;
        std::string docName;
    } cases[] = {
        {"no header", "", "RAW BYTES", 1, ""},
        {"no data", "", "", 1, ""},
        {"copies", "PCC=2|", "ABC", 2, ""},
        {"four digits", "PCC=1234|", "\x1b@data", 1234, ""},
        {"empty tags", "PCTAGS=|", "X", 1, ""},
        {"tags", R"(PCTAGS={"copies":3,"doc_name":"Invoice 7"}|)", "Y", 3, "Invoice 7"},
        {"tags of other types", R"(PCTAGS={"copies":"3","doc_name":5}|)", "Z", 1, ""},
        {"PK without 3 4 is raw", "", std::string("PK\x05\x06rest", 8), 1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScopedTmp tmp;
        TMemoryStream stream(JobPayload(c.header, c.data, kTarget));
        TClientPrintJobParser job(stream);
        EXPECT_EQ(job.FileType, ftRaw);
        EXPECT_EQ(job.PrinterType, 1);
        EXPECT_EQ(job.Copies, c.copies);
        EXPECT_EQ(job.DocName, c.docName);
        ASSERT_EQ(job.Files.size(), 1u);
        auto* raw = dynamic_cast<TJobFileRAW*>(job.Files[0].get());
        ASSERT_NE(raw, nullptr);
        EXPECT_EQ(raw->FileName, job.RawFileName);
        EXPECT_EQ(raw->Copies, c.copies);
        EXPECT_EQ(raw->DocName, c.docName);
        EXPECT_EQ(raw->FileContentType, 0);
        EXPECT_TRUE(std::regex_match(job.RawFileName, std::regex("raw[0-9A-F]{32}")));
        // Raw data ignores the name and content type it is extracted with.
        EXPECT_EQ(ExtractedText(job, "ignored.pdf", 4), c.data);
    }
}

TEST(ClientPrintJobParser, ReadsNothingOutsideItsWindow)
{
    ScopedTmp tmp;
    // The frame's own header and trailer lie around the payload window.
    const std::string payload = JobPayload("PCC=2|", "ABC", R"({"type":0})");
    TMemoryStream frame("cpj\x02" + payload + std::string("\x00\x00IDIDIDID", 10));
    // The window runs from offset 4, just after the four bytes "cpj\x02", to 4 plus the payload's
    // size. The printer JSON has no length of its own and reaches to the end of the window, so
    // reading on into the trailer would spoil its parsing.
    TBrillFileStream window(&frame, 4, 4 + static_cast<int64_t>(payload.size()));
    TClientPrintJobParser job(window);
    EXPECT_EQ(job.PrinterType, 0);
    // The length counts header and data together: six bytes of "PCC=2|" and three of "ABC".
    EXPECT_EQ(job.DataLength, 9);
    EXPECT_EQ(ExtractedText(job, ""), "ABC");
}

// The rows follow the payload's parts: length, printer JSON, PCC header, tags. Some write the
// length by hand, because JobPayload would put in the true one. With length 6, "PCC=12" fills the
// job area and the bar is the seventh byte, so it may not close the header. INT32_MAX plus the
// four length bytes overflows 32 bits, so the reader has to compare sizes in a wider type.
TEST(ClientPrintJobParser, BadPayloadsAreRefusedWithTheirMessageAndLeaveNoFolder)
{
    const std::string inconsistent = "Invalid ClientPrintJob: The data indexes are not consistent";
    const std::string printerType = "ClientPrintJob parsing error: Invalid printer type";
    const std::string incomplete = "Invalid ClientPrintJob: The header is not complete";
    struct Case {
        const char* what;
        std::string payload;
        std::string message; // a prefix
    } cases[] = {
        {"shorter than its length", "ab", inconsistent},
        {"negative length", Int32LE(-1) + kTarget, inconsistent},
        {"length past the end", Int32LE(100) + "ABC" + kTarget, inconsistent},
        {"length beyond 32-bit sums", Int32LE(INT32_MAX) + "x", inconsistent},
        {"no printer JSON", JobPayload("", "ABC", ""), printerType},
        {"type as a string", JobPayload("", "ABC", R"({"type":"1"})"), printerType},
        {"type 7", JobPayload("", "ABC", R"({"type":7})"), printerType},
        {"type -1", JobPayload("", "ABC", R"({"type":-1})"), printerType},
        {"not an object", JobPayload("", "ABC", "[1]"), printerType},
        {"broken printer JSON", JobPayload("", "ABC", "{\"type\":"), "Invalid ClientPrintJob: JSON data is invalid: "},
        {"printer JSON not UTF-8", JobPayload("", "ABC", "{\"type\":1,\"name\":\"\xff\"}"),
         "Invalid ClientPrintJob: JSON data is invalid: "},
        {"no digits", JobPayload("PCC=|", "ABC", kTarget), "\"\" is an invalid integer"},
        {"too many digits", JobPayload("PCC=99999999999|", "ABC", kTarget), "\"99999999999\" is an invalid integer"},
        {"no closing bar", JobPayload("PCC=2", "ABC", kTarget), incomplete},
        {"bar beyond the job area", Int32LE(6) + "PCC=12|" + kTarget, incomplete},
        {"zero copies", JobPayload("PCC=0|", "ABC", kTarget), "Invalid ClientPrintJob: Copies out of range"},
        {"copies beyond the limit", JobPayload("PCC=10000|", "ABC", kTarget),
         "Invalid ClientPrintJob: Copies out of range"},
        {"tags without a bar", JobPayload(R"(PCTAGS={"copies":2})", "", kTarget), incomplete},
        {"tags not an object", JobPayload("PCTAGS=[1]|", "ABC", kTarget),
         "Invalid ClientPrintJob: The tags are not a JSON object"},
        {"tags with negative copies", JobPayload(R"(PCTAGS={"copies":-2}|)", "ABC", kTarget),
         "Invalid ClientPrintJob: Copies out of range"},
        {"tags that are not JSON", JobPayload("PCTAGS={bad|", "ABC", kTarget), "[json.exception.parse_error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScopedTmp tmp;
        const std::string error = ErrorOf(c.payload);
        // rfind with position 0 looks only at the start, so the result is 0 exactly when the error
        // begins with the message. What follows may be detail text of the JSON library, which the
        // test does not fix.
        EXPECT_EQ(error.rfind(c.message, 0), 0u) << error;
        EXPECT_TRUE(tmp.Listing().empty());
    }
}

TEST(ClientPrintJobParser, EachJobHasItsOwnPrivateFolderThatOutlivesTheReader)
{
    ScopedTmp tmp;
    TMemoryStream first(FileGroupPayload({{"metadata.json", R"([{"file_name":"a.txt","copies":1}])"}, {"a.txt", "one"}}));
    TMemoryStream second(JobPayload("", "two", kTarget));
    std::string folder;
    {
        TClientPrintJobParser a(first);
        TClientPrintJobParser b(second);
        EXPECT_NE(a.Folder, b.Folder);
        folder = a.Folder;
        EXPECT_EQ(std::filesystem::path(folder).parent_path(), tmp.Path());
        EXPECT_TRUE(std::regex_match(std::filesystem::path(folder).filename().string(),
                                     std::regex("pfg[0-9A-F]{32}")));
        EXPECT_EQ(ModeOf(folder), ThisPlatform().PrivateFolderMode);
        EXPECT_EQ(a.ExtractFile("a.txt", -1), folder + "/");
        EXPECT_EQ(ModeOf(folder + "/a.txt"), ThisPlatform().PrivateFileMode);

        // Removed when an earlier job ended: extraction makes it again.
        std::filesystem::remove_all(folder);
        // The folder made by the constructor is gone here, so ExtractFile has to create it anew,
        // and with the private mode again, before it writes.
        EXPECT_EQ(ExtractedText(a, "a.txt"), "one");
        EXPECT_EQ(ModeOf(folder), ThisPlatform().PrivateFolderMode);
        // Extracting again replaces the file.
        EXPECT_EQ(ExtractedText(a, "a.txt"), "one");
        EXPECT_EQ(ExtractedText(b, ""), "two");
    }
    // Destroying the reader does not remove the folder; whoever uses the job has to do that.
    EXPECT_TRUE(std::filesystem::exists(folder + "/"));
}

TEST(ClientPrintJobParser, AFolderThatIsNotTheAgentsOwnIsNotWrittenInto)
{
    if (!ThisPlatform().DirectoryLinks)
        GTEST_SKIP() << "no links to directories can be made here";
    ScopedTmp tmp;
    TMemoryStream stream(FileGroupPayload({{"metadata.json", R"([{"file_name":"a.txt","copies":1}])"}, {"a.txt", "x"}}));
    TClientPrintJobParser job(stream);
    // Someone put a link where the job's folder was.
    std::filesystem::remove_all(job.Folder);
    TempDir elsewhere;
    std::filesystem::create_directory_symlink(elsewhere.Path(), job.Folder);
    EXPECT_THROW(job.ExtractFile("a.txt", -1), Exception);
    // The exception alone would not do: the refusal has to come before the first byte is written
    // through the link.
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere.Path()));
}

TEST(ClientPrintJobParser, AFileGroupExtractsEveryFileFromItsMetadata)
{
    ScopedTmp tmp;
    const std::string metadata = R"([
        {"file_name":"a.pdf","copies":2,"doc_name":"First"},
        {"file_name":"sub/b.txt","copies":1,"file_type":6,"range":"1-2"},
        {"file_name":"c.docx","copies":1,"file_content_type":2}
    ])";
    // Content that is itself "PK\3\4": it must come out unchanged.
    const std::string nested = std::string("PK\x03\x04", 4) + std::string(70000, 'z');
    TMemoryStream stream(FileGroupPayload(
        {{"metadata.json", metadata}, {"a.pdf", "%PDF-1.4 a"}, {"sub/b.txt", nested}, {"c.docx", "docx"}}));
    TClientPrintJobParser job(stream);
    EXPECT_EQ(job.FileType, ftZIP);
    // The list keeps the metadata's order, so index 0 is a.pdf, 1 is sub/b.txt and 2 is c.docx.
    // The class differs by file: the PDF gets TJobFileGenericInfo, the docx with content type 2
    // gets TJobFileDocumentGenericInfo.
    ASSERT_EQ(job.Files.size(), 3u);
    EXPECT_NE(dynamic_cast<TJobFileGenericInfo*>(job.Files[0].get()), nullptr);
    EXPECT_EQ(job.Files[0]->Copies, 2);
    EXPECT_EQ(job.Files[0]->DocName, "First");
    EXPECT_EQ(job.Files[1]->FileName, "sub/b.txt");
    EXPECT_NE(dynamic_cast<TJobFileDocumentGenericInfo*>(job.Files[2].get()), nullptr);
    EXPECT_EQ(job.Files[2]->FileContentType, 2);
    EXPECT_TRUE(std::filesystem::exists(job.Folder + "/metadata.json"));

    EXPECT_EQ(ExtractedText(job, "a.pdf"), "%PDF-1.4 a");
    EXPECT_EQ(ExtractedText(job, "sub/b.txt"), nested);
    EXPECT_EQ(ModeOf(job.Folder + "/sub"), ThisPlatform().PrivateFolderMode);
    EXPECT_EQ(ModeOf(job.Folder + "/sub/b.txt"), ThisPlatform().PrivateFileMode);
    // The same name again replaces the file.
    EXPECT_EQ(ExtractedText(job, "a.pdf"), "%PDF-1.4 a");
}

// The constructor refuses a group when metadata.json is missing, is a link or does not hold a list
// of named files. A copy under "sub/" does not count.
TEST(ClientPrintJobParser, FileGroupsWithoutUsableMetadataAreRefused)
{
    const std::string invalidZip = "Invalid ClientPrintJob: Invalid ZIP file";
    const std::string corrupt = "Invalid ClientPrintJob: The PrintFileGroup is corrupt: ";
    // A ZIP ends with its end-of-central-directory record of at least 22 bytes. Cutting 30 bytes
    // off this archive takes that record and the tail of the directory before it, although the
    // local entries are whole.
    const std::string good = MakeZip({{"metadata.json", R"([{"file_name":"a.pdf","copies":1}])"}, {"a.pdf", "x"}});
    struct Case {
        const char* what;
        std::string zip;
        std::string message;
    } cases[] = {
        {"no metadata", MakeZip({{"a.pdf", "x"}}), invalidZip},
        {"metadata only in a folder", MakeZip({{"sub/metadata.json", "[]"}}), invalidZip},
        {"metadata as a link", MakeZip({{"metadata.json", "/etc/passwd", true}}),
         "Invalid ClientPrintJob: metadata.json is not a plain file"},
        {"only a local header", std::string("PK\x03\x04", 4) + std::string(40, '\x01'), corrupt},
        {"cut short", good.substr(0, good.size() - 30), corrupt},
        {"metadata not JSON", MakeZip({{"metadata.json", "[{"}}), "[json.exception.parse_error"},
        {"metadata not a list", MakeZip({{"metadata.json", "{}"}}),
         "FileInfo invalid. The file list must be a JSON array"},
        {"a file without a name", MakeZip({{"metadata.json", R"([{"copies":1}])"}}),
         "FileInfo invalid. Must have file_name property"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScopedTmp tmp;
        const std::string error = ErrorOf(JobPayload("", c.zip, kTarget));
        EXPECT_EQ(error.rfind(c.message, 0), 0u) << error;
        EXPECT_TRUE(tmp.Listing().empty());
    }
}

// Such names pass the constructor, which only lists them; ExtractFile is what refuses them. The
// set covers climbing with either kind of slash, absolute paths, a drive letter, empty and "."
// components, and a name that ends as a folder.
TEST(ClientPrintJobParser, HostileEntryNamesAreRefusedAndNothingIsWrittenOutsideTheFolder)
{
    const char* names[] = {"../evil.txt", "/tmp/evil.txt", "sub\\..\\evil.txt", "C:evil.txt",
                           "sub/../../evil.txt", "sub//evil.txt", "./evil.txt", "sub/"};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        ScopedTmp tmp;
        const std::string metadata = std::string(R"([{"file_name":")") + name + R"(","copies":1}])";
        // A backslash must be doubled to be valid inside a JSON string, so "sub\..\evil.txt" is
        // written as "sub\\..\\evil.txt" and parses back to the name used for the ZIP entry. The
        // pattern matches one backslash; in the replacement text a backslash has no special
        // meaning, so two are inserted.
        const std::string escaped = std::regex_replace(metadata, std::regex(R"(\\)"), R"(\\)");
        TMemoryStream stream(FileGroupPayload({{"metadata.json", escaped}, {name, "evil"}}));
        TClientPrintJobParser job(stream);
        try {
            job.ExtractFile(name, -1);
            ADD_FAILURE() << "extracted";
        } catch (const Exception& e) {
            EXPECT_EQ(std::string(e.what()), std::string("Invalid ClientPrintJob: File name not allowed: ") + name);
        }
        const auto listing = tmp.Listing();
        ASSERT_EQ(listing.size(), 2u); // the folder and its metadata
        EXPECT_EQ(listing[1], std::filesystem::path(job.Folder).filename().string() + "/metadata.json");
    }
}

TEST(ClientPrintJobParser, LinksMissingEntriesAndCorruptDataFailTheFile)
{
    ScopedTmp tmp;
    // The metadata lists no files at all, yet ok.pdf can still be extracted: ExtractFile looks the
    // name up in the archive, not in Files.
    std::string zip = MakeZip({{"metadata.json", "[]"}, {"link.pdf", "/etc/passwd", true}, {"ok.pdf", "fine"}});
    TMemoryStream stream(JobPayload("", zip, kTarget));
    TClientPrintJobParser job(stream);
    // Two checks on one call: the inner catch compares the text and throws the same exception on,
    // so that the outer macro can check its type.
    EXPECT_THROW(
        {
            try {
                job.ExtractFile("link.pdf", -1);
            } catch (const Exception& e) {
                EXPECT_STREQ(e.what(), "Invalid ClientPrintJob: link.pdf is not a plain file");
                throw;
            }
        },
        Exception);
    EXPECT_FALSE(std::filesystem::exists(job.Folder + "/link.pdf"));
    try {
        job.ExtractFile("absent.pdf", -1);
        ADD_FAILURE();
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Invalid ClientPrintJob: absent.pdf is not in the PrintFileGroup");
    }
    EXPECT_EQ(ExtractedText(job, "ok.pdf"), "fine");
}

TEST(ClientPrintJobParser, TheSizeOfAFileGroupIsBounded)
{
    ScopedTmp tmp;
    std::vector<ZipEntry> many = {{"metadata.json", "[]"}};
    for (int i = 0; i < 5; ++i)
        many.push_back({"f" + std::to_string(i), "x"});
    TJobExtractLimits fewEntries;
    // The metadata counts as an entry: with five more files the archive has six, one above the
    // bound.
    fewEntries.MaxEntries = 5;
    EXPECT_EQ(ErrorOf(FileGroupPayload(many), fewEntries),
              "Invalid ClientPrintJob: The PrintFileGroup has too many entries");

    // Highly compressible: a small archive that unpacks past the bound.
    TJobExtractLimits small;
    // The 200,000 bytes of big.pdf exceed this bound on their own, the 50,000 of fits.pdf do not.
    // The constructor accepts the archive regardless; the sum is kept across calls of ExtractFile.
    small.MaxTotalBytes = 100000;
    TMemoryStream stream(FileGroupPayload({{"metadata.json", "[]"}, {"big.pdf", std::string(200000, 'a')},
                                           {"fits.pdf", std::string(50000, 'b')}}));
    TClientPrintJobParser job(stream, small);
    try {
        job.ExtractFile("big.pdf", -1);
        ADD_FAILURE();
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Invalid ClientPrintJob: The PrintFileGroup exceeds the size limit");
    }
    EXPECT_FALSE(std::filesystem::exists(job.Folder + "/big.pdf"));
    // The refused big.pdf has not used up the allowance, so 50,000 bytes still fit. A second
    // extraction of the same file brings the two to 100,000 and has to fail, although it would
    // only replace a file that is already there.
    EXPECT_EQ(ExtractedText(job, "fits.pdf").size(), 50000u);
    // Extractions add up.
    EXPECT_THROW(job.ExtractFile("fits.pdf", -1), Exception);

    TJobExtractLimits smallMetadata;
    // The list below is valid JSON of 12 bytes, two brackets and ten spaces, so size is the sole
    // reason to refuse it.
    smallMetadata.MaxMetadataBytes = 10;
    EXPECT_EQ(ErrorOf(FileGroupPayload({{"metadata.json", "[          ]"}}), smallMetadata),
              "Invalid ClientPrintJob: metadata.json is too large");
}

namespace {

// Bytes that deflate cannot shrink.
std::string Noise(size_t size)
{
    std::string bytes(size, '\0');
    // A fixed start value makes the bytes the same on each call, which lets a test build the
    // expected content a second time. It must not be zero: the shifts and exclusive ors below
    // would then give zero forever.
    uint64_t x = 88172645463325252ull;
    for (char& c : bytes) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        c = static_cast<char>(x);
    }
    return bytes;
}

} // namespace

// Three bounds work together here: the size of the whole job, the ratio of unpacked to packed
// bytes, and an amount that may unpack freely before the ratio is looked at. Each must hold on the
// bytes that really come out, because the size an archive declares can be false.
TEST(ClientPrintJobParser, EntriesThatExpandTooFarOrPassTheirDeclaredSizeStopAtTheBound)
{
    ScopedTmp tmp;
    const char* const ratio = "Invalid ClientPrintJob: zeros.pdf expands beyond the allowed ratio";
    const char* const tooLarge = "Invalid ClientPrintJob: The PrintFileGroup exceeds the size limit";
    const std::string zeros(32 << 20, '\0');
    const std::string bomb = MakeZip({{"metadata.json", "[]"}, {"zeros.pdf", zeros}, {"noise.pdf", Noise(3 << 20)}});
    ASSERT_LT(bomb.size(), 4u << 20);
    TJobExtractLimits limits;
    limits.FreeExpansionBytes = 1 << 20;
    struct Case {
        const char* what;
        std::string zip;
        TJobExtractLimits limits;
        const char* entry;
        const char* message;
    } cases[] = {
        // 32 MiB of zeros pack into some 32 KiB: far past 100 times that.
        {"declared expansion", bomb, limits, "zeros.pdf", ratio},
        {"real expansion past a small declared size", WithDeclaredSize(bomb, "zeros.pdf", 1000), limits, "zeros.pdf",
         ratio},
        // Noise does not shrink: its ratio is fine, the job's size bound is not.
        {"real data past the size bound", WithDeclaredSize(bomb, "noise.pdf", 1000),
         [] {
             // Starts from the default limits, so only the total is tightened: 1 MiB against 3 MiB
             // of noise. The declared 1,000 bytes would fit, hence the refusal has to come while
             // unpacking.
             TJobExtractLimits small;
             small.MaxTotalBytes = 1 << 20;
             return small;
         }(),
         "noise.pdf", tooLarge},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TMemoryStream stream(JobPayload("", c.zip, kTarget));
        TClientPrintJobParser job(stream, c.limits);
        try {
            job.ExtractFile(c.entry, -1);
            ADD_FAILURE() << "extracted";
        } catch (const Exception& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        // Some bytes may already have been written when the bound is met, so a partial file has to
        // be removed with the failure.
        EXPECT_FALSE(std::filesystem::exists(job.Folder + "/" + c.entry));
    }
    // Incompressible data of its declared size extracts whole under the same bounds.
    TMemoryStream stream(JobPayload("", bomb, kTarget));
    TClientPrintJobParser job(stream, limits);
    EXPECT_EQ(ExtractedText(job, "noise.pdf"), Noise(3 << 20));

    // Many entries, each within the free amount: together they are bounded by the archive's size.
    std::vector<ZipEntry> many = {{"metadata.json", "[]"}};
    // Each entry unpacks to 614,400 bytes, below the free 1,048,576. After z0 the next one brings
    // the sum to 1,228,800, beyond the free amount, and the archive itself is only a few KiB.
    for (int i = 0; i < 8; ++i)
        many.push_back({"z" + std::to_string(i), std::string(600 << 10, '\0')});
    // The same when the second entry understates its size: the bound holds
    // on what all entries really unpacked together.
    for (const std::string& zip : {MakeZip(many), WithDeclaredSize(MakeZip(many), "z1", 1000)}) {
        TMemoryStream manyStream(JobPayload("", zip, kTarget));
        TClientPrintJobParser group(manyStream, limits);
        EXPECT_EQ(ExtractedText(group, "z0").size(), 600u << 10);
        try {
            group.ExtractFile("z1", -1);
            ADD_FAILURE() << "extracted";
        } catch (const Exception& e) {
            EXPECT_STREQ(e.what(), "Invalid ClientPrintJob: The PrintFileGroup expands beyond the allowed ratio");
        }
        EXPECT_FALSE(std::filesystem::exists(group.Folder + "/z1"));
    }
}

TEST(ClientPrintJobParser, PrinterJSONAndFreeSpaceAreBounded)
{
    ScopedTmp tmp;
    // A few MiB of printer JSON are refused before they are parsed.
    const std::string huge = R"({"type":1,"name":"orvn-raw","pad":")" + std::string(5 << 20, 'p') + R"("})";
    EXPECT_EQ(ErrorOf(JobPayload("", "data", huge)), "Invalid ClientPrintJob: The printer JSON exceeds the size limit");
    EXPECT_EQ(ErrorOf(JobPayload("", "data", R"({"type":1,"name":"orvn-raw","pad":")" + std::string(1 << 20, 'p') +
                                                 R"("})")),
              "(no error)");

    // A group that would not fit into the temporary folder's free space is
    // refused before anything is written.
    ScopedTmp empty;
    TJobExtractLimits full;
    // More than a disk can offer, yet only half the largest value, so that adding the group's size
    // to it does not overflow.
    full.MinFreeBytes = INT64_MAX / 2;
    EXPECT_EQ(ErrorOf(FileGroupPayload({{"metadata.json", "[]"}, {"a.pdf", "x"}}), full),
              "Invalid ClientPrintJob: Not enough free space in the temporary folder");
    EXPECT_TRUE(empty.Listing().empty());
}

// The entry of such a file holds a small JSON object with a URL in place of the content, and
// content type 4 tells ExtractFile to fetch it.
TEST(ClientPrintJobParser, URLEntriesDownloadOverHttpOnlyAndFailOnAnyFailure)
{
    TempHome home;
    // An internal service the page must not reach, and the user's own server
    // on this machine, which the allow list names.
    HttpTestServer internal([](const THttpRequest&, int) { return THttpReply{HttpResponse(403, "secret")}; });
    HttpTestServer server([&](const THttpRequest& request, int) {
        if (request.Target == "/doc.pdf")
            return THttpReply{HttpResponse(200, "%PDF-downloaded")};
        if (request.Target == "/inside")
            return THttpReply{HttpResponse(302, "", {"Location: " + internal.BaseURL() + "/doc.pdf"})};
        return THttpReply{HttpResponse(404, "missing")};
    });
    // The entry names host and port, so the second server on the same address is still closed to
    // downloads.
    WriteFile(home.AgentDir() / "allow_list", "127.0.0.1:" + std::to_string(server.Port()) + "\n");
    const std::string base = server.BaseURL();
    const uint16_t dead = DeadPort();
    // The expected text is the one for a closed port. Rows that aim at the internal server expect
    // it too, so its status 403 and its body must not show in the error.
    const std::string unreachable = ThisPlatform().UnreachableDownload("f.pdf", "127.0.0.1");
    struct Case {
        const char* what;
        std::string entry;
        std::string body;    // expected file content when it succeeds
        std::string message; // expected error otherwise
    } cases[] = {
        {"downloaded", R"({"url":")" + base + R"(/doc.pdf"})", "%PDF-downloaded", ""},
        {"not found", R"({"url":")" + base + R"(/gone.pdf"})", "",
         "Could not download f.pdf: HTTP status 404"},
        {"no server", R"({"url":"http://127.0.0.1:)" + std::to_string(dead) + R"(/x"})", "", unreachable},
        // Refused as a closed port is: the page learns neither more nor the status.
        {"internal host", R"({"url":")" + internal.BaseURL() + R"(/doc.pdf"})", "", unreachable},
        {"by name", R"({"url":"http://localhost:)" + std::to_string(internal.Port()) + R"(/doc.pdf"})", "",
         ThisPlatform().UnreachableDownload("f.pdf", "localhost")},
        {"redirect inside", R"({"url":")" + base + R"(/inside"})", "", unreachable},
        {"empty url", R"({"url":""})", "", "Invalid ClientPrintJob: The URL of f.pdf is empty"},
        {"empty entry", "", "", "Invalid ClientPrintJob: The URL of f.pdf is empty"},
        {"url of another type", R"({"url":5})", "", "Invalid ClientPrintJob: The URL of f.pdf is empty"},
        {"file scheme", R"({"url":"file:///etc/passwd"})", "",
         "Invalid ClientPrintJob: The URL of f.pdf is not an http or https address"},
        {"not an object", R"(["http://x/"])", "", "Invalid ClientPrintJob: Invalid URL entry f.pdf"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScopedTmp tmp;
        TMemoryStream stream(FileGroupPayload(
            {{"metadata.json", R"([{"file_name":"f.pdf","copies":1,"file_content_type":4}])"}, {"f.pdf", c.entry}}));
        TClientPrintJobParser job(stream);
        ASSERT_EQ(job.Files.size(), 1u);
        EXPECT_EQ(job.Files[0]->FileContentType, 4);
        try {
            const std::string folder = job.ExtractFile("f.pdf", 4);
            EXPECT_EQ(ReadFile(folder + "f.pdf"), c.body);
            EXPECT_EQ(c.message, "");
        } catch (const Exception& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
            EXPECT_FALSE(std::filesystem::exists(job.Folder + "/f.pdf"));
        }
    }
    // Only the http entries of the listed server reached it, and nothing the
    // internal one.
    // The redirect is followed in each attempt.
    EXPECT_EQ(server.Requests().size(), 2u + ThisPlatform().ConnectAttempts);
    // The count above is one request each for /doc.pdf and /gone.pdf plus one for /inside per
    // attempt. The internal server must see no connection at all, so the address is checked before
    // connecting, also after a redirect.
    EXPECT_EQ(internal.Connections(), 0);
}

// The file f.pdf of a group whose only entry is url: its content, or the error.
std::string DownloadOf(const std::string& url)
{
    // Content and error text come back in the same string, so the caller compares either with one
    // check. The allow list has to be written before the call.
    ScopedTmp tmp;
    TMemoryStream stream(FileGroupPayload({{"metadata.json", R"([{"file_name":"f.pdf","copies":1,"file_content_type":4}])"},
                                           {"f.pdf", R"({"url":")" + url + R"("})"}}));
    TClientPrintJobParser job(stream);
    try {
        return ReadFile(job.ExtractFile("f.pdf", 4) + "f.pdf");
    } catch (const Exception& e) {
        return e.what();
    }
}

// "localhost" is always this machine: its exact entry opens that port on the
// loopback addresses, and only there.
TEST(ClientPrintJobParser, ALocalhostEntryOpensThatPortOnLoopback)
{
    TempHome home;
    HttpTestServer server([](const THttpRequest&, int) { return THttpReply{HttpResponse(200, "%PDF-local")}; });
    HttpTestServer other([](const THttpRequest&, int) { return THttpReply{HttpResponse(200, "%PDF-other")}; });
    const std::string port = std::to_string(server.Port());
    WriteFile(home.AgentDir() / "allow_list", "localhost:" + port + "\n");
    EXPECT_EQ(DownloadOf("http://localhost:" + port + "/doc.pdf"), "%PDF-local");
    // The entry holds a name, while this URL holds an address; on loopback the name's entry has to
    // cover both.
    EXPECT_EQ(DownloadOf("http://127.0.0.1:" + port + "/doc.pdf"), "%PDF-local");
    EXPECT_EQ(DownloadOf("http://localhost:" + std::to_string(other.Port()) + "/doc.pdf"),
              ThisPlatform().UnreachableDownload("f.pdf", "localhost"));
    EXPECT_EQ(other.Connections(), 0);
}

// Through the settings' proxy, which alone sees the final address, the
// hosts the URLs name are checked: local names need their exact entry.
TEST(ClientPrintJobParser, ThroughAProxyLocalHostsNeedTheirEntry)
{
    TempHome home;
    // The settings are static and shared by the process. They are loaded anew after TempHome is in
    // place, and reset at the end so that the proxy does not reach later tests.
    TConfigManager::Reset();
    TConfigManager::Init();
    const std::string hop = "http://docs.example" + ThisPlatform().ProxiedDefaultPort + "/hop";
    HttpTestServer proxy([&](const THttpRequest& request, int) {
        // A client sends a proxy the full URL as request target, which is why hop holds scheme and
        // host, and on some platforms the port as well.
        if (request.Target == hop)
            return THttpReply{HttpResponse(302, "", {"Location: http://localhost:8081/doc.pdf"})};
        return THttpReply{HttpResponse(200, "%PDF-via-proxy")};
    });
    TConfigManager::InsertOrUpdate("ProxyHost", "127.0.0.1");
    TConfigManager::InsertOrUpdate("ProxyPort", std::to_string(proxy.Port()));
    // Each URL and the host refused on its way (the redirect's target for the last).
    const std::pair<const char*, const char*> local[] = {{"http://localhost:8081/doc.pdf", "localhost"},
                                                         {"http://printer/doc.pdf", "printer"},
                                                         {"http://10.0.0.5/doc.pdf", "10.0.0.5"},
                                                         {"http://[fd00::1]:8080/doc.pdf", "[fd00::1]"},
                                                         {"http://docs.example/hop", "localhost"}};
    // No allow list has been written yet. Four URLs are refused before the proxy is asked; the
    // fifth is sent to the proxy, and the host in its redirect is refused then.
    for (const auto& [url, host] : local)
        EXPECT_EQ(DownloadOf(url), ThisPlatform().UnreachableDownload("f.pdf", host)) << url;
    // The redirect's own answer came back; nothing was asked for the local hosts.
    for (const THttpRequest& r : proxy.Requests())
        EXPECT_EQ(r.Target, hop);
    // A public name needs no entry.
    EXPECT_EQ(DownloadOf("http://docs.example/doc.pdf"), "%PDF-via-proxy");

    // URLs without a port use port 80, and the entries have to spell it out. With them the same
    // five URLs go through, the redirect to localhost included.
    WriteFile(home.AgentDir() / "allow_list", "localhost:8081\nprinter:80\n10.0.0.5:80\n[fd00::1]:8080\n");
    for (const auto& [url, host] : local)
        EXPECT_EQ(DownloadOf(url), "%PDF-via-proxy") << url;
    TConfigManager::Reset();
}

// The server withholds its answer until a task on the main thread's queue has run. The download
// can therefore give the expected text only if waiting for it keeps that queue going.
TEST(ClientPrintJobParser, DownloadsKeepTheMainThreadServing)
{
    TempHome home;
    QueueMainThread mainThread;
    SetMainThread(&mainThread);
    std::atomic<bool> served{false};
    HttpTestServer server([&](const THttpRequest&, int) {
        // 250 waits of 20 ms bound the delay to about 5 seconds; a frozen main thread then shows
        // as a wrong text and not as a hang.
        for (int i = 0; i < 250 && !served; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return THttpReply{HttpResponse(200, served ? "%PDF-answered-meanwhile" : "%PDF-main-thread-was-frozen")};
    });
    WriteFile(home.AgentDir() / "allow_list", "127.0.0.1:" + std::to_string(server.Port()) + "\n");
    ScopedTmp tmp;
    TMemoryStream stream(FileGroupPayload(
        {{"metadata.json", "[]"}, {"f.pdf", R"({"url":")" + server.BaseURL() + R"(/f.pdf"})"}}));
    TClientPrintJobParser job(stream);
    // Another connection's hand-off, queued while the download runs.
    mainThread.Post([&] { served = true; });
    std::string text;
    try {
        text = ExtractedText(job, "f.pdf", 4);
    } catch (...) {
        // mainThread is a local object, so the registered pointer has to be cleared on this path
        // too before the object is destroyed.
        SetMainThread(nullptr);
        throw;
    }
    SetMainThread(nullptr);
    EXPECT_EQ(text, "%PDF-answered-meanwhile");
}

// Each download is 5,000 bytes. A bound of 4,000 stops it whether it applies to one file or to the
// job's total, and nothing of the file stays behind.
TEST(ClientPrintJobParser, DownloadsCountTowardsTheJobsBound)
{
    TempHome home;
    HttpTestServer server([](const THttpRequest&, int) { return THttpReply{HttpResponse(200, std::string(5000, 'd'))}; });
    WriteFile(home.AgentDir() / "allow_list", "127.0.0.1:" + std::to_string(server.Port()) + "\n");
    ScopedTmp tmp;
    struct Case {
        const char* What;
        int64_t MaxDownload, MaxTotal;
        bool Fits;
    } cases[] = {
        {"within both bounds", 1 << 20, 1 << 20, true},
        {"over the bound of one file", 4000, 1 << 20, false},
        {"over the job's bound", 1 << 20, 4000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        TJobExtractLimits limits;
        limits.MaxDownloadBytes = c.MaxDownload;
        limits.MaxTotalBytes = c.MaxTotal;
        TMemoryStream stream(
            FileGroupPayload({{"metadata.json", "[]"}, {"f.pdf", R"({"url":")" + server.BaseURL() + R"(/"})"}}));
        TClientPrintJobParser job(stream, limits);
        if (c.Fits) {
            EXPECT_EQ(ExtractedText(job, "f.pdf", 4).size(), 5000u);
        } else {
            EXPECT_THROW(job.ExtractFile("f.pdf", 4), Exception);
            EXPECT_FALSE(std::filesystem::exists(job.Folder + "/f.pdf"));
        }
    }
}

TEST(ClientPrintJobParser, ThePrinterTargetComesFromTheRegisteredFactory)
{
    ScopedTmp tmp;
    std::vector<std::pair<int32_t, std::string>> made;
    // The lambda holds a reference to made, so it has to be deregistered before the test ends. It
    // returns a null target, which the reader accepts without an error.
    SetPrinterTargetFactory([&](int32_t type, const TJSONObject& json) {
        made.emplace_back(type, json.value("name", ""));
        // An exception from the factory leaves the reader's constructor with its text unchanged,
        // as the comparison below expects.
        if (type == 4)
            throw Exception("NetworkPrinter required parameters were not specified.");
        return std::shared_ptr<TClientPrintPrinterParser>();
    });
    {
        TMemoryStream stream(JobPayload("", "x", kTarget));
        TClientPrintJobParser job(stream);
    }
    EXPECT_EQ(ErrorOf(JobPayload("", "x", R"({"type":4})")), "NetworkPrinter required parameters were not specified.");
    SetPrinterTargetFactory(nullptr);
    ASSERT_EQ(made.size(), 2u);
    EXPECT_EQ(made[0], std::make_pair(1, std::string("orvn-raw")));
    EXPECT_EQ(made[1].first, 4);
    // Only the job that was read keeps a folder.
    EXPECT_EQ(tmp.Listing().size(), 1u);
}
