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
    void errorsComeBackToTheCaller();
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

void tst_Busy::errorsComeBackToTheCaller()
{
    QVERIFY_THROWS_EXCEPTION(std::runtime_error,
                             forms::runWithoutInput([] { throw std::runtime_error("disk full"); }));
    QVERIFY(!QApplication::overrideCursor());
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
