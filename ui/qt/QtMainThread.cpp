#include "ui/qt/QtMainThread.h"

#include <chrono>

#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>
#include <QMetaObject>
#include <QObject>
#include <QTimer>

namespace orvn {

namespace {

// Each of its user events stands for one posted call.
class PostedCallReceiver : public QObject {
public:
    explicit PostedCallReceiver(QtMainThread* owner) : owner_(owner) {}
    bool event(QEvent* e) override { return owner_->RunNextPosted(e) || QObject::event(e); }

private:
    QtMainThread* owner_;
};

} // namespace

QtMainThread::QtMainThread() : owner_(std::this_thread::get_id()), receiver_(new PostedCallReceiver(this))
{
    // Qt delivers the posted calls and timers of receiver_ on the thread that made it.
}

QtMainThread::~QtMainThread()
{
    // Calls still queued for the receiver are dropped with it.
    delete receiver_;
}

bool QtMainThread::IsMainThread() const { return std::this_thread::get_id() == owner_; }

void QtMainThread::RunGuarded(const std::function<void()>& fn) const
{
    // A failure must not unwind through Qt's event delivery.
    try {
        fn();
    } catch (...) {
        ReportUnhandledFailure(std::current_exception());
    }
}

void QtMainThread::Post(std::function<void()> fn)
{
    // The event is made before the lock is taken, so that the main thread's
    // taking it orders the event's making before its delivery and freeing.
    auto* event = new QEvent(QEvent::User);
    {
        std::lock_guard<std::mutex> lock(postedLock_);
        posted_.push_back(std::move(fn));
    }
    QCoreApplication::postEvent(receiver_, event);
}

bool QtMainThread::RunNextPosted(QEvent* event)
{
    std::function<void()> fn;
    {
        // The event is read only under the lock its poster released after making it.
        std::lock_guard<std::mutex> lock(postedLock_);
        if (event->type() != QEvent::User)
            return false;
        if (posted_.empty())
            return true;
        fn = std::move(posted_.front());
        posted_.pop_front();
    }
    RunGuarded(fn);
    return true;
}

void QtMainThread::PostDelayed(int ms, std::function<void()> fn)
{
    if (ms < 0)
        ms = 0;
    if (IsMainThread()) {
        QTimer::singleShot(ms, Qt::PreciseTimer, receiver_, [this, fn = std::move(fn)] { RunGuarded(fn); });
        return;
    }
    // A timer needs the event loop of its thread, which a worker lacks: the main
    // thread arms it, for the time that is left by then.
    const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    Post([this, due, fn = std::move(fn)]() mutable {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - std::chrono::steady_clock::now());
        PostDelayed(left.count() > 0 ? static_cast<int>(left.count()) : 0, std::move(fn));
    });
}

void QtMainThread::ProcessPending()
{
    if (!IsMainThread())
        return;
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

} // namespace orvn
