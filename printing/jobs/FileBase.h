// One file of a print job (its information) and the printer of one file kind
// (its file printer), with what every kind shares: page ranges, manual duplex
// in two passes, the hand-over of the spooler's job id and the file password.
//
// The road of one file: the job reader builds the information, the job handler
// wires its callbacks and extracts the file, the printer target prepares a
// TPrinter, then
//     std::unique_ptr<TFileBase> fp = info.GetFile(&printer);
//     fp->Print();
// and the file printer is freed when fp goes out of scope, also after a failure.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/BrillFileStream.h"
#include "printing/BrillPrinters.h"
#include "printing/CustomPaperSize.h"

namespace orvn {

// Between the two passes of a manual-duplex file: returns when the user has
// turned the paper (the job handler shows a modal prompt on the main thread).
using TDuplexFinishedEvent = std::function<void(const std::string& message)>;
// The clear password of an encrypted file from the encrypted text the page sent.
using TDecryptPasswordEvent = std::function<std::string(const std::string& encrypted)>;
// The spooler's job id of a pass; 0 when it is unknown.
using TGetPrintJobIDEvent = std::function<void(uint32_t jobId)>;

// The most copies a page may ask for one file (the spooler's own limit).
constexpr int32_t kMaxCopies = 9999;
// The most pages one file may have; a file with more fails before it prints.
constexpr int32_t kMaxDocumentPages = 10000;

enum TPageSides : int32_t { psFirstPass = 0, psSecondPass = 1 };

class TFileBase;

class TJobFileInfo {
public:
    TJobFileInfo() = default;
    virtual ~TJobFileInfo() = default;
    TJobFileInfo(const TJobFileInfo&) = delete;
    TJobFileInfo& operator=(const TJobFileInfo&) = delete;

    TDuplexFinishedEvent OnDuplexFinished;
    TDecryptPasswordEvent OnDecryptPassword;
    // Cached after the first decryption.
    std::string ClearPassword;
    TGetPrintJobIDEvent OnGetPrintJobID;
    // The folder that holds the file, with a trailing separator.
    std::string Folder;
    std::string FileName;
    std::string DocName;
    int32_t FileContentType = -1;
    int32_t Copies = 0;
    // The encrypted form as the page sent it.
    std::string Password;
    // Set (in inches) by the installed-printer target for a custom paper the
    // printer supports; empty otherwise.
    std::optional<TCustomPaperSize> CustomPaper;

    virtual bool SupportsEncryption() const { return false; }
    // Empty unless the kind supports encryption and a password was sent; the
    // clear text is asked of OnDecryptPassword once and then kept.
    virtual std::string GetPassword();
    // A new file printer of this kind over FilePath(); the caller owns it.
    virtual std::unique_ptr<TFileBase> GetFile(TPrinter* printer) = 0;

    // Folder and FileName joined with one separator.
    std::string FilePath() const;
    // The file's bytes for reading; the file at FilePath() unless the kind
    // reads them from elsewhere.
    virtual std::unique_ptr<TStream> OpenData();
};

// The kinds whose files print page by page: page range, manual duplex, reverse.
class TJobFileInfoDuplexable : public TJobFileInfo {
public:
    std::string Range;
    bool ManualDuplex = false;
    std::string DuplexMessage;
    bool Reverse = false;
};

class TFileBase {
public:
    // printer and info are not owned; info may be absent.
    TFileBase(std::string fileName, TPrinter* printer, TJobFileInfo* info);
    virtual ~TFileBase() = default;
    TFileBase(const TFileBase&) = delete;
    TFileBase& operator=(const TFileBase&) = delete;

    // Prints the file and reports each pass's job id through OnGetPrintJobID.
    // Page-by-page kinds check and expand the range (an empty range becomes
    // "1-<pages>" and is stored back into the information) and print two
    // passes with the duplex callback between them when manual duplex is on.
    virtual void Print();

    // True when every part of range is a page n or a span a-b with
    // 1 <= a <= b <= pages (spaces are ignored).
    static bool IsValidRange(const std::string& range, int32_t pages);
    bool IsValidRange(const std::string& range);
    // The page numbers of range in print order: as written, reversed when
    // reverse is set, and with manual duplex the pass of side (the first pass
    // takes the even positions last first, the second the odd ones in order).
    static TStrings CalculateRange(const std::string& range, bool manualDuplex, bool reverse, TPageSides side);
    // The id of a not yet completed job whose name contains fileName's last
    // component (Linux: of this user's jobs; Windows: the last such job WMI
    // lists); 0 when there is none.
    static uint32_t GetJobIdFromFile(const std::string& fileName);
    // The WQL condition on Win32_PrintJob of the jobs whose document name
    // holds fileName's last component literally.
    static std::string JobDocumentCondition(const std::string& fileName);
    bool GetPaperIsCustom() const;

    TDuplexFinishedEvent OnDuplexFinished;
    TGetPrintJobIDEvent OnGetPrintJobID;
    TJobFileInfo* FileInfo;
    // The full path of the file to print.
    std::string FileName;
    TPrinter* Printer;
    const TCustomPaperSize* CustomPaper;

protected:
    // The whole document; answers the spooler's job id, 0 when unknown. The
    // default prints the pages 1 to DoGetDocumentPages().
    virtual uint32_t DoPrint();
    // The listed pages (decimal texts) in list order.
    virtual uint32_t DoPrint(const TStrings& pages) = 0;
    virtual int32_t DoGetDocumentPages() = 0;
    // The number of a page-list entry; raises "'<entry>' is not a valid
    // integer value" for anything but a decimal integer.
    static int32_t PageNumberOf(const std::string& entry);
    // Called between two pages (and between steps of a long layout): on the
    // main thread it serves what waits there (YieldToMainThread), so a long
    // document holds nobody else.
    static void YieldBetweenPages();
    // Raises the page cap's error when pages exceeds kMaxDocumentPages.
    void CheckPageCount(int64_t pages) const;

private:
    // A group prints its members' pages inside its own document.
    friend class TFileGroup;

    // Prints one pass and reports its job id; an empty pass prints nothing.
    void PrintPass(const TStrings& pages);
    void ReportJobId(uint32_t id);
};

} // namespace orvn
