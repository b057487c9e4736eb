// Word-processor files ("file_type" 3): on Windows printed by Word through
// its automation interface; other platforms have no such application.
#pragma once

#include <memory>

#include "printing/jobs/FileBase.h"

namespace orvn {

class TJobFileDOCInfo : public TJobFileInfoDuplexable {
public:
    bool SupportsEncryption() const override { return true; }
    std::unique_ptr<TFileBase> GetFile(TPrinter* printer) override;
};

// The office application's objects of one file printer (Windows).
class TOfficeSession;

class TFileWDOC : public TFileBase {
public:
    // Windows: starts a hidden Word with macros disabled and opens the file
    // read-only (with the file's password when it has one); raises when
    // Word is missing or cannot open the file.
    TFileWDOC(std::string fileName, TPrinter* printer, TJobFileInfo* info);
    // Waits up to 10 s for Word's background printing, then closes the
    // document without saving and quits Word.
    ~TFileWDOC() override;
    // Linux: fails before any page range is looked at.
    void Print() override;

    // The longest Word's background printing is awaited, in 100 ms steps.
    static inline int32_t BackgroundWaitSteps = 100;

protected:
    // Print on Word's active printer set to the selected printer (restored
    // afterwards), then the spooler's job looked up by the file's name.
    uint32_t DoPrint() override;
    uint32_t DoPrint(const TStrings& pages) override;
    // -1 without a document.
    int32_t DoGetDocumentPages() override;

private:
    uint32_t PrintOut(const TStrings* pages, int32_t lookups);
    void WaitForBackgroundPrinting();

    TJobFileDOCInfo* DocInfo = nullptr;
    std::unique_ptr<TOfficeSession> Word;
};

} // namespace orvn
