// PDF and text files end to end: a page sends a ZIP job to the real agent
// over TLS; the agent draws the pages and spools them to the private cupsd,
// where the kept PDF is read back with poppler's tools.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>

#include <cups/cups.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "printing/PrintJobsWatcher.h"
#include "printing/jobs/FileBase.h"
#include "tests/printing/OwnQueueAgent.h"
#include "tests/printing/jobs/DocumentTestSupport.h"
#include "tests/printing/jobs/JobTestSupport.h"
#include "tests/support/AgentProcess.h"
#include "tests/support/WSClient.h"

namespace orvn::test {
namespace {

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

class AgentDocumentsTest : public OwnQueueAgentTest {
protected:
    void SetUp() override
    {
        OwnQueueAgentTest::SetUp();
        if (HasFatalFailure())
            return;
        ws_ = std::make_unique<WSClient>();
        ASSERT_EQ(ws_->Connect("127.0.0.1", port_, "/", "http://localhost:8000"), 101);
        ASSERT_TRUE(ws_->Read()); // greeting
    }

    // Sends a ZIP job and reads its answers up to the last envelope.
    std::vector<json> Send(const std::string& id, const std::vector<ZipEntry>& files, const std::string& printer = Laser())
    {
        ws_->SendBinary(std::string("cpj\x02", 4) + JobPayload("", MakeZip(files), printer) + std::string(2, '\0') +
                        id);
        std::vector<json> got;
        while (got.empty() || !got.back().contains("last")) {
            auto message = ws_->Read(std::chrono::seconds(60));
            if (!message) {
                ADD_FAILURE() << "no answer after " << got.size() << " messages\n" << agent_->Log();
                break;
            }
            got.push_back(json::parse(message->Data));
        }
        return got;
    }

    // The spooled PDF of every job the answers report, in the order printed.
    std::vector<std::string> Spooled(const std::vector<json>& got)
    {
        std::vector<uint32_t> ids;
        for (const json& m : got) {
            if (m.value("type", "") != "message" || !m.contains("data") || !m["data"].is_object() ||
                !m["data"].contains("state"))
                continue;
            const auto id = m["data"]["id"].get<uint32_t>();
            if (std::find(ids.begin(), ids.end(), id) == ids.end())
                ids.push_back(id);
        }
        std::sort(ids.begin(), ids.end());
        std::vector<std::string> paths;
        for (uint32_t id : ids) {
            const std::string path = out_.Str() + "/" + std::to_string(id) + ".pdf";
            WriteFile(path, SpooledFile(static_cast<int>(id)));
            paths.push_back(path);
        }
        return paths;
    }

    static std::string Done(const std::vector<json>& got)
    {
        return got.size() >= 2 ? got[got.size() - 2].dump() : std::string();
    }

    std::unique_ptr<WSClient> ws_;
    TempDir out_;
};

::testing::AssertionResult Near(const TRect& want, const TRect& got, int tolerance = 1)
{
    if (std::abs(want.Left - got.Left) <= tolerance && std::abs(want.Top - got.Top) <= tolerance &&
        std::abs(want.Right - got.Right) <= tolerance && std::abs(want.Bottom - got.Bottom) <= tolerance)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "want (" << want.Left << "," << want.Top << "," << want.Right << ","
                                         << want.Bottom << ") got (" << got.Left << "," << got.Top << ","
                                         << got.Right << "," << got.Bottom << ")";
}

// A Letter page at its own size keeps its place on the sheet (only its
// printable part drawn, where it belongs); a fitted landscape page is turned
// onto the portrait paper; the range picks the page; the pages are drawn at
// the printer's 300 dpi.
TEST_F(AgentDocumentsTest, PdfPagesAreDrawnWherePlacementPutsThem)
{
    const std::string matched = MakePdf({{612, 792, {{100, 100, 200, 200}}}});
    const std::string turned = MakePdf({{612, 792, {}}, {792, 612, {{0, 0, 396, 612}}}});
    const std::string small = MakePdf({{300, 400, {{0, 0, 300, 400}}}});
    const std::string metadata = R"([
        {"file_name":"matched.pdf","copies":1,"file_type":5},
        {"file_name":"turned.pdf","copies":1,"file_type":5,"sizing":1,"auto_rotate":true,"range":"2"},
        {"file_name":"small.pdf","copies":1,"file_type":5,"auto_center":true}])";
    const auto got = Send("pdfplace", {{"metadata.json", metadata},
                                       {"matched.pdf", matched},
                                       {"turned.pdf", turned},
                                       {"small.pdf", small}});
    ASSERT_EQ(R"({"id":"pdfplace","type":"message","data":{"result":"ClientPrintJob done"}})", Done(got))
        << got.back().dump();
    const auto pdfs = Spooled(got);
    ASSERT_EQ(3u, pdfs.size());

    for (const std::string& pdf : pdfs) {
        const auto pages = PdfPages(pdf);
        ASSERT_EQ(1u, pages.size()) << pdf;
        EXPECT_NEAR(612, pages[0].Width, 0.5);
        EXPECT_NEAR(792, pages[0].Height, 0.5);
    }
    EXPECT_TRUE(Near({100, 100, 200, 200}, InkOf(pdfs[0], 1).Box));
    const auto ppi = PdfImageResolutions(pdfs[0]);
    ASSERT_EQ(1u, ppi.size());
    EXPECT_NEAR(300, ppi[0], 1);

    // Fitted into (0, 0, 594, 756) turned: 584 x 756 at x 5; the left half of
    // the landscape page lands at the bottom.
    EXPECT_TRUE(Near({5, 378, 589, 756}, InkOf(pdfs[1], 1).Box));
    // Own size, centred in 612 x 792 less the margins: (156, 196) to (438, 560).
    EXPECT_TRUE(Near({156, 196, 438, 560}, InkOf(pdfs[2], 1).Box));
}

// Text at the requested point size, right-aligned inside 1-inch margins with
// one pitch between lines; a landscape file lays out on the turned sheet;
// pages begin and end once.
TEST_F(AgentDocumentsTest, TextPrintsAtItsSizeAlignmentAndOrientation)
{
    std::string longLine;
    for (int i = 0; i < 14; ++i)
        longLine += "wordy" + std::to_string(i) + " ";
    std::string lines;
    for (int i = 1; i <= 55; ++i)
        lines += "line" + std::to_string(i) + "\n";
    const std::string metadata = R"([
        {"file_name":"right.txt","copies":1,"file_type":6,"font_size":20,"alignment":2,
         "margin_left":1,"margin_top":1,"margin_right":1,"margin_bottom":1,"font_name":"DejaVu Sans"},
        {"file_name":"wide.txt","copies":1,"file_type":6,"orientation":1,"font_name":"DejaVu Sans"},
        {"file_name":"long.txt","copies":1,"file_type":6,"font_size":10,"margin_top":0.5,"margin_bottom":0.5}])";
    const auto got = Send("textjob1", {{"metadata.json", metadata},
                                       {"right.txt", "Right\nAligned\n"},
                                       {"wide.txt", longLine + "\n"},
                                       {"long.txt", lines}});
    ASSERT_EQ(R"({"id":"textjob1","type":"message","data":{"result":"ClientPrintJob done"}})", Done(got))
        << got.back().dump();
    const auto pdfs = Spooled(got);
    ASSERT_EQ(3u, pdfs.size());

    const auto right = PdfWords(pdfs[0]);
    ASSERT_EQ(1u, right.size());
    ASSERT_EQ(2u, right[0].size());
    // Printable width 576 less two inches: lines end at 72 + 432.
    EXPECT_NEAR(504, right[0][0].XMax, 1.5);
    EXPECT_NEAR(504, right[0][1].XMax, 1.5);
    EXPECT_NEAR(24, right[0][1].YMin - right[0][0].YMin, 0.6); // Round(20 * 1.2)
    const double height = right[0][0].YMax - right[0][0].YMin;
    EXPECT_GT(height, 18);
    EXPECT_LT(height, 26);
    EXPECT_GE(right[0][0].YMin, 71.5);
    EXPECT_LT(right[0][0].YMin, 78);

    const auto widePages = PdfPages(pdfs[1]);
    ASSERT_EQ(1u, widePages.size());
    EXPECT_NEAR(792, widePages[0].Width, 0.5);
    EXPECT_NEAR(612, widePages[0].Height, 0.5);
    const auto wide = PdfWords(pdfs[1]);
    ASSERT_EQ(1u, wide.size());
    ASSERT_EQ(14u, wide[0].size());
    // One line, longer than a portrait line could be.
    EXPECT_NEAR(wide[0].front().YMin, wide[0].back().YMin, 0.5);
    EXPECT_GT(wide[0].back().XMax, 560);

    // 12-point lines in the printable height less the margins, 720 - 72
    // points, hold 54 to a page: 55 lines are two pages, no blank one.
    ASSERT_EQ(2u, PdfPages(pdfs[2]).size());
    const auto longPages = PdfWords(pdfs[2]);
    ASSERT_EQ(2u, longPages.size());
    EXPECT_EQ(54u, longPages[0].size());
    ASSERT_EQ(1u, longPages[1].size());
    EXPECT_EQ("line55", longPages[1][0].Text);
}

// Each bad file is cancelled with the library's or the range's text and
// spools nothing; the connection goes on and prints the next job.
TEST_F(AgentDocumentsTest, BadPdfFilesAreCancelledWithTheirTextAndTheConnectionGoesOn)
{
    struct Case {
        const char* Id;
        std::string Metadata;
        std::string Name;
        std::string Content;
        std::string Description;
    };
    const std::string tag = std::to_string(::getpid());
    const Case cases[] = {
        {"badpdf01", R"([{"file_name":"corrupt.pdf","copies":1,"file_type":5,"doc_name":"corrupt-)" + tag + R"("}])",
         "corrupt.pdf", "%PDF-1.4\nnot really a document", "Job cancelled: File not in PDF format or corrupted"},
        {"badpdf02",
         R"([{"file_name":"locked.pdf","copies":1,"file_type":5,"password":"bm90IHNlYWxlZA==","doc_name":"locked-)" +
             tag + R"("}])",
         "locked.pdf", EncryptPdf(MakePdf({{}}), "sesame"),
         "Job cancelled: Password required or incorrect password"},
        {"badpdf03",
         R"([{"file_name":"short.pdf","copies":1,"file_type":5,"range":"2-3","doc_name":"short-)" + tag + R"("}])",
         "short.pdf", MakePdf({{}}), "Job cancelled: short.pdf: Invalid Page Range"},
        // Refused as soon as the decoder worker has counted the pages.
        {"badpdf04", R"([{"file_name":"many.pdf","copies":1,"file_type":5,"doc_name":"many-)" + tag + R"("}])",
         "many.pdf", MakePdf(std::vector<TPdfFixturePage>(static_cast<size_t>(orvn::kMaxDocumentPages) + 1)),
         "Job cancelled: The file has more than " + std::to_string(orvn::kMaxDocumentPages) + " pages"},
    };
    for (const Case& c : cases) {
        const auto got = Send(c.Id, {{"metadata.json", c.Metadata}, {c.Name, c.Content}});
        ASSERT_GE(got.size(), 3u) << c.Id;
        const json& error = got[got.size() - 2];
        EXPECT_EQ("error", error["type"]) << error.dump();
        const json description = json::parse(error["data"].get<std::string>());
        EXPECT_EQ(c.Name, description["file"]);
        EXPECT_EQ(c.Description, description["description"]);
        EXPECT_TRUE(got.back().contains("last"));
    }
    // Nothing of them reached the spooler.
    cups_job_t* jobs = nullptr;
    const int count = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, nullptr, 0, CUPS_WHICHJOBS_ALL);
    for (int i = 0; i < count; ++i)
        EXPECT_EQ(std::string::npos, std::string(jobs[i].title ? jobs[i].title : "").find("-" + tag)) << jobs[i].title;
    cupsFreeJobs(count, jobs);

    const auto got = Send("goodpdf1", {{"metadata.json", R"([{"file_name":"ok.pdf","copies":1,"file_type":5}])"},
                                       {"ok.pdf", MakePdf({{612, 792, {{300, 300, 310, 310}}}})}});
    EXPECT_EQ(R"({"id":"goodpdf1","type":"message","data":{"result":"ClientPrintJob done"}})", Done(got));
    EXPECT_EQ(1u, Spooled(got).size());
}

// What a page's crypto library sends as a file password: a CMS EnvelopedData
// for the session certificate, DER in Base64.
std::string SealForCertificate(const std::string& certificatePem, const std::string& secret)
{
    BIO* certBio = BIO_new_mem_buf(certificatePem.data(), static_cast<int>(certificatePem.size()));
    X509* x509 = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr);
    BIO_free(certBio);
    if (!x509)
        return {};
    STACK_OF(X509)* recipients = sk_X509_new_null();
    sk_X509_push(recipients, x509);
    BIO* in = BIO_new_mem_buf(secret.data(), static_cast<int>(secret.size()));
    CMS_ContentInfo* cms = CMS_encrypt(recipients, in, EVP_aes_256_cbc(), CMS_BINARY);
    std::string out;
    if (cms) {
        unsigned char* der = nullptr;
        const int len = i2d_CMS_ContentInfo(cms, &der);
        out.assign(static_cast<size_t>(4 * ((len + 2) / 3)), '\0');
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), der, len);
        OPENSSL_free(der);
        CMS_ContentInfo_free(cms);
    }
    BIO_free(in);
    sk_X509_pop_free(recipients, X509_free);
    return out;
}

// The page asks for the connection's session certificate, seals the file's
// password with it, and the encrypted PDF prints.
TEST_F(AgentDocumentsTest, AnEncryptedPdfPrintsWithAPasswordSealedForTheSessionCertificate)
{
    ws_->SendText(R"({"id":"cert","type":"session_certificate","data":"{}"})");
    auto reply = ws_->Read(std::chrono::seconds(30));
    ASSERT_TRUE(reply);
    const json certificate = json::parse(reply->Data)["data"]["result"];
    ASSERT_TRUE(certificate.contains("certificate")) << reply->Data;
    ASSERT_TRUE(ws_->Read()); // last
    const std::string sealed = SealForCertificate(certificate["certificate"], "sesame");
    ASSERT_FALSE(sealed.empty());

    const std::string tag = std::to_string(::getpid());
    const auto got = Send("sealed01", {{"metadata.json", R"([{"file_name":"locked.pdf","copies":1,"file_type":5,)"
                                                         R"("password":")" + sealed + R"(","doc_name":"sealed-)" +
                                                             tag + R"("}])"},
                                       {"locked.pdf", EncryptPdf(MakePdf({{612, 792, {{300, 300, 310, 310}}}}), "sesame")}});
    EXPECT_EQ(R"({"id":"sealed01","type":"message","data":{"result":"ClientPrintJob done"}})", Done(got));
    EXPECT_EQ(1u, Spooled(got).size());
}

} // namespace
} // namespace orvn::test
