// Waiting for long work: the window keeps painting, takes no input, and input that arrived
// meanwhile is dropped rather than delivered once the work is over. Where no thread can start,
// the work runs on the window's thread, and nothing of the wait stays behind.

#include <busy.h>

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QApplication>
#include <QCloseEvent>
#include <QInputDevice>
#include <QPointingDevice>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QSemaphore>
#include <QThread>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>
#include <stdexcept>
#include <QProcess>
#include <cstdio>
#include <system_error>
#include <thread>
#ifndef Q_OS_WIN
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace {

// Counts paint events, and tells when the GUI thread has handled everything posted before it.
class Probe : public QWidget
{
public:
    int paints = 0;
    QSemaphore reached;
    bool event(QEvent *e) override
    {
        if (e->type() == QEvent::User) {
            reached.release();
            return true;
        }
        if (e->type() == QEvent::Paint)
            ++paints;
        return QWidget::event(e);
    }
};

} // namespace

class tst_Busy : public QObject
{
    Q_OBJECT
private slots:
    void inputDuringTheJobIsDropped();
    void windowPaintsDuringTheJob();
    void outcomeComesBackToTheCaller_data();
    void outcomeComesBackToTheCaller();
    void noHandlerStartsMeanwhile_data();
    void noHandlerStartsMeanwhile();
};

void tst_Busy::inputDuringTheJobIsDropped()
{
    QWidget window;
    auto *layout = new QVBoxLayout(&window);
    auto *button = new QPushButton("press", &window);
    auto *edit = new QLineEdit(&window);
    auto *probe = new Probe;
    layout->addWidget(button);
    layout->addWidget(edit);
    layout->addWidget(probe);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    edit->setFocus();
    QSignalSpy clicks(button, &QPushButton::clicked);
    bool busyCursor = false;
    // Events built without a device take the primary ones, which Qt makes on first use; made on
    // the job's thread they would get no parent and leak.
    QInputDevice::primaryKeyboard();
    QPointingDevice::primaryPointingDevice();

    forms::runWithoutInput([&] {
        const QPointF at(button->rect().center());
        QCoreApplication::postEvent(button, new QMouseEvent(QEvent::MouseButtonPress, at, button->mapToGlobal(at),
                                                            Qt::LeftButton, Qt::LeftButton, {}));
        QCoreApplication::postEvent(button, new QMouseEvent(QEvent::MouseButtonRelease, at, button->mapToGlobal(at),
                                                            Qt::LeftButton, Qt::NoButton, {}));
        QCoreApplication::postEvent(edit, new QKeyEvent(QEvent::KeyPress, Qt::Key_A, {}, "a"));
        QCoreApplication::postEvent(&window, new QCloseEvent);
        QCoreApplication::postEvent(probe, new QEvent(QEvent::User));
        probe->reached.acquire();
        busyCursor = QApplication::overrideCursor() && QApplication::overrideCursor()->shape() == Qt::BusyCursor;
    });
    QVERIFY(busyCursor);
    // Input posted in the last moment of the job is dropped as well.
    QCoreApplication::processEvents();
    QCOMPARE(clicks.count(), 0);
    QCOMPARE(edit->text(), QString());
    QVERIFY(window.isVisible());
    QVERIFY(!QApplication::overrideCursor());

    // After the job the window takes input again.
    QTest::mouseClick(button, Qt::LeftButton);
    QCOMPARE(clicks.count(), 1);
}

void tst_Busy::windowPaintsDuringTheJob()
{
    Probe probe;
    probe.resize(100, 100);
    probe.show();
    QVERIFY(QTest::qWaitForWindowExposed(&probe));
    QCoreApplication::processEvents();
    const int before = probe.paints;
    forms::runWithoutInput([&] {
        QMetaObject::invokeMethod(&probe, [&] { probe.repaint(); }, Qt::QueuedConnection);
        QCoreApplication::postEvent(&probe, new QEvent(QEvent::User));
        probe.reached.acquire();
    });
    QVERIFY(probe.paints > before);
}

namespace {

#ifndef Q_OS_WIN
constexpr uid_t Nobody = 65534;
#endif

// What a wait shows of itself, as words to compare: whether the job ran and where, how the window
// looked and what it took meanwhile, what came back, and how the window is left.
QStringList waitFor(bool throws)
{
    QStringList seen;
    QWidget window;
    auto *layout = new QVBoxLayout(&window);
    auto *button = new QPushButton("press", &window);
    layout->addWidget(button);
    window.show();
    if (!QTest::qWaitForWindowExposed(&window))
        seen << "the window was never shown";
    int handled = 0;
    QObject::connect(button, &QPushButton::clicked, button, [&] { ++handled; });
    try {
        forms::runWithoutInput([&] {
            seen << (QThread::currentThread() == qApp->thread() ? "ran on the window's thread" : "ran on a worker");
            if (QApplication::overrideCursor() && QApplication::overrideCursor()->shape() == Qt::BusyCursor)
                seen << "busy cursor meanwhile";
            // A click that reaches the queue while the job runs: never handled.
            QMetaObject::invokeMethod(button, &QPushButton::click, Qt::QueuedConnection);
            if (throws)
                throw std::runtime_error("disk full");
        });
        seen << "returned";
    } catch (const std::system_error &e) {
        seen << QStringLiteral("a system error came back: %1").arg(QString::fromLocal8Bit(e.what()));
    } catch (const std::runtime_error &) {
        seen << "the job's error came back";
    } catch (const std::exception &e) {
        seen << QStringLiteral("another error came back: %1").arg(QString::fromLocal8Bit(e.what()));
    }
    QCoreApplication::processEvents();
    if (handled)
        seen << "the click meanwhile was handled";
    if (QApplication::overrideCursor())
        seen << "busy cursor left behind";
    if (button->signalsBlocked())
        seen << "signals left blocked";
    QTest::mouseClick(button, Qt::LeftButton);
    seen << (handled == 1 ? "takes clicks again" : "takes no clicks");
    return seen;
}

constexpr int Unavailable = 77; // the helper's exit code: no limit on processes can be set here
const char *const WithoutThreads = "TST_BUSY_WITHOUT_THREADS";

// The helper: this program again, started fresh (no threads of the test runner's in it), as the
// user nobody (root's threads are not counted) under a limit of no processes. It prints what the
// wait showed of itself.
int waitWithoutThreads(int argc, char **argv)
{
#ifdef Q_OS_WIN
    // Windows has no limit on a user's processes that would stop a thread from starting.
    Q_UNUSED(argc);
    Q_UNUSED(argv);
    return Unavailable;
#else
    if (::geteuid() == 0 && (::setgid(Nobody) != 0 || ::setuid(Nobody) != 0))
        return Unavailable;
    QApplication app(argc, argv);
    const rlimit none{0, 0};
    if (::setrlimit(RLIMIT_NPROC, &none) != 0)
        return Unavailable;
    try {
        // Where a thread starts all the same, the case cannot be made here.
        std::thread([] {}).join();
        ::_exit(Unavailable);
    } catch (const std::system_error &) {
    }
    const QStringList seen = waitFor(qgetenv(WithoutThreads) == "throws");
    std::fputs(qPrintable(seen.join(u'\n') + u'\n'), stdout);
    std::fflush(stdout);
    // Nothing more runs here: a leak check at exit needs a thread of its own.
    ::_exit(0);
#endif
}

// What the wait shows where no thread can start, from the helper. Empty where the limit cannot
// be set here.
QStringList waitWithoutRoomForAThread(bool throws)
{
    QProcess helper;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QString::fromLatin1(WithoutThreads), throws ? QStringLiteral("throws") : QStringLiteral("returns"));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    helper.setProcessEnvironment(env);
    helper.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    helper.start(QCoreApplication::applicationFilePath(), {});
    if (!helper.waitForFinished(60000)) {
        helper.kill();
        helper.waitForFinished();
        return {"the helper does not end"};
    }
    if (helper.exitStatus() == QProcess::NormalExit && helper.exitCode() == Unavailable)
        return {};
    QStringList seen = QString::fromUtf8(helper.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts);
    if (helper.exitStatus() != QProcess::NormalExit || helper.exitCode() != 0)
        seen << QStringLiteral("the helper ended with %1").arg(helper.exitStatus() == QProcess::NormalExit ? helper.exitCode() : -1);
    return seen;
}

} // namespace

void tst_Busy::outcomeComesBackToTheCaller_data()
{
    QTest::addColumn<bool>("throws");
    QTest::addColumn<bool>("threadCanStart");
    QTest::newRow("an error of the job") << true << true;
    QTest::newRow("the job, where no thread can start") << false << false;
    QTest::newRow("an error of the job, where no thread can start") << true << false;
}

// What the job gives, its error too, comes back to the caller, and the window is left as it was.
// Where no thread can start (a limit on the user's processes), the job runs on the window's
// thread: the window does not paint meanwhile, but takes no input either, and nothing of the
// wait stays behind.
void tst_Busy::outcomeComesBackToTheCaller()
{
    QFETCH(bool, throws);
    QFETCH(bool, threadCanStart);
    QStringList expected{threadCanStart ? "ran on a worker" : "ran on the window's thread", "busy cursor meanwhile",
                         throws ? "the job's error came back" : "returned", "takes clicks again"};
    const QStringList seen = threadCanStart ? waitFor(throws) : waitWithoutRoomForAThread(throws);
    if (seen.isEmpty())
        QSKIP("no limit on processes can be set here");
    QCOMPARE(seen.join(QStringLiteral("; ")), expected.join(QStringLiteral("; ")));
}

namespace {

// Ways a click reaches a button other than a mouse or a key during the job, and when.
enum class Way { PressBeforeTheJob, PressAtTheStart, PressInTheLastMoment, QueuedClickBeforeTheJob, QueuedClickDuringTheJob };

void press(QPushButton *button)
{
    QAccessible::queryAccessibleInterface(button)->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
}

} // namespace

Q_DECLARE_METATYPE(Way)

void tst_Busy::noHandlerStartsMeanwhile_data()
{
    QTest::addColumn<Way>("way");
    // A press of assistive technology shows the button down and clicks it a moment later.
    QTest::newRow("press of assistive technology just before the job") << Way::PressBeforeTheJob;
    QTest::newRow("press of assistive technology at its start") << Way::PressAtTheStart;
    QTest::newRow("press of assistive technology in its last moment") << Way::PressInTheLastMoment;
    QTest::newRow("click queued before the job") << Way::QueuedClickBeforeTheJob;
    QTest::newRow("click queued during the job") << Way::QueuedClickDuringTheJob;
}

// Whatever way a click reaches a button while the job runs, no handler hanging on it starts:
// neither inside the wait nor after it. The button takes presses again afterwards.
void tst_Busy::noHandlerStartsMeanwhile()
{
    QFETCH(Way, way);
    QWidget window;
    auto *layout = new QVBoxLayout(&window);
    auto *button = new QPushButton("press", &window);
    auto *probe = new Probe;
    layout->addWidget(button);
    layout->addWidget(probe);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    int handled = 0;
    connect(button, &QPushButton::clicked, this, [&] { ++handled; });

    // Runs on the window's thread while the job waits for it.
    auto onTheWindow = [&](const std::function<void()> &what) {
        QMetaObject::invokeMethod(button, what, Qt::QueuedConnection);
        QCoreApplication::postEvent(probe, new QEvent(QEvent::User));
        probe->reached.acquire();
    };
    if (way == Way::PressBeforeTheJob)
        press(button);
    if (way == Way::QueuedClickBeforeTheJob)
        QMetaObject::invokeMethod(button, &QPushButton::click, Qt::QueuedConnection);
    forms::runWithoutInput([&] {
        if (way == Way::PressAtTheStart) {
            onTheWindow([&] { press(button); });
            QThread::msleep(300);
        } else if (way == Way::PressInTheLastMoment) {
            onTheWindow([&] { press(button); });
        } else if (way == Way::QueuedClickDuringTheJob) {
            onTheWindow([&] { QMetaObject::invokeMethod(button, &QPushButton::click, Qt::QueuedConnection); });
        }
    });
    QVERIFY(!button->isDown());
    QTest::qWait(200);
    QCOMPARE(handled, 0);

    press(button);
    QTRY_COMPARE(handled, 1);
}

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsSet(WithoutThreads))
        return waitWithoutThreads(argc, argv);
    QApplication app(argc, argv);
    app.setAttribute(Qt::AA_Use96Dpi, true);
    tst_Busy test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_busy.moc"
