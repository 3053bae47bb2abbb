// Waiting for long work: the window keeps painting, takes no input, and input that arrived
// meanwhile is dropped rather than delivered once the work is over.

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
#include <sys/resource.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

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

constexpr uid_t Nobody = 65534;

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

// The same in a child process that can start no thread (the user nobody under a limit of no
// processes; root's threads are not counted). Empty where the limit cannot be set here.
QStringList waitWithoutRoomForAThread(bool throws)
{
    int out[2];
    if (::pipe(out) != 0)
        return {"no pipe"};
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(out[0]);
        QByteArray said;
        const rlimit none{0, 0};
        if ((::geteuid() == 0 && (::setgid(Nobody) != 0 || ::setuid(Nobody) != 0)) || ::setrlimit(RLIMIT_NPROC, &none) != 0) {
            said = "unavailable";
        } else {
            try {
                std::thread([] {}).join();
                said = "a thread started";
            } catch (const std::system_error &) {
                // Whatever happens, the child never returns into the test runner.
                try {
                    said = waitFor(throws).join('\n').toUtf8();
                } catch (...) {
                    said = "an exception came out";
                }
            }
        }
        [[maybe_unused]] const auto written = ::write(out[1], said.constData(), std::size_t(said.size()));
        ::_exit(0);
    }
    ::close(out[1]);
    QByteArray said;
    char chunk[512];
    for (ssize_t n; (n = ::read(out[0], chunk, sizeof chunk)) > 0;)
        said.append(chunk, n);
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status))
        said += "\nthe child ended on signal " + QByteArray::number(WTERMSIG(status));
    if (said == "unavailable")
        return {};
    return QString::fromUtf8(said).split('\n');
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

QTEST_MAIN(tst_Busy)
#include "tst_busy.moc"
