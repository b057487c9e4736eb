// A file printer of a given page count that logs each pass it prints and the
// job ids it reports, for the tests of the file printer base.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "printing/jobs/FileBase.h"

namespace orvn::test {

inline std::string Join(const TStrings& list)
{
    std::string out;
    for (const std::string& s : list)
        out += (out.empty() ? "" : ",") + s;
    return out;
}

// A file printer of a given page count that logs each pass it prints.
class TRecordingFile : public TFileBase {
public:
    TRecordingFile(std::string path, TJobFileInfo* info, int32_t pages, std::vector<std::string>& log,
                   uint32_t firstId)
        : TFileBase(std::move(path), nullptr, info), pages_(pages), log_(log), nextId_(firstId)
    {
    }

protected:
    using TFileBase::DoPrint;
    uint32_t DoPrint(const TStrings& pages) override
    {
        log_.push_back("print " + Join(pages));
        return nextId_ == 0 ? 0 : nextId_++;
    }
    int32_t DoGetDocumentPages() override { return pages_; }

private:
    int32_t pages_;
    std::vector<std::string>& log_;
    uint32_t nextId_;
};

template <class Base>
class TRecordingInfo : public Base {
public:
    TRecordingInfo(int32_t pages, uint32_t firstId = 7) : pages_(pages), firstId_(firstId)
    {
        this->FileName = "file.pdf";
        this->Folder = "/nowhere/";
        this->OnDuplexFinished = [this](const std::string& m) { Log.push_back("prompt " + m); };
        this->OnGetPrintJobID = [this](uint32_t id) { Log.push_back("id " + std::to_string(id)); };
    }
    std::unique_ptr<TFileBase> GetFile(TPrinter*) override
    {
        return std::make_unique<TRecordingFile>(this->FilePath(), this, pages_, Log, firstId_);
    }
    std::vector<std::string> Log;

private:
    int32_t pages_;
    uint32_t firstId_;
};

using TPaged = TRecordingInfo<TJobFileInfoDuplexable>;
using TWhole = TRecordingInfo<TJobFileInfo>;

using Log = std::vector<std::string>;

} // namespace orvn::test
