#include "beep.h"

#include <QApplication>
#include <atomic>

#ifdef FORMS_HAVE_CANBERRA
#include <QGuiApplication>
#include <canberra.h>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#endif

#if defined(FORMS_HAVE_CANBERRA) && defined(FORMS_HAVE_XCB)
#include <xcb/xcb.h>
#endif

namespace forms {

namespace {

std::atomic<int> beeps{0};

#ifdef FORMS_HAVE_CANBERRA

// Reaching the sound server can take a while (or hang with a server that stopped answering), so
// the sounds are played from a thread of their own and the window never waits for them. Where
// the server cannot be reached or cannot play the sound, that thread rings the X bell on a
// connection of its own, as the window's connection belongs to the window thread.
class EventSounds
{
public:
    static EventSounds &instance()
    {
        // A thread held up by a server that stopped answering must not hold up the end of the
        // program: it is left behind, with what it uses.
        struct Owner
        {
            EventSounds *sounds = new EventSounds;
            ~Owner()
            {
                if (sounds->stop())
                    delete sounds;
            }
        };
        static Owner owner;
        return *owner.sounds;
    }

    void play(bool x11)
    {
        {
            std::lock_guard lock(mutex_);
            ++pending_;
            x11_ = x11;
        }
        wake_.notify_one();
    }

private:
    // Ends the thread; false when it has not ended within a few seconds.
    bool stop()
    {
        std::unique_lock lock(mutex_);
        stop_ = true;
        wake_.notify_one();
        if (!waitUntilFinished(lock)) {
            thread_.detach();
            return false;
        }
        lock.unlock();
        thread_.join();
        return true;
    }

    bool waitUntilFinished(std::unique_lock<std::mutex> &lock)
    {
        return done_.wait_for(lock, std::chrono::seconds(3), [this] { return finished_; });
    }

    EventSounds()
        : thread_([this] { run(); })
    {
    }

    void run()
    {
        ca_context *context = nullptr;
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return stop_ || pending_ > 0; });
            if (stop_)
                break;
            --pending_;
            const bool x11 = x11_;
            lock.unlock();
            // A server that did not answer before may have started since: try again each time.
            if (!context)
                context = open();
            if (!context || !playBell(context)) {
                if (context) {
                    ca_context_destroy(context);
                    context = nullptr;
                }
                if (x11)
                    ringXBell();
            }
            lock.lock();
        }
        lock.unlock();
        if (context)
            ca_context_destroy(context);
#ifdef FORMS_HAVE_XCB
        if (x_)
            xcb_disconnect(x_);
#endif
        std::lock_guard done(mutex_);
        finished_ = true;
        done_.notify_one();
    }

    static ca_context *open()
    {
        ca_context *context = nullptr;
        if (ca_context_create(&context) != CA_SUCCESS)
            return nullptr;
        ca_context_change_props(context, CA_PROP_APPLICATION_NAME, qPrintable(QCoreApplication::applicationName()),
                                nullptr);
        if (ca_context_open(context) != CA_SUCCESS) {
            ca_context_destroy(context);
            return nullptr;
        }
        return context;
    }

    static bool playBell(ca_context *context)
    {
        return ca_context_play(context, 0, CA_PROP_EVENT_ID, "bell", CA_PROP_EVENT_DESCRIPTION, "Beep",
                               nullptr) == CA_SUCCESS;
    }

    void ringXBell()
    {
#ifdef FORMS_HAVE_XCB
        if (!x_)
            x_ = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(x_))
            return;
        xcb_bell(x_, 0);
        xcb_flush(x_);
#endif
    }

#ifdef FORMS_HAVE_XCB
    xcb_connection_t *x_ = nullptr; // used by the sound thread only
#endif
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    bool finished_ = false;
    int pending_ = 0;
    bool stop_ = false;
    bool x11_ = false;
    std::thread thread_; // last: it starts with everything above in place
};

#endif

} // namespace

void beep()
{
    ++beeps;
#ifdef FORMS_HAVE_CANBERRA
    // Where no thread can start (a limit on processes), the beep is the platform's own.
    try {
        EventSounds::instance().play(QGuiApplication::platformName() == QLatin1String("xcb"));
    } catch (const std::system_error &) {
        QApplication::beep();
    }
#else
    QApplication::beep();
#endif
}

int beepCount()
{
    return beeps.load();
}

} // namespace forms
