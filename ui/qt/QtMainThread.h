// The main thread of the windowed agent: the Qt GUI thread and its event loop.
#pragma once

#include <exception>
#include <functional>
#include <thread>

#include "core/MainThread.h"

class QObject;

namespace orvn {

class QtMainThread : public MainThread {
public:
    // Create on the GUI thread, after the QApplication.
    QtMainThread();
    ~QtMainThread() override;
    QtMainThread(const QtMainThread&) = delete;
    QtMainThread& operator=(const QtMainThread&) = delete;

    bool IsMainThread() const override;
    // Both may be called from any thread, also from threads without a Qt event loop.
    void Post(std::function<void()> fn) override;
    void PostDelayed(int ms, std::function<void()> fn) override;
    // Runs the posted calls, timers and window events that are due (main thread only;
    // elsewhere it does nothing).
    void ProcessPending() override;

private:
    void RunGuarded(const std::function<void()>& fn) const;

    std::thread::id owner_;
    QObject* receiver_;
};

// Where a failure goes that escapes a posted call or a window event of the
// agent's own (tray menu clicks): the main form installs its handler of
// unexpected failures here. Without one the failure is written to stderr.
using TUnhandledFailureHandler = std::function<void(std::exception_ptr)>;
void SetUnhandledFailureHandler(TUnhandledFailureHandler handler);
void ReportUnhandledFailure(std::exception_ptr failure);

} // namespace orvn
