/*
 * Turns job JSON into typed file infos and checks which class results, which values it holds and
 * which message a bad job gives. Most tests go through Info, which parses one object and hands it
 * to the factory; ErrorOf wraps it to turn a failure into its text. The list test passes raw text
 * instead, so it covers parse errors as well. The tests share no state, and none of them opens the
 * files it names, so the names need not exist.
 */
#include "printing/jobs/JobFileInfoFactory.h"

#include <gtest/gtest.h>

#include <typeinfo>

#include "printing/jobs/FileDocumentGeneric.h"
#include "printing/jobs/FileGeneric.h"
#include "printing/jobs/FileGroup.h"
#include "printing/jobs/FileImage.h"
#include "printing/jobs/FileWDOC.h"
#include "printing/jobs/FileWPDF.h"
#include "printing/jobs/FileWTIF.h"
#include "printing/jobs/FileWTXT.h"
#include "printing/jobs/FileWXLS.h"

using namespace orvn;

namespace {

std::unique_ptr<TJobFileInfo> Info(const std::string& json)
{
    return TJobFileInfoFactory::GetJobFileInfo(TJSONObject::parse(json));
}

// Catches std::exception so that an error of an unexpected type shows up as a differing message
// rather than ending the table loop. Success gives "(no error)", which lets accepted and refused
// jobs share one table.
std::string ErrorOf(const std::string& json)
{
    try {
        Info(json);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no error)";
}

} // namespace

TEST(JobFileInfoFactory, TheKindComesFromFileTypeOrElseFromTheName)
{
    // A known number wins over the name: a.bin with 0 is an image, a.txt with 2 a document. With
    // no number, or an unknown one such as 42 or -3, the extension decides, in either case of
    // letters and from the last path part only, so "dir.png/file" is generic.
    struct Case {
        std::string json;
        const std::type_info& kind;
    } cases[] = {
        {R"({"file_name":"a.bin","copies":1,"file_type":0})", typeid(TJobFileImageInfo)},
        {R"({"file_name":"a.pdf","copies":1})", typeid(TJobFileGenericInfo)},
        {R"({"file_name":"a.pdf","copies":1,"file_type":1})", typeid(TJobFileGenericInfo)},
        {R"({"file_name":"scan.PNG","copies":1})", typeid(TJobFileImageInfo)},
        {R"({"file_name":"sub/photo.jpeg","copies":1})", typeid(TJobFileImageInfo)},
        {R"({"file_name":"Report.DOCX","copies":1})", typeid(TJobFileDocumentGenericInfo)},
        {R"({"file_name":"letter.odt","copies":1,"file_type":42})", typeid(TJobFileDocumentGenericInfo)},
        {R"({"file_name":"notes.txt","copies":1,"file_type":-3})", typeid(TJobFileGenericInfo)},
        {R"({"file_name":"dir.png/file","copies":1})", typeid(TJobFileGenericInfo)},
        {R"({"file_name":"a.txt","copies":1,"file_type":2})", typeid(TJobFileDocumentGenericInfo)},
        {R"({"file_name":"a.doc","copies":1,"file_type":3})", typeid(TJobFileDOCInfo)},
        {R"({"file_name":"a.xls","copies":1,"file_type":4})", typeid(TJobFileXLSInfo)},
        {R"({"file_name":"a.pdf","copies":1,"file_type":5})", typeid(TJobFilePDFInfo)},
        {R"({"file_name":"a.txt","copies":1,"file_type":6})", typeid(TJobFileTXTInfo)},
        {R"({"file_name":"a.zip","copies":1,"file_type":7})", typeid(TJobFileGroupInfo)},
        {R"({"file_name":"a.tif","copies":1,"file_type":8})", typeid(TJobFileTIFInfo)},
        // A kind given as text counts as absent.
        {R"({"file_name":"a.pdf","copies":1,"file_type":"5"})", typeid(TJobFileGenericInfo)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        std::unique_ptr<TJobFileInfo> info = Info(c.json);
        // typeid of the dereferenced pointer gives the object's real class and must match exactly;
        // a class derived from the expected one would fail.
        EXPECT_EQ(typeid(*info), c.kind);
    }
}

TEST(JobFileInfoFactory, ChecksRunInTheirOrderWithTheirMessages)
{
    const std::string name = "FileInfo invalid. Must have file_name property";
    const std::string copies = "FileInfo invalid. Must have copies property and must be greater than 0";
    const std::string rotation = "FileInfo invalid. PageRotation out of range";
    const std::string sizing = "FileInfo invalid. Sizing out of range";
    // Rows with two faults fix the order of the checks: an empty name is reported before copies of
    // 0, rotation before sizing, sizing before scale, alignment before orientation. The rotation
    // 4294967296 would become a valid 0 if cut to 32 bits, so the range has to be checked on the
    // wide value. 3.5 rounds to 4, one past the last rotation. Copies of 1e300 gets the "must
    // have" message, unlike 10000.
    struct Case {
        std::string json;
        std::string message;
    } cases[] = {
        {R"({"copies":1})", name},
        {R"({"file_name":"","copies":0})", name},
        {R"({"file_name":5,"copies":1})", name},
        {R"({"file_name":"a.pdf"})", copies},
        {R"({"file_name":"a.pdf","copies":"2"})", copies},
        {R"({"file_name":"a.pdf","copies":0})", copies},
        {R"({"file_name":"a.pdf","copies":-4})", copies},
        {R"({"file_name":"a.pdf","copies":10000})", "FileInfo invalid. Copies out of range"},
        {R"({"file_name":"a.pdf","copies":1e300})", copies},
        {R"({"file_name":"a.pdf","copies":1,"file_type":5,"rotation":-1})", rotation},
        {R"({"file_name":"a.pdf","copies":1,"file_type":5,"rotation":4,"sizing":2,"scale":0})", rotation},
        {R"({"file_name":"a.pdf","copies":1,"file_type":5,"sizing":2,"scale":0})", sizing},
        {R"({"file_name":"a.pdf","copies":1,"file_type":5,"scale":0})", "FileInfo invalid. Scale out of range"},
        {R"({"file_name":"a.pdf","copies":1,"file_type":5,"rotation":4294967296})", rotation},
        // Past 64 bits is out of range too, not the default.
        {R"({"file_name":"a.pdf","copies":1,"file_type":5,"rotation":1e30})", rotation},
        {R"({"file_name":"a.pdf","copies":1,"file_type":5,"sizing":18446744073709551615})", sizing},
        // A whole number written with a fraction is that number; others round halves to even.
        {R"({"file_name":"a.pdf","copies":1,"file_type":5,"rotation":3.0})", "(no error)"},
        {R"({"file_name":"a.pdf","copies":1,"file_type":5,"rotation":3.5})", rotation},
        {R"({"file_name":"a.tif","copies":1,"file_type":8,"rotation":4})", rotation},
        {R"({"file_name":"a.tif","copies":1,"file_type":8,"sizing":-1})", sizing},
        {R"({"file_name":"a.txt","copies":1,"file_type":6,"alignment":5,"orientation":4})",
         "FileInfo invalid. Alignment out of range"},
        {R"({"file_name":"a.txt","copies":1,"file_type":6,"orientation":4})",
         "FileInfo invalid. Orientation out of range"},
        // Other kinds do not read those keys.
        {R"({"file_name":"a.txt","copies":1,"file_type":6,"rotation":9})", "(no error)"},
        {R"({"file_name":"a.pdf","copies":1,"rotation":9,"scale":0})", "(no error)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(ErrorOf(c.json), c.message);
    }
}

TEST(JobFileInfoFactory, KeysOfAnotherTypeTakeTheirDefaults)
{
    // Each wrong type here differs from its default: grayscale 1 is a number and not true, "no" is
    // text and leaves centring on, "50" leaves the scale at 100, and the number 7 leaves the range
    // empty.
    auto pdf = Info(R"({"file_name":"a.pdf","copies":2,"file_type":5,"grayscale":1,"auto_center_v":"no",
        "scale":"50","range":7,"password":"enc"})");
    // A cast to a reference throws if the factory made another kind, so the fields are never read
    // from the wrong class.
    auto& p = dynamic_cast<TJobFilePDFInfo&>(*pdf);
    EXPECT_EQ(p.Copies, 2);
    // -1 marks a content type that was not given.
    EXPECT_EQ(p.FileContentType, -1);
    EXPECT_EQ(p.DocName, "");
    EXPECT_FALSE(p.Grayscale);
    EXPECT_TRUE(p.AutoCenterV);
    EXPECT_TRUE(p.AutoCenterH);
    EXPECT_EQ(p.Scale, 100);
    EXPECT_EQ(p.Range, "");
    // The password is stored as it came; parsing does not decrypt it.
    EXPECT_EQ(p.Password, "enc");

    // A whole number is accepted where a decimal is expected, so margin_left 1 becomes 1.0, while
    // the text "1" for margin_top leaves the default of 0.5.
    auto txt = Info(R"({"file_name":"a.txt","doc_name":"Notes","copies":1,"file_type":6,"margin_left":1,
        "margin_top":"1","font_size":12.5,"color":"#FF0000","bold":true,"manual_duplex":true,
        "duplex_message":"Turn","reverse":true,"range":"1-2","file_content_type":3})");
    auto& t = dynamic_cast<TJobFileTXTInfo&>(*txt);
    EXPECT_EQ(t.DocName, "Notes");
    EXPECT_EQ(t.FileContentType, 3);
    EXPECT_DOUBLE_EQ(t.MarginLeft, 1.0);
    EXPECT_DOUBLE_EQ(t.MarginTop, 0.5);
    EXPECT_EQ(t.FontSize, 12); // a decimal rounds half to even
    EXPECT_EQ(t.Color, "#FF0000");
    EXPECT_TRUE(t.Bold);
    EXPECT_TRUE(t.ManualDuplex);
    EXPECT_EQ(t.DuplexMessage, "Turn");
    EXPECT_TRUE(t.Reverse);
    EXPECT_EQ(t.Range, "1-2");

    auto xls = Info(R"({"file_name":"a.xls","copies":1,"file_type":4,"from_page":2,"to_page":5000000000})");
    auto& x = dynamic_cast<TJobFileXLSInfo&>(*xls);
    EXPECT_EQ(x.FromPage, 2);
    // 5000000000 does not fit 32 bits and counts as not given; cutting it down would yield page
    // 705032704. Unlike rotation, a page number out of range raises no error.
    EXPECT_EQ(x.ToPage, 0);
}

TEST(JobFileInfoFactory, AListKeepsItsOrderAndFailsWhole)
{
    TJobFileInfoList list = TJobFileInfoFactory::GetJobFilesInfo(
        R"([{"file_name":"1.pdf","copies":1},{"file_name":"2.png","copies":3},{"file_name":"3.doc","copies":1}])");
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0]->FileName, "1.pdf");
    EXPECT_EQ(list[1]->FileName, "2.png");
    EXPECT_EQ(list[1]->Copies, 3);
    EXPECT_EQ(list[2]->FileName, "3.doc");
    EXPECT_TRUE(TJobFileInfoFactory::GetJobFilesInfo("[]").empty());

    // The first entry is valid and the second has no file_name: the call throws rather than
    // returning the one good entry.
    EXPECT_THROW(TJobFileInfoFactory::GetJobFilesInfo(R"([{"file_name":"1.pdf","copies":1},{"copies":1}])"),
                 Exception);
    // A single object is refused even though it would be a valid entry; the top level must be an
    // array.
    EXPECT_THROW(TJobFileInfoFactory::GetJobFilesInfo(R"({"file_name":"1.pdf","copies":1})"), Exception);
    try {
        TJobFileInfoFactory::GetJobFilesInfo("[{]");
        ADD_FAILURE();
    } catch (const Exception& e) {
        // rfind from position 0 tests for a prefix. Only the JSON library's error tag is fixed,
        // since the rest of its text describes the position and may vary.
        EXPECT_EQ(std::string(e.what()).rfind("[json.exception.parse_error", 0), 0u) << e.what();
    }
}

TEST(JobFileInfoFactory, OfficeDocumentsByExtension)
{
    // Letter case is ignored and only the last extension counts, so "report.final.docx" is a
    // document.
    for (const char* name : {"a.doc", "a.DOCX", "a.rtf", "a.xls", "a.xlsx", "a.ppt", "a.pps", "a.pptx", "a.odt",
                             "report.final.docx"})
        EXPECT_TRUE(TJobFileInfoFactory::FileIsDocument(name)) << name;
    // "docx" has no dot and "a.docx.pdf" ends in another extension, so neither counts, nor does an
    // empty extension or name.
    for (const char* name : {"a.pdf", "a.ods", "docx", "a.docx.pdf", "a.", ""})
        EXPECT_FALSE(TJobFileInfoFactory::FileIsDocument(name)) << name;
}
