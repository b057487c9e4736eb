// The main thread of the windowed agent: the Qt GUI thread and its event loop.
#pragma once

#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

#include "core/MainThread.h"
#include "ui/UnhandledFailure.h"

class QEvent;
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

    // For the receiver of posted calls: runs the oldest one when event is one
    // of theirs (true), else does nothing (false).
    bool RunNextPosted(QEvent* event);

private:
    void RunGuarded(const std::function<void()>& fn) const;

    std::thread::id owner_;
    // Posted calls wait here, under a standard mutex: Qt's event queue hands
    // them over with locks the thread sanitizer cannot see.
    std::mutex postedLock_;
    std::deque<std::function<void()>> posted_;
    QObject* receiver_;
};

} // namespace orvn
