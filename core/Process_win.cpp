// Windows bodies of the process runner: CreateProcessW with the program's
// path as the application name (no search, no shell) and a command line
// quoted for CommandLineToArgvW; the output comes through an overlapped pipe
// read on a thread of its own, so a chatty program never blocks on a full
// pipe while this side waits for it.
#include "core/Process.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <thread>
#include <vector>

#include "core/WinText.h"

namespace orvn {

namespace {

class THandle {
public:
    THandle() = default;
    explicit THandle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
    ~THandle() { Reset(); }
    THandle(const THandle&) = delete;
    THandle& operator=(const THandle&) = delete;
    void Reset(HANDLE h = nullptr)
    {
        if (h_)
            ::CloseHandle(h_);
        h_ = h == INVALID_HANDLE_VALUE ? nullptr : h;
    }
    HANDLE Get() const { return h_; }
    explicit operator bool() const { return h_ != nullptr; }

private:
    HANDLE h_ = nullptr;
};

int ErrnoOf(DWORD err)
{
    switch (err) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
        return ENOENT;
    case ERROR_ACCESS_DENIED: return EACCES;
    case ERROR_BAD_EXE_FORMAT:
    case ERROR_EXE_MACHINE_TYPE_MISMATCH: return ENOEXEC;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return ENOMEM;
    case ERROR_TOO_MANY_OPEN_FILES: return EMFILE;
    default: return EINVAL;
    }
}

// The pipe that carries the program's stdout and stderr: the program gets
// the write end (inheritable), this side reads the other with overlapped
// reads that a stop event can interrupt.
class TOutputPipe {
public:
    bool Open()
    {
        static std::atomic<unsigned> counter{0};
        const std::wstring name = L"\\\\.\\pipe\\orvn-run-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                                  std::to_wstring(counter++) + L"-" + std::to_wstring(::GetTickCount64());
        read_.Reset(::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                       PIPE_TYPE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, 65536, 0, nullptr));
        if (!read_)
            return false;
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        write_.Reset(::CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inherit, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        event_.Reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        stop_.Reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        return write_ && event_ && stop_;
    }
    HANDLE WriteEnd() const { return write_.Get(); }
    void CloseWriteEnd() { write_.Reset(); }

    // Reads until the pipe ends or Stop; keeps up to limit bytes, drops the
    // rest (still reading, so the program can go on writing).
    void ReadAll(size_t limit)
    {
        char buf[4096];
        for (;;) {
            OVERLAPPED ov{};
            ov.hEvent = event_.Get();
            DWORD got = 0;
            if (!::ReadFile(read_.Get(), buf, sizeof buf, &got, &ov)) {
                if (::GetLastError() != ERROR_IO_PENDING)
                    break; // ERROR_BROKEN_PIPE: every writer is gone
                const HANDLE waits[2] = {event_.Get(), stop_.Get()};
                if (::WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
                    ::CancelIo(read_.Get());
                    ::GetOverlappedResult(read_.Get(), &ov, &got, TRUE);
                    Keep(buf, got, limit);
                    DrainAvailable(limit);
                    break;
                }
                if (!::GetOverlappedResult(read_.Get(), &ov, &got, FALSE))
                    break;
            }
            Keep(buf, got, limit);
        }
        done_ = true;
    }
    void Stop() { ::SetEvent(stop_.Get()); }
    bool Done() const { return done_; }
    std::string Take() { return std::move(output_); }

private:
    void Keep(const char* data, DWORD n, size_t limit)
    {
        if (output_.size() < limit)
            output_.append(data, std::min<size_t>(n, limit - output_.size()));
    }
    // What the program wrote before the stop and nobody read yet.
    void DrainAvailable(size_t limit)
    {
        char buf[4096];
        DWORD available = 0;
        while (::PeekNamedPipe(read_.Get(), nullptr, 0, nullptr, &available, nullptr) && available > 0) {
            OVERLAPPED ov{};
            ov.hEvent = event_.Get();
            DWORD got = 0;
            const DWORD want = std::min<DWORD>(available, sizeof buf);
            if (!::ReadFile(read_.Get(), buf, want, &got, &ov) &&
                (::GetLastError() != ERROR_IO_PENDING || !::GetOverlappedResult(read_.Get(), &ov, &got, TRUE)))
                return;
            Keep(buf, got, limit);
        }
    }

    THandle read_, write_, event_, stop_;
    std::string output_;
    std::atomic<bool> done_{false};
};

// Handles the program may inherit, and only those: a pipe end that another
// program started meanwhile inherited would keep the pipe open.
class TInheritList {
public:
    bool Set(STARTUPINFOEXW& si, HANDLE* handles, size_t count)
    {
        SIZE_T size = 0;
        ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        buf_.resize(size);
        auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buf_.data());
        if (!::InitializeProcThreadAttributeList(list, 1, 0, &size))
            return false;
        ready_ = list;
        if (!::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles, count * sizeof(HANDLE),
                                         nullptr, nullptr))
            return false;
        si.lpAttributeList = list;
        return true;
    }
    ~TInheritList()
    {
        if (ready_)
            ::DeleteProcThreadAttributeList(ready_);
    }

private:
    std::vector<unsigned char> buf_;
    LPPROC_THREAD_ATTRIBUTE_LIST ready_ = nullptr;
};

bool IsAbsoluteProgram(const std::string& program)
{
    if (program.empty() || program.find_first_of(std::string("\"\0", 2)) != std::string::npos)
        return false;
    return std::filesystem::path(Utf8ToWide(program)).is_absolute();
}

} // namespace

TProcessResult RunProcess(const std::vector<std::string>& args, const TProcessOptions& options)
{
    TProcessResult result;
    if (args.empty() || !IsAbsoluteProgram(args.front())) {
        result.StartError = ENOENT;
        return result;
    }
    for (const std::string& a : args) {
        if (a.find('\0') != std::string::npos) {
            result.StartError = EINVAL;
            return result;
        }
    }

    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    THandle nulIn(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr));
    THandle nulOut;
    TOutputPipe pipe;
    bool ready = static_cast<bool>(nulIn);
    if (ready && options.CaptureOutput) {
        ready = pipe.Open();
    } else if (ready) {
        nulOut.Reset(::CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                                   0, nullptr));
        ready = static_cast<bool>(nulOut);
    }
    if (!ready) {
        result.StartError = ErrnoOf(::GetLastError());
        return result;
    }
    const HANDLE out = options.CaptureOutput ? pipe.WriteEnd() : nulOut.Get();

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = nulIn.Get();
    si.StartupInfo.hStdOutput = out;
    si.StartupInfo.hStdError = out;
    HANDLE handles[2] = {nulIn.Get(), out};
    TInheritList inheritList;
    DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED;
    if (inheritList.Set(si, handles, 2))
        flags |= EXTENDED_STARTUPINFO_PRESENT;

    // A job of its own ends the program's helpers with it; kill-on-close also
    // covers this side going away while the program still runs.
    THandle job;
    if (options.OwnProcessGroup) {
        job.Reset(::CreateJobObjectW(nullptr, nullptr));
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (!job || !::SetInformationJobObject(job.Get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
            result.StartError = ErrnoOf(::GetLastError());
            return result;
        }
    }

    const std::wstring program = Utf8ToWide(args.front());
    std::wstring commandLine = Utf8ToWide(WindowsCommandLine(args));
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                          &si.StartupInfo, &pi)) {
        result.StartError = ErrnoOf(::GetLastError());
        return result;
    }
    THandle process(pi.hProcess);
    THandle thread(pi.hThread);
    if (job && !::AssignProcessToJobObject(job.Get(), process.Get())) {
        // Not in the job, its helpers could outlive it: do not run it at all.
        const DWORD err = ::GetLastError();
        ::TerminateProcess(process.Get(), 1);
        ::WaitForSingleObject(process.Get(), INFINITE);
        result.StartError = ErrnoOf(err);
        return result;
    }
    ::ResumeThread(thread.Get());
    thread.Reset();
    // Only the program holds the write end now: its end (and its helpers')
    // ends the pipe.
    pipe.CloseWriteEnd();
    nulIn.Reset();
    nulOut.Reset();

    std::thread reader;
    if (options.CaptureOutput)
        reader = std::thread([&pipe, limit = options.OutputLimit] { pipe.ReadAll(limit); });

    const auto ended = [&] { return ::WaitForSingleObject(process.Get(), 0) == WAIT_OBJECT_0; };
    if (options.Wait) {
        options.Wait(ended, options.Timeout);
    } else {
        const auto ms = std::max<int64_t>(0, options.Timeout.count());
        ::WaitForSingleObject(process.Get(), ms >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(ms));
    }

    if (!ended()) {
        if (job)
            ::TerminateJobObject(job.Get(), 1);
        else
            ::TerminateProcess(process.Get(), 1);
        ::WaitForSingleObject(process.Get(), INFINITE);
        result.State = TProcessResult::TimedOut;
    } else {
        result.State = TProcessResult::Exited;
        DWORD code = 0;
        if (::GetExitCodeProcess(process.Get(), &code))
            result.ExitCode = static_cast<int>(code);
    }
    if (reader.joinable()) {
        // A helper that inherited the output may keep the pipe open: what the
        // program wrote is read, then the reader stops rather than wait for it.
        for (int i = 0; i < 50 && !pipe.Done(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(result.State == TProcessResult::TimedOut ? 1 : 10));
        pipe.Stop();
        reader.join();
        result.Output = pipe.Take();
    }
    return result;
}

} // namespace orvn
