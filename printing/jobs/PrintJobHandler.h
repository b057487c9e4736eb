// The handlers of print jobs: they read a job from its binary frame, print
// each file to the job's printer target, push every status of the spooled
// jobs to the page and say "done" when nothing of the request prints any more.
//
// Threads: Process and the file callbacks run on the main thread; the job
// watcher delivers statuses on its own thread. The job table is shared by
// both under JobDataLock, which is never held across a send, a subscription
// or a removal of one. The handler may be destroyed on the main thread, on
// the connection's thread (the connection ended) or on the watcher's thread
// (its last reference was the delivery's); each way it leaves the watcher and
// removes its folders.
#pragma once

#include <cstdint>
#include <map>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/Nullable.h"
#include "server/Subscriber.h"

namespace orvn {

class TClientPrintJobParser;
class TJobFileInfo;

// One watched spooler job: the index of the group's job it belongs to (as the
// page counts its jobs, from 0; -1 outside groups) and the folder its file
// came from (without a trailing separator).
struct TPrintJobIDData {
    int32_t ClientJobIndex = -1;
    std::string Folder;
};

// What both print-job handlers share: the print loop over one job's files,
// the job-id, duplex and status callbacks, the job table and the folders.
class TPrintJobSubscriber : public TSubscriber {
public:
    ~TPrintJobSubscriber() override;

    // The spooler's job id of the pass just printed (main thread): watched
    // from now on; 0 is reported to the page as not watchable.
    void OnGetPrintJobID(uint32_t jobId);
    // Between the passes of a manual-duplex file (main thread): a modal box
    // that returns when the user has pressed OK.
    void OnDuplexFinished(const std::string& message);
    // A status of a watched job (the watcher's thread). Never throws.
    void OnPrintJobUpdate(uint32_t jobId, const TPrintJobStatus& status, bool final) noexcept;

protected:
    // grouped: messages carry "client_job_index"; doneText: the text of the
    // request's "done" message.
    TPrintJobSubscriber(std::shared_ptr<SubscriberManager> manager, TJobType jobType, std::string id,
                        std::unique_ptr<TStream> window, bool grouped, std::string doneText);

    // Reads the payload with read (missingText when there is none); on
    // success tells the page that printing starts, on failure ends the
    // request with the reader's text. True when printing may start.
    bool StartParsing(const char* missingText, const std::function<void()>& read);
    // Prints every file of job (index: the group's job, -1 outside groups).
    // False when a file failed: its cancellation was sent and the request ended.
    bool PrintFiles(TClientPrintJobParser& job, int32_t index);
    // The folder of a job that is about to print from it.
    void AddFolder(const std::string& folder);
    // Ends the request with the cancellation of fileName.
    void CancelJob(const std::string& fileName, int32_t index, const std::string& message);
    // Nothing more prints: the folders no watched job needs go, and "done" is
    // sent when no watched job is left (else the last final status sends it).
    void EndPrinting();

    // Not owned: the file being printed (it belongs to its job's reader).
    TJobFileInfo* CurrentFile = nullptr;
    // Signed: the index of the group's job being printed.
    int32_t CurrentJobIndex = -1;

private:
    struct TFolderState {
        // Files are still printed from it.
        bool Printing = true;
        // Watched jobs whose file came from it.
        int32_t Watched = 0;
    };

    // Under JobDataLock: "done" is due now (and is marked as sent).
    bool TakeDoneLocked();
    // Under JobDataLock: folder is no longer needed; taken out of the table.
    bool TakeFolderLocked(const std::string& folder);
    void SendDone();
    void SendWithoutThrowing(const TJSONObject& json, bool finish) noexcept;
    static void RemoveFolder(const std::string& folder) noexcept;

    const bool grouped_;
    const std::string doneText_;
    // The folder (without a trailing separator) of the job being printed.
    std::string currentFolder_;

    mutable std::mutex JobDataLock;
    std::map<uint32_t, TPrintJobIDData> JobData;
    std::map<std::string, TFolderState> folders_;
    // Deliveries between their look-up and their last step.
    int32_t inFlight_ = 0;
    bool printingEnded_ = false;
    bool doneSent_ = false;
};

// One print job ("cpj" frame).
class TPrintJobHandler : public TPrintJobSubscriber {
public:
    TPrintJobHandler(std::shared_ptr<SubscriberManager> manager, TJobType jobType, const std::string& id,
                     std::unique_ptr<TStream> window);
    ~TPrintJobHandler() override;

    // Reads the job, says "Parsing OK. Starting printing" and prints it.
    void Process() override;
    void PrintFiles();

    // Owned; absent until Process has read the job.
    std::unique_ptr<TClientPrintJobParser> Parser;
};

// Registers both print-job handler classes (and the printer targets they use)
// with the dispatcher; the program calls it at start-up.
void RegisterPrintJobHandlers();

} // namespace orvn
