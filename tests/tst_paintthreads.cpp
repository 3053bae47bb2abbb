// Painting where no thread can start: Kovilan's window, left alone until Qt's thread pool has let
// its idle threads go and a limit on the user's processes is reached meanwhile, paints all of
// itself again when resized and still ends as usual.

#include "form1.h"

#include <platform.h>

#include <QApplication>
#include <QDir>
#include <QProcess>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QTest>
#include <QThreadPool>
#include <QTimer>
#include <cstdio>
#include <system_error>
#include <thread>
#include <sys/resource.h>
#include <unistd.h>

namespace {

constexpr uid_t Nobody = 65534;
constexpr int Unavailable = 77; // the helper's exit code: the case cannot be made here
const char *const Helper = "TST_PAINTTHREADS_HELPER";

void say(const QByteArray &line)
{
    std::fputs((line + '\n').constData(), stdout);
    std::fflush(stdout);
}

// Tells each paint of the window once it is done: a posted call runs only after the paint has
// returned, so a paint that never ends is never told.
class PaintReporter : public QObject
{
public:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Paint && watched->isWidgetType()
            && static_cast<QWidget *>(watched)->isWindow())
            QTimer::singleShot(0, [] { say("painted"); });
        return false;
    }
};

// The helper: this program again, as the user nobody where the test runs as root (root's
// processes are not counted against a limit), showing Kovilan's editor window. It answers lines
// on its standard input: "limit" sets its limit on processes to none, "quit" ends it.
int showWindow(int argc, char **argv)
{
    if (::geteuid() == 0 && (::setgid(Nobody) != 0 || ::setuid(Nobody) != 0))
        return Unavailable;
    QApplication app(argc, argv);
    // Qt's pool lets an idle thread go after half a minute; here at once, so that the window
    // need not be left alone that long.
    QThreadPool::globalInstance()->setExpiryTimeout(0);
    forms::keepPaintingThreads();

    PaintReporter reporter;
    auto *form = new EditorForm;
    form->installEventFilter(&reporter);
    form->showForm();
    say("window " + QByteArray::number(form->winId()));

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        char line[64] = {};
        const ssize_t n = ::read(STDIN_FILENO, line, sizeof line - 1);
        const QByteArray command = QByteArray(line, n > 0 ? int(n) : 0).trimmed();
        if (n <= 0 || command == "quit") {
            input.setEnabled(false);
            delete form;
            app.quit();
        } else if (command == "limit") {
            const rlimit none{0, 0};
            bool threadStarts = ::setrlimit(RLIMIT_NPROC, &none) != 0;
            try {
                std::thread([] {}).join();
                threadStarts = true;
            } catch (const std::system_error &) {
            }
            say(threadStarts ? "a thread still starts" : "no thread can start");
        }
    });
    const int status = app.exec();
    say("ended");
    // Nothing more runs here: a leak check at exit needs a thread of its own.
    ::_exit(status);
}

} // namespace

class tst_PaintThreads : public QObject
{
    Q_OBJECT
private slots:
    void repaintsWhereNoThreadCanStart();
};

// Shown, then left alone with no thread to be had: resized, the window paints again at once, and
// the program still ends when asked.
void tst_PaintThreads::repaintsWhereNoThreadCanStart()
{
    if (QGuiApplication::platformName() != "xcb")
        QSKIP("needs an X server with a window manager (scripts/test starts one)");
    const QString xdotool = QStandardPaths::findExecutable(QStringLiteral("xdotool"));
    if (xdotool.isEmpty())
        QSKIP("needs xdotool");

    QProcess helper;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QString::fromLatin1(Helper), QStringLiteral("1"));
    // The user nobody can neither use the test session's runtime folder nor write a home.
    env.remove(QStringLiteral("XDG_RUNTIME_DIR"));
    env.insert(QStringLiteral("HOME"), QDir::tempPath());
    helper.setProcessEnvironment(env);
    helper.setWorkingDirectory(QStringLiteral(SAMPLE_DIR));
    helper.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    helper.start(QCoreApplication::applicationFilePath(), {});
    QVERIFY(helper.waitForStarted());
    auto cleanup = qScopeGuard([&] {
        helper.kill();
        helper.waitForFinished();
    });

    QByteArrayList lines;
    auto heard = [&](const QByteArray &what) {
        while (helper.canReadLine())
            lines << helper.readLine().trimmed();
        return lines.count(what);
    };
    QTRY_VERIFY_WITH_TIMEOUT(heard("painted") > 0 || helper.state() == QProcess::NotRunning, 30000);
    if (helper.state() == QProcess::NotRunning && helper.exitCode() == Unavailable)
        QSKIP("the test cannot run as another user here");
    QVERIFY2(heard("painted") > 0, "the window never painted");
    QByteArray window;
    for (const QByteArray &line : std::as_const(lines))
        if (line.startsWith("window "))
            window = line.mid(7);
    QVERIFY(!window.isEmpty());

    helper.write("limit\n");
    QTRY_VERIFY_WITH_TIMEOUT(heard("no thread can start") + heard("a thread still starts") > 0, 30000);
    if (heard("a thread still starts"))
        QSKIP("no limit on processes can be set here");

    // Made larger from outside, as a window manager restoring it does: all of it is painted anew
    // (an uncovered window is only shown again from what was painted before).
    const int paintsBefore = heard("painted");
    QCOMPARE(QProcess::execute(xdotool, {"windowsize", "--sync", QString::fromLatin1(window), "800", "700"}), 0);
    QTRY_VERIFY2_WITH_TIMEOUT(heard("painted") > paintsBefore, "the window does not paint again", 30000);

    helper.write("quit\n");
    QTRY_VERIFY2_WITH_TIMEOUT(helper.state() == QProcess::NotRunning, "the program does not end", 30000);
    QCOMPARE(helper.exitStatus(), QProcess::NormalExit);
    QCOMPARE(helper.exitCode(), 0);
}

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsSet(Helper))
        return showWindow(argc, argv);
    QApplication app(argc, argv);
    tst_PaintThreads test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_paintthreads.moc"
