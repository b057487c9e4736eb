// The reader of one print job's binary payload:
//
//   [0, 4)        N, the length of the job area (int32 little endian)
//   [4, 4+H)      an optional header: "PCC=<digits>|" (copies) or
//                 "PCTAGS=<json>|" ({"copies", "doc_name"})
//   [4+H, 4+N)    the data: raw printer data, or a print file group (a ZIP
//                 archive with "metadata.json") when it starts with PK\3\4
//   [4+N, end)    the printer target as a JSON object
//
// The payload is read through windows, never copied whole. Each job gets its
// own extraction folder "pfg<32 hex>" (0700) in the system temporary folder;
// files from the job are written only inside it (0600, created exclusively)
// and file names from the job never resolve outside it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/BrillFileStream.h"
#include "core/BrillTypes.h"
#include "printing/jobs/ClientJobParser.h"
#include "printing/jobs/JobFileInfoFactory.h"

namespace orvn {

enum TFileType : int32_t { ftRaw = 0, ftZIP = 1 };

// The printer target of a job (default, installed, parallel, serial, network,
// dialog, Bluetooth), made by the printer-targets module.
class TClientPrintPrinterParser;

// Makes the target of "type" 0..6 from the printer JSON; raises the target's
// own check messages. Registered once at start-up by the printer-targets module.
using TPrinterTargetFactory =
    std::function<std::shared_ptr<TClientPrintPrinterParser>(int32_t type, const TJSONObject& json)>;
void SetPrinterTargetFactory(TPrinterTargetFactory factory);

// Bounds on what one job may write and fetch.
struct TJobExtractLimits {
    int64_t MaxEntries = 10000;               // entries of a print file group
    int64_t MaxTotalBytes = 4LL << 30;        // everything extracted and downloaded for one job
    int64_t MaxMetadataBytes = 16LL << 20;    // "metadata.json"
    int64_t MaxURLEntryBytes = 64LL << 10;    // the JSON of a URL entry
    int32_t DownloadTimeoutMs = 20000;        // connect, and the longest stall of a download
    int64_t MaxJSONBytes = 4LL << 20;         // the printer JSON, a group's limits
    int64_t MaxExpansionRatio = 100;          // an entry's size over its compressed size...
    int64_t FreeExpansionBytes = 16LL << 20;  // ...once it is larger than this
    int64_t MinFreeBytes = 64LL << 20;        // left free in the temporary folder
    int32_t DownloadTotalTimeoutMs = 600000;  // the whole download of one file
    int64_t MaxDownloadBytes = 512LL << 20;   // one downloaded file
};

// How far packed bytes of an archive may unpack: FreeExpansionBytes, or
// MaxExpansionRatio times packed when that is more. Every archive a page sends
// is unpacked under it, per entry and for all entries together.
int64_t ExpansionBound(int64_t packed, const TJobExtractLimits& limits);

// A file name from a request that stays inside the folder it is written to:
// relative, "/" between parts that are neither empty, "." nor "..", no
// backslash, no drive letter.
bool IsSafeJobFileName(const std::string& name);

class TClientPrintJobParser : public TClientJobParser {
public:
    // Reads and checks the whole job over stream, which must outlive the
    // reader (it is not owned). Raises with the message the page is sent.
    explicit TClientPrintJobParser(TStream& stream, const TJobExtractLimits& limits = {});
    // The same over a window the reader keeps and frees.
    explicit TClientPrintJobParser(std::unique_ptr<TStream> window, const TJobExtractLimits& limits = {});
    // Leaves the extraction folder in place: the job handler removes it when
    // nothing prints from it any more.
    ~TClientPrintJobParser() override;

    // Writes one file of the job into Folder and answers Folder + "/". Raw
    // data ignores both arguments and writes nothing: its file information
    // reads the data from the payload (TJobFileRAW::Data). A file
    // group entry is looked up by its exact name; content type 4 means the
    // entry holds {"url": ...} and the file is downloaded from there (http and
    // https only; a failed download or a status other than 2xx fails).
    std::string ExtractFile(const std::string& fileName, int32_t contentType);

    // What the job may still write, of MaxTotalBytes: a file group's members
    // are unpacked under it and then charged with ChargeUnpacked.
    int64_t RemainingBytes() const { return limits_.MaxTotalBytes - extracted_; }
    void ChargeUnpacked(int64_t bytes);

    // Makes PrinterInfo from the printer JSON by its "type".
    void SetPrinterInformation(const TJSONObject& json);

    TJobFileInfoList Files;
    TFileType FileType = ftRaw;
    std::shared_ptr<TClientPrintPrinterParser> PrinterInfo;
    // The target's "type", 0 to 6.
    int32_t PrinterType = -1;
    // The job's extraction folder, without a trailing separator.
    std::string Folder;
    std::string RawFileName;
    std::string DocName;
    int32_t Copies = 1;
    int32_t DataLength = 0;

private:
    struct TZip;

    void Parse(TStream& stream);
    void ReadHeader(TStream& stream, int64_t jobEnd, int64_t& headerLength);
    void CreateFolder();
    void OpenFileGroup();
    // Extracts the entry into Folder (at most cap bytes); its text when keep is set.
    void ExtractEntry(const std::string& name, int64_t cap, std::string* keep);
    void Download(const std::string& fileName, const std::string& entryText);
    void Charge(int64_t bytes);
    // What may still be written into Folder, keeping MinFreeBytes free.
    int64_t FreeRoom() const;
    // How far packed bytes of the archive may unpack.
    int64_t Expansion(int64_t packed) const;

    TJobExtractLimits limits_;
    std::unique_ptr<TStream> ownedWindow_;
    std::unique_ptr<TBrillFileStream> DataStream;
    std::unique_ptr<TZip> zip_;
    int64_t extracted_ = 0;
    int64_t unpacked_ = 0; // of extracted_, what came out of the archive
};

} // namespace orvn
