#include "Kaltro/App/KaltroQt.hpp"

#include "FanControlCore/FanControlIdentity.hpp"
#include "Kaltro/App/OstrelPanels.hpp"

#include <signal.h>

#include <QApplication>
#include <QMetaObject>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>

namespace ostrel {

namespace {

// Runs the main queue's due tasks from Qt's loop. `wake` may come from any thread; it is carried to
// the main thread as a queued call, and a precise timer covers wakes in the future.
class MainQueuePump : public QObject {
public:
    MainQueuePump() {
        timer_.setSingleShot(true);
        timer_.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer_, &QTimer::timeout, this, [this] {
            due_.reset();
            dispatch::Queue::drainMain();
        });
    }

    void wake(dispatch::TimePoint at) {
        QMetaObject::invokeMethod(
            this, [this, at] { schedule(at); }, Qt::QueuedConnection);
    }

private:
    void schedule(dispatch::TimePoint at) {
        const auto now = std::chrono::steady_clock::now();
        if (at <= now) {
            dispatch::Queue::drainMain();
            return;
        }
        if (due_ && *due_ <= at && timer_.isActive()) return;
        due_ = at;
        const auto delay = std::chrono::ceil<std::chrono::milliseconds>(at - now);
        timer_.start(static_cast<int>(std::min<long long>(delay.count(), 1'000'000'000)));
    }

    QTimer timer_;
    std::optional<dispatch::TimePoint> due_;
};

} // namespace

// What the main queue's wake reaches, from any thread: the pump while it exists. A thread may still
// hold the queue's old wake when the queue is closed, so the pump is let go under the lock.
struct KaltroQt::PumpTarget {
    std::mutex mutex; // guards `pump`
    MainQueuePump* pump = nullptr;

    void wake(dispatch::TimePoint at) {
        std::lock_guard lock(mutex);
        if (pump) pump->wake(at);
    }
    void release() {
        std::lock_guard lock(mutex);
        pump = nullptr;
    }
};

namespace {

void quitLater() {
    // Queued, so a signal that comes before the loop runs still ends it once it starts.
    if (QCoreApplication* application = QCoreApplication::instance()) {
        QMetaObject::invokeMethod(application, &QCoreApplication::quit, Qt::QueuedConnection);
    }
}

QtMessageHandler previousHandler = nullptr;
std::atomic<bool> displayLost{false};

// Qt ends the process with exit(1) once the X connection breaks, right after this warning, so the
// termination path has to run here; aboutToQuit is what a normal quit would emit.
void watchForLostDisplay(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (previousHandler) previousHandler(type, context, message);
    if (!message.startsWith(QStringLiteral("The X11 connection broke"))) return;
    QCoreApplication* application = QCoreApplication::instance();
    if (!application || QThread::currentThread() != application->thread()) return;
    if (displayLost.exchange(true)) return;
    QMetaObject::invokeMethod(application, "aboutToQuit", Qt::DirectConnection);
}

} // namespace

KaltroQt::KaltroQt() {
    if (::getenv("QT_QPA_PLATFORM") == nullptr) ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    terminate_ = std::make_unique<dispatch::SignalSource>(SIGTERM, dispatch::Queue::main(), quitLater);
    interrupt_ = std::make_unique<dispatch::SignalSource>(SIGINT, dispatch::Queue::main(), quitLater);
    terminate_->resume();
    interrupt_->resume();
}

KaltroQt::~KaltroQt() {
    terminate_->cancel();
    interrupt_->cancel();
    if (pump_) {
        // Whatever is still queued would reach objects that are gone by now: it never runs.
        dispatch::Queue::closeMain();
        target_->release();
        qInstallMessageHandler(previousHandler);
    }
}

bool KaltroQt::displayAvailable() {
    const char* platform = ::getenv("QT_QPA_PLATFORM");
    if (platform && std::string_view(platform) != "xcb") return true;
    const char* display = ::getenv("DISPLAY");
    return display && display[0] != '\0';
}

void KaltroQt::attach(QApplication& application) {
    application.setQuitOnLastWindowClosed(false);
    auto pump = std::make_unique<MainQueuePump>();
    target_ = std::make_shared<PumpTarget>();
    target_->pump = pump.get();
    pump_ = std::move(pump);
    previousHandler = qInstallMessageHandler(watchForLostDisplay);
    dispatch::Queue::bindMain([target = target_](dispatch::TimePoint at) { target->wake(at); });
}

void KaltroQt::presentFailure(const std::string& title, const std::string& message) {
    OstrelPanels::error(title, message);
    // The alert stands on its own; the process lives until it has been dismissed.
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [] {
        if (OstrelPanels::alerts().empty()) QCoreApplication::quit();
    });
    watch.start(100);
    QApplication::exec();
}

std::unique_ptr<workspace::ReopenListener> KaltroQt::listenForReopen(std::function<void()> handler) {
    return workspace::ReopenListener::listen(workspace::reopenSocket(FanControlIdentity::app), std::move(handler),
                                             dispatch::Queue::main());
}

} // namespace ostrel
