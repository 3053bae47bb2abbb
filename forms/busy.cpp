#include "busy.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCursor>
#include <QDeadlineTimer>
#include <QEvent>
#include <QEventLoop>
#include <QPointer>
#include <QScopeGuard>
#include <QTimer>
#include <exception>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace forms {

namespace {

class InputDropper : public QObject
{
public:
    bool eventFilter(QObject *, QEvent *event) override
    {
        switch (event->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
        case QEvent::ShortcutOverride:
        case QEvent::Shortcut:
        case QEvent::Wheel:
        case QEvent::ContextMenu:
        case QEvent::TouchBegin:
        case QEvent::TouchUpdate:
        case QEvent::TouchEnd:
            return true;
        case QEvent::Close:
            event->ignore();
            return true;
        default:
            return false;
        }
    }
};

// Every widget keeps quiet while the work runs: its signals, which the windows' handlers hang
// on, are blocked, and given back as they were afterwards.
class SilencedWidgets
{
public:
    SilencedWidgets()
    {
        const QWidgetList all = QApplication::allWidgets();
        widgets_.reserve(std::size_t(all.size()));
        for (QWidget *w : all)
            widgets_.emplace_back(w, w->blockSignals(true));
    }
    ~SilencedWidgets()
    {
        for (auto &[w, wasBlocked] : widgets_)
            if (w)
                w->blockSignals(wasBlocked);
    }
    SilencedWidgets(const SilencedWidgets &) = delete;
    SilencedWidgets &operator=(const SilencedWidgets &) = delete;

private:
    std::vector<std::pair<QPointer<QWidget>, bool>> widgets_;
};

bool anyButtonDown()
{
    for (QWidget *w : QApplication::allWidgets())
        if (auto *b = qobject_cast<QAbstractButton *>(w); b && b->isDown())
            return true;
    return false;
}

// Assistive technology presses a button by showing it down and clicking it a moment later. A
// press that came during the work is let finish while the signals are still blocked, so its
// click is dropped like any other input, not delivered after the work.
void finishPresses()
{
    if (!anyButtonDown())
        return;
    const QDeadlineTimer deadline(1000);
    QEventLoop loop;
    QTimer poll;
    poll.callOnTimeout([&] {
        if (!anyButtonDown() || deadline.hasExpired())
            loop.quit();
    });
    poll.start(10);
    loop.exec();
}

} // namespace

void runWithoutInput(const std::function<void()> &job)
{
    // The filter and the busy cursor go again on every way out, a thread that cannot start too.
    InputDropper dropper;
    qApp->installEventFilter(&dropper);
    const auto removeFilter = qScopeGuard([&] { qApp->removeEventFilter(&dropper); });
    QApplication::setOverrideCursor(Qt::BusyCursor);
    const auto restoreCursor = qScopeGuard([] { QApplication::restoreOverrideCursor(); });
    const SilencedWidgets silenced;

    std::exception_ptr failure;
    const auto run = [&] {
        try {
            job();
        } catch (...) {
            failure = std::current_exception();
        }
    };
    QEventLoop loop;
    std::optional<std::thread> worker;
    try {
        worker.emplace([&] {
            run();
            QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
        });
    } catch (const std::system_error &) {
        // No thread can start (a limit on the user's processes): the job runs here instead. The
        // window does not paint until it ends, but input is dropped all the same.
    }
    if (worker) {
        loop.exec();
        worker->join();
    } else {
        run();
    }
    // Input that reached the queue while the job ran is dropped here too, not delivered later.
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    finishPresses();

    if (failure)
        std::rethrow_exception(failure);
}

} // namespace forms
