// Windows bodies of the worker process: CreateProcessW, suspended, into a job
// object (its committed memory and CPU time limited, one process only, ended
// with the agent), inheriting nothing but the two pipe ends of its channel
// (PROC_THREAD_ATTRIBUTE_HANDLE_LIST). Anonymous pipes have no time-outs: a
// watchdog ends the worker when an exchange passes its deadline, which ends
// the pending read or write.
#include "core/WorkerProcess.h"

#include <windows.h>

#include <atomic>
#include <bit>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "core/BrillTypes.h"
#include "core/Process.h"
#include "core/WinText.h"

namespace orvn {

namespace {

class TWinWorker final : public TWorkerProcess {
public:
    TWinWorker(HANDLE job, HANDLE process, HANDLE toWorker, HANDLE fromWorker)
        : job_(job), process_(process), to_(toWorker), from_(fromWorker), watchdog_([this] { Watch(); })
    {
    }
    ~TWinWorker() override
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        cv_.notify_all();
        watchdog_.join();
        Kill();
        ::WaitForSingleObject(process_, 5000);
        ::CloseHandle(to_);
        ::CloseHandle(from_);
        ::CloseHandle(process_);
        ::CloseHandle(job_);
    }

    bool Write(const void* data, size_t size, TWorkerDeadline deadline) override
    {
        Arm(deadline);
        const auto* p = static_cast<const uint8_t*>(data);
        bool ok = true;
        while (ok && size > 0) {
            DWORD done = 0;
            const DWORD chunk = static_cast<DWORD>(std::min<size_t>(size, 1 << 20));
            ok = ::WriteFile(to_, p, chunk, &done, nullptr) && done > 0;
            p += done;
            size -= done;
        }
        Disarm();
        return ok && !timedOut_;
    }

    bool Read(void* data, size_t size, TWorkerDeadline deadline) override
    {
        Arm(deadline);
        auto* p = static_cast<uint8_t*>(data);
        bool ok = true;
        while (ok && size > 0) {
            DWORD done = 0;
            const DWORD chunk = static_cast<DWORD>(std::min<size_t>(size, 1 << 20));
            ok = ::ReadFile(from_, p, chunk, &done, nullptr) && done > 0;
            p += done;
            size -= done;
        }
        Disarm();
        return ok && !timedOut_;
    }

    void Kill() override { ::TerminateJobObject(job_, kKilled); }

    std::string EndReason() override
    {
        if (::WaitForSingleObject(process_, 2000) != WAIT_OBJECT_0) {
            Kill();
            ::WaitForSingleObject(process_, 5000);
        }
        DWORD code = 0;
        ::GetExitCodeProcess(process_, &code);
        JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting{};
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        ::QueryInformationJobObject(job_, JobObjectExtendedLimitInformation, &limits, sizeof limits, nullptr);
        ::QueryInformationJobObject(job_, JobObjectBasicAccountingInformation, &accounting, sizeof accounting,
                                    nullptr);
        if (code == static_cast<DWORD>(ERROR_NOT_ENOUGH_QUOTA) || code == 0xC0000017 /* no memory */)
            return "the decoder ran out of memory";
        if (limits.BasicLimitInformation.PerProcessUserTimeLimit.QuadPart > 0 &&
            accounting.TotalUserTime.QuadPart >= limits.BasicLimitInformation.PerProcessUserTimeLimit.QuadPart)
            return "the decoder ran out of CPU time";
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%08lX", static_cast<unsigned long>(code));
        if (code >= 0xC0000000)
            return std::string("the decoder ended unexpectedly (exception ") + hex + ")";
        return "the decoder ended unexpectedly (exit code " + std::to_string(code) + ")";
    }

private:
    static constexpr UINT kKilled = 0xDEC0DE;

    void Arm(TWorkerDeadline deadline)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        deadline_ = deadline;
        armed_ = true;
        cv_.notify_all();
    }
    void Disarm()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        armed_ = false;
    }
    void Watch()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stop_) {
            if (!armed_) {
                cv_.wait(lock);
                continue;
            }
            if (std::chrono::steady_clock::now() >= deadline_) {
                timedOut_ = true;
                armed_ = false;
                Kill();
                continue;
            }
            cv_.wait_until(lock, deadline_);
        }
    }

    HANDLE job_;
    HANDLE process_;
    HANDLE to_;
    HANDLE from_;
    std::mutex mutex_;
    std::condition_variable cv_;
    TWorkerDeadline deadline_{};
    bool armed_ = false;
    bool stop_ = false;
    std::thread watchdog_;
};

class TWinChannel final : public TWorkerChannel {
public:
    TWinChannel(HANDLE in, HANDLE out) : in_(in), out_(out) {}
    bool Write(const void* data, size_t size) override
    {
        const auto* p = static_cast<const uint8_t*>(data);
        while (size > 0) {
            DWORD done = 0;
            if (!::WriteFile(out_, p, static_cast<DWORD>(std::min<size_t>(size, 1 << 20)), &done, nullptr) ||
                done == 0)
                return false;
            p += done;
            size -= done;
        }
        return true;
    }
    bool Read(void* data, size_t size) override
    {
        auto* p = static_cast<uint8_t*>(data);
        while (size > 0) {
            DWORD done = 0;
            if (!::ReadFile(in_, p, static_cast<DWORD>(std::min<size_t>(size, 1 << 20)), &done, nullptr) ||
                done == 0)
                return false;
            p += done;
            size -= done;
        }
        return true;
    }

private:
    HANDLE in_;
    HANDLE out_;
};

std::string HandleText(HANDLE h)
{
    return std::to_string(reinterpret_cast<uintptr_t>(h));
}

std::string SystemText(const char* what)
{
    return std::string("Cannot start the decoder: ") + what + " failed (" + std::to_string(::GetLastError()) + ")";
}

} // namespace

std::unique_ptr<TWorkerProcess> StartWorkerProcess(const std::string& program, const std::string& channelOption,
                                                   const std::vector<std::string>& args, const TWorkerLimits& limits)
{
    // Two pipes: the worker's ends inheritable, this side's not.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE toRead = nullptr, toWrite = nullptr, fromRead = nullptr, fromWrite = nullptr;
    if (!::CreatePipe(&toRead, &toWrite, &inherit, 1 << 20))
        throw Exception(SystemText("CreatePipe"));
    if (!::CreatePipe(&fromRead, &fromWrite, &inherit, 1 << 20)) {
        ::CloseHandle(toRead);
        ::CloseHandle(toWrite);
        throw Exception(SystemText("CreatePipe"));
    }
    ::SetHandleInformation(toWrite, HANDLE_FLAG_INHERIT, 0);
    ::SetHandleInformation(fromRead, HANDLE_FLAG_INHERIT, 0);
    auto closeAll = [&] {
        for (HANDLE h : {toRead, toWrite, fromRead, fromWrite})
            if (h)
                ::CloseHandle(h);
    };

    HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
    if (!job) {
        closeAll();
        throw Exception(SystemText("CreateJobObject"));
    }
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
    info.BasicLimitInformation.LimitFlags =
        JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_ACTIVE_PROCESS | JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION;
    info.BasicLimitInformation.ActiveProcessLimit = 1;
    if (limits.AddressSpace > 0) {
        info.BasicLimitInformation.LimitFlags |= JOB_OBJECT_LIMIT_PROCESS_MEMORY;
        info.ProcessMemoryLimit = static_cast<SIZE_T>(limits.AddressSpace);
    }
    if (limits.CpuSeconds > 0) {
        info.BasicLimitInformation.LimitFlags |= JOB_OBJECT_LIMIT_PROCESS_TIME;
        info.BasicLimitInformation.PerProcessUserTimeLimit.QuadPart = int64_t{limits.CpuSeconds} * 10'000'000;
    }
    ::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &info, sizeof info);

    // Only the channel is inherited.
    HANDLE inherited[2] = {toRead, fromWrite};
    SIZE_T attributeSize = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attributeSize);
    std::vector<uint8_t> attributeBytes(attributeSize);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributeBytes.data());
    if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &attributeSize) ||
        !::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited,
                                     nullptr, nullptr)) {
        closeAll();
        ::CloseHandle(job);
        throw Exception(SystemText("UpdateProcThreadAttribute"));
    }
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.lpAttributeList = attributes;

    std::vector<std::string> all{program};
    all.insert(all.end(), args.begin(), args.end());
    all.push_back(channelOption);
    all.push_back(HandleText(toRead) + "," + HandleText(fromWrite));
    std::wstring commandLine = Utf8ToWide(WindowsCommandLine(all));
    const std::wstring application = Utf8ToWide(program);
    PROCESS_INFORMATION pi{};
    const BOOL started = ::CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                                          CREATE_SUSPENDED | CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT,
                                          nullptr, nullptr, &startup.StartupInfo, &pi);
    ::DeleteProcThreadAttributeList(attributes);
    ::CloseHandle(toRead);
    ::CloseHandle(fromWrite);
    toRead = fromWrite = nullptr;
    if (!started) {
        const std::string text = SystemText("CreateProcess");
        closeAll();
        ::CloseHandle(job);
        throw Exception(text);
    }
    // In its job before it runs a single instruction.
    if (!::AssignProcessToJobObject(job, pi.hProcess)) {
        const std::string text = SystemText("AssignProcessToJobObject");
        ::TerminateProcess(pi.hProcess, 1);
        ::CloseHandle(pi.hThread);
        ::CloseHandle(pi.hProcess);
        closeAll();
        ::CloseHandle(job);
        throw Exception(text);
    }
    ::ResumeThread(pi.hThread);
    ::CloseHandle(pi.hThread);
    return std::make_unique<TWinWorker>(job, pi.hProcess, toWrite, fromRead);
}

std::string OwnExecutablePath()
{
    std::wstring path(32768, L'\0');
    const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    path.resize(n);
    return WideToUtf8(path);
}

int32_t UsableCpuCount()
{
    DWORD_PTR process = 0, system = 0;
    if (!::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) || process == 0)
        return 1;
    return std::max(1, std::popcount(static_cast<uint64_t>(process)));
}

std::unique_ptr<TWorkerChannel> WorkerChannelFromArgument(const std::string& argument)
{
    const size_t comma = argument.find(',');
    if (comma == std::string::npos)
        return nullptr;
    uintptr_t in = 0, out = 0;
    const char* a = argument.data();
    if (std::from_chars(a, a + comma, in).ec != std::errc() ||
        std::from_chars(a + comma + 1, a + argument.size(), out).ec != std::errc())
        return nullptr;
    return std::make_unique<TWinChannel>(reinterpret_cast<HANDLE>(in), reinterpret_cast<HANDLE>(out));
}

} // namespace orvn
