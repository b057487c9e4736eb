// Windows: the job watcher over the spooler's change notifications
// (SpoolerJobsWatcher.h holds the logic); this file holds the spooler calls.
#include "printing/PrintJobsWatcher.h"

#include <winspool.h>

#include <map>
#include <mutex>
#include <stdexcept>

#include "core/WinText.h"
#include "printing/SpoolerJobsWatcher.h"
#include "printing/WinPrinter.h"

namespace orvn {

// Wraps the spooler API in a job source for TSpoolerJobsWatcher and forwards the public watcher's
// calls to that object. A watched printer has a slot: Open stores its handle, Watch adds a change
// handle, WaitAny and IsSignalled wait on it, Next turns a notification into plain items, and
// Close releases both handles. QueryJob works apart from the slots, asking printer by printer
// through handles it keeps open. One mutex guards the maps of both paths but is released before
// the waits, so Stop can end a WaitAny from another thread.
const bool kPrintJobsWatcherTakesPrintersAtStart = true;

namespace {

// The job fields every notification asks for, in this order.
WORD kJobFields[] = {
    JOB_NOTIFY_FIELD_DOCUMENT,     JOB_NOTIFY_FIELD_PRIORITY,     JOB_NOTIFY_FIELD_STATUS,
    JOB_NOTIFY_FIELD_STATUS_STRING, JOB_NOTIFY_FIELD_SUBMITTED,   JOB_NOTIFY_FIELD_START_TIME,
    JOB_NOTIFY_FIELD_UNTIL_TIME,   JOB_NOTIFY_FIELD_TOTAL_PAGES,  JOB_NOTIFY_FIELD_PAGES_PRINTED,
    JOB_NOTIFY_FIELD_PRINTER_NAME, JOB_NOTIFY_FIELD_USER_NAME,    JOB_NOTIFY_FIELD_DEVMODE,
    JOB_NOTIFY_FIELD_TOTAL_BYTES,  JOB_NOTIFY_FIELD_BYTES_PRINTED,
};

// Version 2 with the refresh flag, one type: job notifications.
struct TJobNotifyOptions {
    // Options.pTypes points at this member, so a copied object would still refer to the original's
    // Type. Build one where it is needed and keep it alive for the spooler call, as Watch and Next
    // do.
    PRINTER_NOTIFY_OPTIONS_TYPE Type{};
    PRINTER_NOTIFY_OPTIONS Options{};
    TJobNotifyOptions()
    {
        Type.Type = JOB_NOTIFY_TYPE;
        // The element count, not the byte size: 14 WORDs take 28 bytes, and 28 / 2 gives 14.
        Type.Count = static_cast<DWORD>(sizeof(kJobFields) / sizeof(kJobFields[0]));
        Type.pFields = kJobFields;
        Options.Version = 2;
        Options.Flags = PRINTER_NOTIFY_OPTIONS_REFRESH;
        Options.Count = 1;
        Options.pTypes = &Type;
    }
};

// Opens a printer with no more than the right to use it. On success error is 0 and the caller owns
// the handle; on failure the result is null and error holds the code, read before another API call
// can overwrite it.
HANDLE OpenForUse(const std::string& name, DWORD& error)
{
    std::wstring wide = Utf8ToWide(name);
    PRINTER_DEFAULTSW defaults{nullptr, nullptr, PRINTER_ACCESS_USE};
    HANDLE printer = nullptr;
    if (!::OpenPrinterW(wide.data(), &printer, &defaults)) {
        error = ::GetLastError();
        return nullptr;
    }
    error = 0;
    return printer;
}

// Copies the fields as they are, with no time zone conversion.
TDateTime FromSystemTime(const SYSTEMTIME& t)
{
    return TDateTime{t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds};
}

// The spooler leaves text fields null when they have no value; these become empty strings.
std::string TextOf(const wchar_t* text)
{
    return text ? WideToUtf8(text) : std::string();
}

class TWinSpoolerSource : public TSpoolerJobSource {
public:
    // A manual-reset event, unset at first. Nothing here resets it, so after Stop every later wait
    // on it ends at once.
    TWinSpoolerSource() : stop_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    // No thread may still be inside WaitAny or a query by now, since the handles they use are
    // closed here.
    ~TWinSpoolerSource() override
    {
        std::lock_guard<std::mutex> guard(lock_);
        for (auto& entry : slots_)
            CloseSlot(entry.second);
        for (auto& entry : queryPrinters_)
            ::ClosePrinter(entry.second);
        if (stop_)
            ::CloseHandle(stop_);
    }

    std::vector<std::string> PrinterNames() override
    {
        TWinPrinter printer;
        return printer.Printers();
    }

    bool IsRemoteSessionPrinter(const std::string& name) override { return orvn::IsRemoteSessionPrinter(name); }

    // Answers 0 for success, else a Windows error code. The slot's handle is overwritten, so a
    // slot in use has to go through Close before it is opened again.
    uint32_t Open(size_t slot, const std::string& name) override
    {
        DWORD error = 0;
        HANDLE printer = OpenForUse(name, error);
        // A failure that left no error code must not be answered as 0, which means success.
        if (!printer)
            return error == 0 ? ERROR_INVALID_PRINTER_NAME : error;
        std::lock_guard<std::mutex> guard(lock_);
        slots_[slot].Printer = printer;
        return 0;
    }

    // Needs a slot that Open has filled. The lock is held only to read and store handles, not
    // during the spooler call, so a slow spooler does not block the other methods here.
    uint32_t Watch(size_t slot) override
    {
        HANDLE printer = nullptr;
        {
            std::lock_guard<std::mutex> guard(lock_);
            printer = slots_[slot].Printer;
        }
        TJobNotifyOptions options;
        HANDLE change = ::FindFirstPrinterChangeNotification(printer, PRINTER_CHANGE_JOB, 0, &options.Options);
        if (change == INVALID_HANDLE_VALUE || !change) {
            const DWORD error = ::GetLastError();
            // Wine answers without an error code: the call is not offered.
            return error == 0 ? ERROR_CALL_NOT_IMPLEMENTED : error;
        }
        std::lock_guard<std::mutex> guard(lock_);
        slots_[slot].Change = change;
        return 0;
    }

    void Close(size_t slot) override
    {
        std::lock_guard<std::mutex> guard(lock_);
        auto it = slots_.find(slot);
        if (it == slots_.end())
            return;
        CloseSlot(it->second);
        slots_.erase(it);
    }

    // Answers a position in slots, not a slot number: with slots {4, 7}, a signal from slot 7
    // gives 1. The result is -1 when the stop event ended the wait or the wait failed.
    int WaitAny(const std::vector<size_t>& slots) override
    {
        std::vector<HANDLE> handles;
        {
            std::lock_guard<std::mutex> guard(lock_);
            for (size_t slot : slots)
                handles.push_back(slots_[slot].Change);
        }
        // The stop event goes last so that the wait's result maps straight to a position in slots;
        // with two slots it is index 2, which falls through to -1.
        handles.push_back(stop_);
        const DWORD result =
            ::WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE, INFINITE);
        if (result >= WAIT_OBJECT_0 && result < WAIT_OBJECT_0 + slots.size())
            return static_cast<int>(result - WAIT_OBJECT_0);
        if (result == WAIT_FAILED)
            ::WaitForSingleObject(stop_, 100); // no busy loop on a broken handle
        return -1;
    }

    // Waits at most ms milliseconds, and 0 only looks. A slot without a change handle counts as
    // not signalled.
    bool IsSignalled(size_t slot, uint32_t ms) override
    {
        HANDLE change = nullptr;
        {
            std::lock_guard<std::mutex> guard(lock_);
            change = slots_[slot].Change;
        }
        return change && ::WaitForSingleObject(change, ms) == WAIT_OBJECT_0;
    }

    bool Next(size_t slot, bool refresh, TNotification& notification) override
    {
        HANDLE change = nullptr;
        {
            std::lock_guard<std::mutex> guard(lock_);
            change = slots_[slot].Change;
        }
        TJobNotifyOptions options;
        DWORD flags = 0;
        PRINTER_NOTIFY_INFO* info = nullptr;
        // With refresh the spooler is asked for the current values of all the fields listed, which
        // is how to catch up after a notification marked as discarded. Without it only the pending
        // changes come.
        if (!::FindNextPrinterChangeNotification(change, &flags, refresh ? &options.Options : nullptr,
                                                 reinterpret_cast<void**>(&info)))
            return false;
        if (!info)
            return false;
        notification.Flags = flags;
        notification.Discarded = (info->Flags & PRINTER_NOTIFY_INFO_DISCARDED) != 0;
        for (DWORD i = 0; i < info->Count; ++i) {
            const PRINTER_NOTIFY_INFO_DATA& data = info->aData[i];
            if (data.Type != JOB_NOTIFY_TYPE)
                continue;
            TItem item;
            item.Field = data.Field;
            item.JobId = data.Id;
            if (data.Field == JOB_NOTIFY_FIELD_SUBMITTED) {
                // The time is copied out now because its buffer belongs to info, which is freed
                // below. A missing or short buffer leaves item.Time at its default.
                if (data.NotifyData.Data.pBuf && data.NotifyData.Data.cbBuf >= sizeof(SYSTEMTIME))
                    item.Time = FromSystemTime(*static_cast<const SYSTEMTIME*>(data.NotifyData.Data.pBuf));
            } else {
                // The first word of a union: the value itself for numeric fields, but the buffer's
                // byte count for text fields, whose text is not carried over.
                item.Number = data.NotifyData.adwData[0];
            }
            notification.Items.push_back(item);
        }
        ::FreePrinterNotifyInfo(info);
        return true;
    }

    void Stop() override
    {
        if (stop_)
            ::SetEvent(stop_);
    }

    TJobQuery QueryJob(uint32_t jobId, TPrintJobStatus& status) override
    {
        std::vector<std::string> names = PrinterNames();
        // The printer the job was last found on first.
        {
            std::lock_guard<std::mutex> guard(lock_);
            auto known = jobPrinters_.find(jobId);
            if (known != jobPrinters_.end()) {
                for (size_t i = 0; i < names.size(); ++i) {
                    if (names[i] == known->second) {
                        // Only the order of asking changes: with {A, B, C} and the job last seen
                        // on C, the order becomes C, B, A. A remembered printer that is no longer
                        // listed is ignored.
                        std::swap(names[0], names[i]);
                        break;
                    }
                }
            }
        }
        bool failed = false;
        for (const std::string& name : names) {
            HANDLE printer = QueryPrinter(name, failed);
            if (!printer)
                continue;
            DWORD needed = 0;
            ::GetJobW(printer, jobId, 2, nullptr, 0, &needed);
            DWORD error = ::GetLastError();
            // The first call has no buffer and serves to learn the size; a size above 0 means this
            // printer knows the job.
            if (needed > 0) {
                std::vector<uint8_t> buffer(needed);
                if (::GetJobW(printer, jobId, 2, buffer.data(), needed, &needed)) {
                    // The structure's strings lie in buffer too, so Fill has to copy them before
                    // buffer goes out of scope.
                    Fill(*reinterpret_cast<const JOB_INFO_2W*>(buffer.data()), status);
                    std::lock_guard<std::mutex> guard(lock_);
                    jobPrinters_[jobId] = name;
                    return TJobQuery::Found;
                }
                error = ::GetLastError();
            }
            // Not this printer's job (or no such job); anything else leaves
            // the answer open.
            if (error != 0 && error != ERROR_INVALID_PARAMETER && error != ERROR_INSUFFICIENT_BUFFER &&
                error != ERROR_NOT_FOUND)
                failed = true;
        }
        // NotFound is answered only when no printer left the question open. One unclear answer
        // among several printers gives Failed, so a job is not taken for gone because of a spooler
        // error.
        if (failed)
            return TJobQuery::Failed;
        std::lock_guard<std::mutex> guard(lock_);
        jobPrinters_.erase(jobId);
        return TJobQuery::NotFound;
    }

    std::string ErrorText(uint32_t code) override { return Win32ErrorText(code); }

private:
    struct TSlot {
        HANDLE Printer = nullptr;
        HANDLE Change = nullptr;
    };

    static void CloseSlot(TSlot& slot)
    {
        if (slot.Change && slot.Change != INVALID_HANDLE_VALUE)
            ::FindClosePrinterChangeNotification(slot.Change);
        if (slot.Printer)
            ::ClosePrinter(slot.Printer);
        // Clearing the handles makes a second CloseSlot on the same slot harmless.
        slot = TSlot{};
    }

    // The printers jobs are asked about stay open for the watcher's life.
    HANDLE QueryPrinter(const std::string& name, bool& failed)
    {
        std::lock_guard<std::mutex> guard(lock_);
        auto it = queryPrinters_.find(name);
        if (it != queryPrinters_.end())
            return it->second;
        DWORD error = 0;
        HANDLE printer = OpenForUse(name, error);
        if (!printer) {
            // Only an unreachable spooler makes the whole query Failed. A printer that cannot be
            // opened for another reason, such as denied access, is passed over.
            failed = failed || error == RPC_S_SERVER_UNAVAILABLE || error == RPC_S_CALL_FAILED;
            return nullptr;
        }
        queryPrinters_[name] = printer;
        return printer;
    }

    // DateProcessing, DateCompleted and PrintedBytes are not set, as JOB_INFO_2W has no such
    // values.
    static void Fill(const JOB_INFO_2W& job, TPrintJobStatus& status)
    {
        status.Id = TNullable<uint32_t>(job.JobId);
        status.DocumentName = TNullable<std::string>(TextOf(job.pDocument));
        status.Priority = TNullable<uint32_t>(job.Priority);
        // A mask of JOB_STATUS bits, not an IPP job state: 8 means spooling here but "aborted" in
        // GetJobStateDescription, so IsFinalJobState must not be applied to it.
        status.State = TNullable<uint32_t>(job.Status);
        // The spooler's own text where it gives one, else the bits' names.
        const std::string text = TextOf(job.pStatus);
        status.StateDescription = TNullable<std::string>(text.empty() ? JoinFlagNames(JobStatusToStrings(job.Status)) : text);
        status.DateCreation = TNullable<TDateTime>(FromSystemTime(job.Submitted));
        status.TotalPages = TNullable<uint32_t>(job.TotalPages);
        status.CompletedPages = TNullable<uint32_t>(job.PagesPrinted);
        status.PrinterName = TNullable<std::string>(TextOf(job.pPrinterName));
        status.UserName = TNullable<std::string>(TextOf(job.pUserName));
        status.TotalBytes = TNullable<uint32_t>(job.Size);
    }

    // Guards the three maps below. It is not recursive, so QueryJob must not hold it when it calls
    // QueryPrinter, which locks it itself.
    std::mutex lock_;
    HANDLE stop_;
    std::map<size_t, TSlot> slots_;
    std::map<std::string, HANDLE> queryPrinters_;
    std::map<uint32_t, std::string> jobPrinters_;
};

} // namespace

std::unique_ptr<TSpoolerJobSource> CreateSpoolerJobSource()
{
    return std::make_unique<TWinSpoolerSource>();
}

bool IsRemoteSessionPrinter(const std::string& printerName)
{
    DWORD error = 0;
    HANDLE printer = OpenForUse(printerName, error);
    if (!printer) {
        // Only these two errors throw; a printer that is unknown or closed to the user counts as
        // not redirected.
        if (error == RPC_S_SERVER_UNAVAILABLE || error == RPC_S_CALL_FAILED)
            throw std::runtime_error("Print Spooler is unavailable or failed (OS Error: " + std::to_string(error) +
                                     "). Cannot open printer: `" + printerName + "`.");
        return false;
    }
    bool redirected = false;
    DWORD needed = 0;
    ::GetPrinterW(printer, 2, nullptr, 0, &needed);
    if (needed > 0) {
        std::vector<uint8_t> buffer(needed);
        if (::GetPrinterW(printer, 2, buffer.data(), needed, &needed)) {
            const auto* info = reinterpret_cast<const PRINTER_INFO_2W*>(buffer.data());
            // The port name decides: "TS001" is redirected (TS and a digit), "LPT1:" is not. If
            // the spooler gives no printer information, the answer stays false.
            redirected = IsRemoteSessionPort(TextOf(info->pPortName));
        }
    }
    ::ClosePrinter(printer);
    return redirected;
}

// ---------------------------------------------------------------- the watcher

struct TPrintJobsWatcher::TImpl {
    std::unique_ptr<TSpoolerJobsWatcher> Spooler;
};

TPrintJobsWatcher::TPrintJobsWatcher(TEventLog* logger)
    : generation_(NextPrintJobsWatcherGeneration()),
      impl_(new TImpl{std::make_unique<TSpoolerJobsWatcher>(logger, CreateSpoolerJobSource())})
{
}

// Defaulted here rather than in the header because unique_ptr needs the complete TImpl to delete
// it.
TPrintJobsWatcher::~TPrintJobsWatcher() = default;

void TPrintJobsWatcher::Start() { impl_->Spooler->Start(); }

void TPrintJobsWatcher::Shutdown() { impl_->Spooler->Shutdown(); }

void TPrintJobsWatcher::Subscribe(uint32_t jobId, TPrintJobUpdateEvent handler)
{
    // The false says that there is no owner; an empty weak_ptr alone would look the same as an
    // owner already gone.
    impl_->Spooler->Subscribe(jobId, std::move(handler), {}, false);
}

void TPrintJobsWatcher::Subscribe(uint32_t jobId, TPrintJobUpdateEvent handler, std::weak_ptr<void> owner)
{
    impl_->Spooler->Subscribe(jobId, std::move(handler), std::move(owner), true);
}

void TPrintJobsWatcher::Unsubscribe(int32_t jobId) { impl_->Spooler->Unsubscribe(jobId); }

bool TPrintJobsWatcher::IsSubscribed(uint32_t jobId) const { return impl_->Spooler->IsSubscribed(jobId); }

// The limit is ignored, so setting it has no effect on Windows.
void TPrintJobsWatcher::SetMissingJobLimit(int) {}

void TPrintJobsWatcher::SetPollInterval(std::chrono::milliseconds interval) { impl_->Spooler->SetPollInterval(interval); }

} // namespace orvn
