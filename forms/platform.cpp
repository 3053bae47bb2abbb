#include "platform.h"

#include <QSemaphore>
#include <QThreadPool>
#include <QtGlobal>
#include <memory>
#include <system_error>
#include <thread>

namespace forms {

QByteArray platformFor(const QByteArray &usersChoice, bool xServerAnswers, bool waylandDisplay)
{
    if (!usersChoice.isEmpty())
        return usersChoice;
    if (xServerAnswers)
        return QByteArrayLiteral("xcb");
    if (waylandDisplay)
        return QByteArrayLiteral("wayland");
    return {};
}

void keepPaintingThreads()
{
    QThreadPool *pool = QThreadPool::globalInstance();
    if (!pool)
        return;
    pool->setExpiryTimeout(-1);
    // Each share holds its thread until all have been handed out, so that every one of them is
    // given a thread of its own rather than one that has just finished.
    auto hold = std::make_shared<QSemaphore>();
    const int wanted = pool->maxThreadCount();
    int started = 0;
    for (; started < wanted; ++started) {
        // The pool tells no one of a thread that failed to start, and waits for it for good:
        // whether one can start is tried here first.
        try {
            std::thread([] {}).join();
        } catch (const std::system_error &) {
            break;
        }
        pool->start([hold] { hold->acquire(); });
    }
    if (started > 0)
        pool->setMaxThreadCount(started);
    hold->release(started);
}

} // namespace forms
