// The default printer as the current user's "Device" value names it, watched
// with RegNotifyChangeKeyValue.
#include "printing/DefaultPrinterWatcher.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <vector>

#include "core/BrillTypes.h"
#include "core/MainThread.h"
#include "core/StackThread.h"
#include "core/WinText.h"

namespace orvn {

// Start's thread lambda holds a strong reference to this object, while calls posted by Changed
// hold only a weak one. LastName, CurrentName and ErrorText are used only on the watch thread, so
// they need no lock.
struct TDefaultPrinterWatcher::TImpl : std::enable_shared_from_this<TDefaultPrinterWatcher::TImpl> {
    HANDLE StopEvent = nullptr;
    std::atomic<bool> Terminated{false};
    // Set once Execute has returned. Terminate waits for it before joining, because Report may
    // still need the main thread to run its write.
    std::atomic<bool> Finished{false};
    StackThread Thread;
    std::function<void(const std::string&)> OnChange;
    std::string LastName;
    std::string CurrentName;
    std::string ErrorText;
    // A call handed to the main thread runs only while the watcher lives.
    std::recursive_mutex AliveLock;
    bool Alive = true;

    void Execute();
    void Changed(const std::string& name);
    void Report();
};

namespace {

const wchar_t kWindowsKey[] = L"Software\\Microsoft\\Windows NT\\CurrentVersion\\Windows";

std::string ReadDefaultPrinter(HKEY key)
{
    DWORD type = 0;
    DWORD size = 0;
    if (RegQueryValueExW(key, L"Device", nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ) || size == 0) {
        return {};
    }
    // Registry text need not end in a null, so one extra element is reserved: 26 bytes give 13
    // characters plus 1, and index 13 is set to null after the read. An odd byte count still fits,
    // as 5 bytes get 3 elements, or 6 bytes.
    std::vector<wchar_t> buffer(size / sizeof(wchar_t) + 1, L'\0');
    if (RegQueryValueExW(key, L"Device", nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &size) !=
        ERROR_SUCCESS) {
        return {};
    }
    buffer[std::min<size_t>(size / sizeof(wchar_t), buffer.size() - 1)] = L'\0';
    return DefaultPrinterFromDevice(WideToUtf8(buffer.data()));
}

} // namespace

void TDefaultPrinterWatcher::TImpl::Execute()
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kWindowsKey, 0, KEY_READ, &key) != ERROR_SUCCESS) {
        ErrorText = "No se pudo abrir la clave del registro";
        Report();
        return;
    }
    HANDLE registryEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!registryEvent) {
        ErrorText = "No se pudo crear el evento de registro. Error " + std::to_string(GetLastError());
        Report();
        RegCloseKey(key);
        return;
    }
    // The name found at the start is only the baseline for comparison; it is not passed to
    // OnChange.
    LastName = ReadDefaultPrinter(key);
    while (!Terminated) {
        // One request signals the event once, so each pass must ask again. The final TRUE makes
        // the call return at once and leaves the waiting to WaitForMultipleObjects, which can also
        // see the stop event.
        const LONG requested =
            RegNotifyChangeKeyValue(key, FALSE, REG_NOTIFY_CHANGE_LAST_SET, registryEvent, TRUE);
        if (requested != ERROR_SUCCESS) {
            ErrorText = std::string("RegNotifyChangeKeyValue falló. Error ") + std::to_string(requested);
            break;
        }
        HANDLE handles[2] = {registryEvent, StopEvent};
        const DWORD result = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
        if (result == WAIT_OBJECT_0) {
            CurrentName = ReadDefaultPrinter(key);
            // The notification covers any value set in this key, so a wake-up does not prove that
            // "Device" changed.
            if (CurrentName != LastName) {
                LastName = CurrentName;
                Changed(CurrentName);
            }
        } else if (result == WAIT_OBJECT_0 + 1) {
            break;
        } else if (result == WAIT_FAILED) {
            ErrorText = std::string("WaitForMultipleObjects falló. Error ") + std::to_string(GetLastError());
            break;
        }
    }
    // A normal stop leaves ErrorText empty. After a failure the thread ends, and Start does not
    // launch another because Thread stays joinable.
    if (!ErrorText.empty()) {
        Report();
    }
    CloseHandle(registryEvent);
    RegCloseKey(key);
}

void TDefaultPrinterWatcher::TImpl::Changed(const std::string& name)
{
    if (!OnChange) {
        return;
    }
    // Never waits for the main thread; the name goes by value, so a later
    // change does not touch a call still queued.
    GetMainThread().Post([weak = weak_from_this(), name] {
        const std::shared_ptr<TImpl> self = weak.lock();
        if (!self) {
            return;
        }
        // The lock is recursive so that OnChange may destroy the watcher: the destructor then
        // takes the same lock again on this thread. self keeps the lock's memory alive until the
        // guard is released.
        std::lock_guard<std::recursive_mutex> guard(self->AliveLock);
        if (self->Alive) {
            self->OnChange(name);
        }
    });
}

void TDefaultPrinterWatcher::TImpl::Report()
{
    const std::string line = "DefaultPrinterWatcher error: " + ErrorText + "\n";
    auto write = [line] {
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
    };
    try {
        GetMainThread().Invoke(write);
    } catch (const std::logic_error&) {
        write(); // no main thread (a console run)
    }
}

TDefaultPrinterWatcher::TDefaultPrinterWatcher() : impl_(std::make_shared<TImpl>())
{
    // Manual reset, so the stop signal stays set even if it comes before the thread begins to
    // wait.
    impl_->StopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!impl_->StopEvent) {
        throw Exception("DefaultPrinterWatcher: no se pudo crear el evento de parada. Error " +
                        std::to_string(GetLastError()));
    }
}

TDefaultPrinterWatcher::~TDefaultPrinterWatcher()
{
    {
        // Before the wait, which serves queued calls: a change still queued
        // is dropped, the report of a failure still runs.
        std::lock_guard<std::recursive_mutex> guard(impl_->AliveLock);
        impl_->Alive = false;
    }
    Terminate();
    CloseHandle(impl_->StopEvent);
}

void TDefaultPrinterWatcher::Start()
{
    if (impl_->Thread.Joinable() || impl_->Terminated) {
        return;
    }
    // The thread works with this copy, so assigning the public OnChange after Start has no effect
    // on a running watch.
    impl_->OnChange = OnChange;
    std::shared_ptr<TImpl> impl = impl_;
    impl_->Thread = StackThread([impl] {
        impl->Execute();
        impl->Finished = true;
    });
}

void TDefaultPrinterWatcher::Terminate()
{
    // Only the first call does the work, which lets the destructor follow an explicit Terminate.
    // The flag is never cleared, so a terminated watcher cannot be started again.
    if (impl_->Terminated.exchange(true)) {
        return;
    }
    // Terminated is already true here, so the loop ends even when a registry change is signalled
    // together with the stop and wins the wait.
    SetEvent(impl_->StopEvent);
    if (impl_->Thread.Joinable()) {
        // A report under way is served by the main thread meanwhile.
        WaitServing([this] { return impl_->Finished.load(); });
        impl_->Thread.Join();
    }
}

} // namespace orvn
