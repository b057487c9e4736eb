#include "printing/jobs/PrintJobHandler.h"

#include <vector>

#include "printing/OSPrinters.h"
#include "printing/PrintJobsWatcher.h"
#include "printing/jobs/ClientPrintJobParser.h"
#include "printing/jobs/ClientPrintPrinterParser.h"
#include "printing/jobs/FileGroup.h"
#include "printing/jobs/JobFolder.h"
#include "printing/jobs/PrintJobGroupHandler.h"

namespace orvn {

namespace {

const char* const kParsingOK = "Parsing OK. Starting printing";
const char* const kNotWatched = "Print job of this file could not be watched";
const char* const kDuplexPrompt = "First half of the print job has been printed.\r\n"
                                  "Please flip over the printed papers for the second side printing and then "
                                  "click [OK];";

std::string FailureText(const std::exception* e) { return e ? std::string(e->what()) : "Unknown failure"; }

} // namespace

// ---------------------------------------------------------------- shared part

TPrintJobSubscriber::TPrintJobSubscriber(std::shared_ptr<SubscriberManager> manager, TJobType jobType,
                                         std::string id, std::unique_ptr<TStream> window, bool grouped,
                                         std::string doneText)
    : TSubscriber(std::move(manager), jobType, std::move(id), std::move(window)), grouped_(grouped),
      doneText_(std::move(doneText))
{
}

TPrintJobSubscriber::~TPrintJobSubscriber()
{
    std::vector<uint32_t> ids;
    std::vector<std::string> folders;
    {
        std::lock_guard<std::mutex> guard(JobDataLock);
        for (const auto& entry : JobData)
            ids.push_back(entry.first);
        JobData.clear();
        for (const auto& entry : folders_)
            folders.push_back(entry.first);
        folders_.clear();
    }
    // No delivery reaches this object any more: the watcher holds it alive
    // while it delivers, and this destructor runs only once nobody does. A
    // watcher the main form has replaced dropped its subscriptions already;
    // generations, unlike addresses, are never reused.
    const auto watcher = Parts.Get<TPrintJobsWatcher>();
    const auto current = Manager ? Manager->Parts.Get<TPrintJobsWatcher>() : watcher;
    if (watcher && current && current->Generation() == watcher->Generation()) {
        for (uint32_t id : ids) {
            try {
                watcher->Unsubscribe(static_cast<int32_t>(id));
            } catch (...) {
            }
        }
    }
    for (const std::string& folder : folders)
        RemoveFolder(folder);
}

void TPrintJobSubscriber::AddFolder(const std::string& folder)
{
    std::lock_guard<std::mutex> guard(JobDataLock);
    folders_[folder].Printing = true;
}

bool TPrintJobSubscriber::PrintFiles(TClientPrintJobParser& job, int32_t index)
{
    CurrentJobIndex = index;
    currentFolder_ = job.Folder;
    AddFolder(job.Folder);

    bool printed = true;
    // The job's files read the printer list and each printer's description once.
    const std::shared_ptr<TPrinterShare> share = CreatePrinterShare();
    for (const auto& entry : job.Files) {
        if (IsFinished())
            break;
        CurrentFile = entry.get();
        try {
            // Every file gets a printer object of its own, freed when the file is done.
            std::unique_ptr<TPrinter> printer = CreatePlatformPrinter(share);
            CurrentFile->OnGetPrintJobID = [this](uint32_t jobId) { OnGetPrintJobID(jobId); };
            CurrentFile->OnDecryptPassword = [this](const std::string& encrypted) {
                return DecryptFilePassword(encrypted);
            };
            CurrentFile->OnDuplexFinished = [this](const std::string& message) { OnDuplexFinished(message); };
            CurrentFile->Folder = job.ExtractFile(CurrentFile->FileName, CurrentFile->FileContentType);
            if (!job.PrinterInfo)
                throw Exception("ClientPrintJob parsing error: Invalid printer type");
            job.PrinterInfo->Copies = CurrentFile->Copies;
            // The device targets send the file's bytes themselves.
            if (job.PrinterInfo->SpoolsJobs())
                printer->SetRawMode(job.FileType == ftRaw);
            auto* group = dynamic_cast<TJobFileGroupInfo*>(CurrentFile);
            if (group)
                group->UnpackBudget = job.RemainingBytes();
            try {
                job.PrinterInfo->Print(*CurrentFile, printer.get());
            } catch (...) {
                if (group)
                    job.ChargeUnpacked(group->Unpacked);
                throw;
            }
            // The members stay in the job's folder: the files after them get what is left.
            if (group)
                job.ChargeUnpacked(group->Unpacked);
        } catch (const std::exception& e) {
            CancelJob(CurrentFile->FileName, index, FailureText(&e));
            printed = false;
        } catch (...) {
            CancelJob(CurrentFile->FileName, index, FailureText(nullptr));
            printed = false;
        }
        if (!printed)
            break;
    }
    CurrentFile = nullptr;

    // Nothing prints from the folder any more: it goes now unless a watched
    // job still needs it (then its final status removes it).
    bool remove = false;
    {
        std::lock_guard<std::mutex> guard(JobDataLock);
        auto it = folders_.find(job.Folder);
        if (it != folders_.end())
            it->second.Printing = false;
        remove = TakeFolderLocked(job.Folder);
    }
    if (remove)
        RemoveFolder(job.Folder);
    return printed;
}

void TPrintJobSubscriber::CancelJob(const std::string& fileName, int32_t index, const std::string& message)
{
    {
        std::lock_guard<std::mutex> guard(JobDataLock);
        doneSent_ = true; // the cancellation ends the request instead
    }
    TJSONObject json = TJSONObject::object();
    json["file"] = fileName;
    json["id"] = -1;
    if (grouped_)
        json["client_job_index"] = index;
    json["description"] = "Job cancelled: " + message;
    Error(JSONToText(json), tgJob, true);
}

void TPrintJobSubscriber::EndPrinting()
{
    std::vector<std::string> remove;
    bool done = false;
    {
        std::lock_guard<std::mutex> guard(JobDataLock);
        printingEnded_ = true;
        for (auto it = folders_.begin(); it != folders_.end();) {
            if (it->second.Watched <= 0) {
                remove.push_back(it->first);
                it = folders_.erase(it);
            } else {
                it->second.Printing = false;
                ++it;
            }
        }
        done = TakeDoneLocked();
    }
    for (const std::string& folder : remove)
        RemoveFolder(folder);
    if (done)
        SendDone();
}

void TPrintJobSubscriber::OnGetPrintJobID(uint32_t jobId)
{
    if (IsFinished())
        return;
    const auto watcher = Parts.Get<TPrintJobsWatcher>();
    if (jobId == 0 || !watcher) {
        TJSONObject json = TJSONObject::object();
        json["file"] = CurrentFile ? CurrentFile->Folder : currentFolder_ + "/";
        json["id"] = -1;
        if (grouped_)
            json["client_job_index"] = CurrentJobIndex;
        json["description"] = kNotWatched;
        MessageClient(&json, false);
        return;
    }
    {
        std::lock_guard<std::mutex> guard(JobDataLock);
        if (JobData.count(jobId))
            return;
        JobData[jobId] = TPrintJobIDData{CurrentJobIndex, currentFolder_};
        ++folders_[currentFolder_].Watched;
    }
    try {
        // The watcher keeps this handler alive while it delivers and skips it
        // once it is gone.
        watcher->Subscribe(
            jobId,
            [this](uint32_t id, const TPrintJobStatus& status, bool final) { OnPrintJobUpdate(id, status, final); },
            std::weak_ptr<void>(weak_from_this()));
    } catch (...) {
        std::lock_guard<std::mutex> guard(JobDataLock);
        if (JobData.erase(jobId))
            --folders_[currentFolder_].Watched;
        throw;
    }
}

void TPrintJobSubscriber::OnDuplexFinished(const std::string& message)
{
    MessageDesktop(message.empty() ? std::string(kDuplexPrompt) : message, TMsgDlgType::mtInformation, mbOK);
}

void TPrintJobSubscriber::OnPrintJobUpdate(uint32_t jobId, const TPrintJobStatus& status, bool final) noexcept
{
    try {
        int32_t index = -1;
        std::string folder;
        {
            std::lock_guard<std::mutex> guard(JobDataLock);
            auto it = JobData.find(jobId);
            if (it == JobData.end())
                return;
            index = it->second.ClientJobIndex;
            folder = it->second.Folder;
            if (final)
                JobData.erase(it);
            ++inFlight_;
        }
        if (!IsFinished()) {
            try {
                TJSONObject json = TPrintJobStatusToJSON(status);
                if (grouped_)
                    json["client_job_index"] = index;
                MessageClient(&json, false);
            } catch (...) {
                // A failed send loses this status only.
            }
        }
        bool remove = false;
        bool done = false;
        {
            std::lock_guard<std::mutex> guard(JobDataLock);
            --inFlight_;
            if (final) {
                auto it = folders_.find(folder);
                if (it != folders_.end())
                    --it->second.Watched;
                remove = TakeFolderLocked(folder);
            }
            done = TakeDoneLocked();
        }
        if (remove)
            RemoveFolder(folder);
        if (done)
            SendDone();
    } catch (...) {
        // The watcher's thread must go on whatever happens here.
    }
}

bool TPrintJobSubscriber::TakeDoneLocked()
{
    if (!printingEnded_ || doneSent_ || inFlight_ != 0 || !JobData.empty())
        return false;
    doneSent_ = true;
    return true;
}

bool TPrintJobSubscriber::TakeFolderLocked(const std::string& folder)
{
    auto it = folders_.find(folder);
    if (it == folders_.end() || it->second.Printing || it->second.Watched > 0)
        return false;
    folders_.erase(it);
    return true;
}

void TPrintJobSubscriber::SendDone()
{
    TJSONObject json = TJSONObject::object();
    json["result"] = doneText_;
    SendWithoutThrowing(json, true);
}

void TPrintJobSubscriber::SendWithoutThrowing(const TJSONObject& json, bool finish) noexcept
{
    try {
        MessageClient(&json, false);
    } catch (...) {
    }
    if (finish) {
        try {
            Finish();
        } catch (...) {
        }
    }
}

void TPrintJobSubscriber::RemoveFolder(const std::string& folder) noexcept
{
    // Best effort: what cannot be removed stays.
    try {
        RemoveFolderTree(folder);
    } catch (...) {
    }
}

// ---------------------------------------------------------------- one print job

TPrintJobHandler::TPrintJobHandler(std::shared_ptr<SubscriberManager> manager, TJobType jobType,
                                   const std::string& id, std::unique_ptr<TStream> window)
    : TPrintJobSubscriber(std::move(manager), jobType, id, std::move(window), false, "ClientPrintJob done")
{
}

TPrintJobHandler::~TPrintJobHandler() = default;

bool TPrintJobSubscriber::StartParsing(const char* missingText, const std::function<void()>& read)
{
    try {
        if (!RequestStream)
            throw Exception(missingText);
        read();
    } catch (const std::exception& e) {
        Error(FailureText(&e), tgJob, true);
        return false;
    } catch (...) {
        Error(FailureText(nullptr), tgJob, true);
        return false;
    }
    TJSONObject json = TJSONObject::object();
    json["result"] = kParsingOK;
    MessageClient(&json, false);
    return true;
}

void TPrintJobHandler::Process()
{
    if (StartParsing("Invalid ClientPrintJob: The data indexes are not consistent",
                     [this] { Parser = std::make_unique<TClientPrintJobParser>(*RequestStream); }))
        PrintFiles();
}

void TPrintJobHandler::PrintFiles()
{
    TPrintJobSubscriber::PrintFiles(*Parser, -1);
    EndPrinting();
}

void RegisterPrintJobHandlers()
{
    RegisterPrinterTargets();
    RegisterBinaryHandlerClass<TPrintJobHandler>(THandlerClass::PrintJob);
    RegisterBinaryHandlerClass<TPrintJobGroupHandler>(THandlerClass::PrintJobGroup);
}

} // namespace orvn
