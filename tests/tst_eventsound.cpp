// The beep heard through a real sound server: a private PulseAudio with a null sink, whose monitor
// is recorded while the windows fail the way a user makes them fail. The programs' beep is the
// desktop's "bell" event sound; a right password makes no sound at all.

#include <editor/form1.h>
#include <editor/form2.h>
#include <installer/form1.h>

#include <beep.h>
#include <commandbutton.h>
#include <folderlist.h>
#include <textbox.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <functional>
#include <cstring>
#include <memory>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A sound server of the test's own: nothing of the machine's is used or changed.
class SoundServer
{
public:
    explicit SoundServer(const QString &dir) : socket_(dir + QStringLiteral("/native"))
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir);
        env.insert(QStringLiteral("HOME"), dir);
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir);
        env.remove(QStringLiteral("PULSE_SERVER"));
        server_.setProcessEnvironment(env);
        server_.setProcessChannelMode(QProcess::MergedChannels);
        server_.start(QStringLiteral("pulseaudio"),
                      {QStringLiteral("-n"), QStringLiteral("--daemonize=no"), QStringLiteral("--exit-idle-time=-1"),
                       QStringLiteral("--use-pid-file=no"), QStringLiteral("--disallow-exit"),
                       QStringLiteral("--log-target=stderr"), QStringLiteral("-L"),
                       QStringLiteral("module-null-sink sink_name=trivalon"), QStringLiteral("-L"),
                       QStringLiteral("module-native-protocol-unix auth-anonymous=1 socket=") + socket_});
    }
    ~SoundServer()
    {
        server_.terminate();
        if (!server_.waitForFinished(5000)) {
            server_.kill();
            server_.waitForFinished();
        }
    }
    bool waitUntilAnswering()
    {
        return QTest::qWaitFor([&] {
            return server_.state() == QProcess::Running && QFile::exists(socket_)
                && QProcess::execute(QStringLiteral("pactl"), {QStringLiteral("--server=") + address(),
                                                               QStringLiteral("info")}) == 0;
        }, 20000);
    }
    QString address() const { return QStringLiteral("unix:") + socket_; }
    // Nothing is playing: no stream on the sink, twice a quarter of a second apart, so that the
    // tail of an earlier beep, or a beep whose thread was slow to start it, is not recorded.
    bool waitUntilQuiet()
    {
        const auto playing = [&] {
            QProcess pactl;
            pactl.start(QStringLiteral("pactl"), {QStringLiteral("--server=") + address(), QStringLiteral("list"),
                                                  QStringLiteral("short"), QStringLiteral("sink-inputs")});
            return !pactl.waitForFinished(10000) || pactl.exitCode() != 0 || !pactl.readAllStandardOutput().trimmed().isEmpty();
        };
        return QTest::qWaitFor([&] {
            if (playing())
                return false;
            QTest::qWait(250);
            return !playing();
        }, 20000);
    }
    QString log() { return QString::fromLocal8Bit(server_.readAll()); }

private:
    QString socket_;
    QProcess server_;
};

// The recording's format: plain samples, so that a recorder stopped by a signal leaves no header
// that names a wrong length.
const QStringList Samples = {QStringLiteral("--raw"), QStringLiteral("--format=s16le"), QStringLiteral("--rate=44100"),
                             QStringLiteral("--channels=1")};

// The loudest sample of a recording, from 0 to 1, as sox measures it; -1 when it cannot.
double loudest(const QString &raw)
{
    QProcess sox;
    sox.start(QStringLiteral("sox"), {QStringLiteral("-t"), QStringLiteral("raw"), QStringLiteral("-r"), QStringLiteral("44100"),
                                      QStringLiteral("-e"), QStringLiteral("signed"), QStringLiteral("-b"), QStringLiteral("16"),
                                      QStringLiteral("-c"), QStringLiteral("1"), raw, QStringLiteral("-n"), QStringLiteral("stat")});
    if (!sox.waitForFinished(20000))
        return -1;
    const QString report = QString::fromLocal8Bit(sox.readAllStandardError());
    const auto m = QRegularExpression(QStringLiteral("Maximum amplitude:\\s*(-?[0-9.]+)")).match(report);
    return m.hasMatch() ? m.captured(1).toDouble() : -1;
}

} // namespace

class tst_EventSound : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void beepWithoutRoomForAThread();
    void beepNeverWaitsForTheServer();
    void heardOnTheSink_data();
    void heardOnTheSink();

private:
    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<SoundServer> server;
};

void tst_EventSound::initTestCase()
{
    for (const char *tool : {"pulseaudio", "parecord", "pactl", "sox"})
        if (QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty())
            QFAIL(qPrintable(QStringLiteral("%1 is not installed (scripts/test installs it)").arg(QLatin1String(tool))));
    dir = std::make_unique<QTemporaryDir>();
    QVERIFY(dir->isValid());
    QVERIFY(QDir(dir->path()).mkdir(QStringLiteral("pulse")));
    server = std::make_unique<SoundServer>(dir->filePath(QStringLiteral("pulse")));
    QVERIFY2(server->waitUntilAnswering(), qPrintable(server->log()));
    // The programs' sound goes to this server alone.
    qputenv("PULSE_SERVER", server->address().toLocal8Bit());
}

void tst_EventSound::cleanupTestCase()
{
    server.reset();
}

// The first beep of a program that may start no more threads (a limit on the user's processes):
// the beep is the platform's own, and the program goes on. Run first, before any beep of this
// process has started the sound thread.
void tst_EventSound::beepWithoutRoomForAThread()
{
    const pid_t child = ::fork();
    QVERIFY(child >= 0);
    if (child == 0) {
        // Root's threads are not counted against the limit: the child is nobody.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
            ::_exit(3);
        const rlimit none{0, 0};
        if (::setrlimit(RLIMIT_NPROC, &none) != 0)
            ::_exit(3);
        // Whatever happens, the child never returns into the test runner.
        try {
            forms::beep();
        } catch (...) {
            ::_exit(5);
        }
        ::_exit(forms::beepCount() == 1 ? 0 : 4);
    }
    int status = 0;
    QCOMPARE(::waitpid(child, &status, 0), child);
    QVERIFY2(WIFEXITED(status), "the beep ended the program");
    QVERIFY2(WEXITSTATUS(status) != 5, "the beep threw");
    QCOMPARE(WEXITSTATUS(status), 0);
}

// A sound server that takes the connection and never answers: the beep still returns at once,
// and once that server is gone the next beep is heard from the real one.
void tst_EventSound::beepNeverWaitsForTheServer()
{
    const QByteArray path = QFile::encodeName(dir->filePath(QStringLiteral("silent")));
    const int silent = ::socket(AF_UNIX, SOCK_STREAM, 0);
    QVERIFY(silent >= 0);
    auto closeSilent = qScopeGuard([&] { ::close(silent); });
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    QVERIFY(std::size_t(path.size()) < sizeof address.sun_path);
    std::memcpy(address.sun_path, path.constData(), std::size_t(path.size()));
    QVERIFY(::bind(silent, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0);
    QVERIFY(::listen(silent, 8) == 0);

    qputenv("PULSE_SERVER", "unix:" + path);
    QElapsedTimer timer;
    timer.start();
    const int beeps = forms::beepCount();
    forms::beep();
    forms::beep();
    QCOMPARE(forms::beepCount(), beeps + 2);
    // A hang guard, not a measure: a call that waited for the server would never return.
    QVERIFY(timer.elapsed() < 1000);
    QTest::qWait(200);
    closeSilent.dismiss();
    ::close(silent);
    qputenv("PULSE_SERVER", server->address().toLocal8Bit());
}

void tst_EventSound::heardOnTheSink_data()
{
    QTest::addColumn<QString>("window");
    QTest::addColumn<bool>("heard");
    QTest::newRow("wrong password") << QStringLiteral("wrong password") << true;
    QTest::newRow("right password") << QStringLiteral("right password") << false;
    QTest::newRow("save refused") << QStringLiteral("save refused") << true;
    QTest::newRow("installer blocked") << QStringLiteral("installer blocked") << true;
}

void tst_EventSound::heardOnTheSink()
{
    QFETCH(QString, window);
    QFETCH(bool, heard);

    // A distribution folder with a picture, and a folder to install into where the installer's
    // folder is already taken by a file.
    QTemporaryDir work;
    const QString distribution = work.filePath(QStringLiteral("distribution"));
    QVERIFY(QDir().mkpath(distribution));
    QVERIFY(QDir().mkpath(work.filePath(QStringLiteral("games"))));
    QFile taken(work.filePath(QStringLiteral("games/Trivalon")));
    QVERIFY(taken.open(QIODevice::WriteOnly));
    taken.close();
    const QString oldCwd = QDir::currentPath();
    QVERIFY(QDir::setCurrent(distribution));
    auto restore = qScopeGuard([&] { QDir::setCurrent(oldCwd); });

    // The monitor of the sink records everything played on it, with a short latency: what is
    // still buffered when the recorder stops is lost. It starts once the sink is quiet.
    QVERIFY2(server->waitUntilQuiet(), "an earlier sound is still playing");
    const QString raw = work.filePath(QStringLiteral("heard.raw"));
    QProcess recorder;
    recorder.start(QStringLiteral("parecord"), QStringList{QStringLiteral("--server=") + server->address(),
                                                           QStringLiteral("--device=trivalon.monitor"),
                                                           QStringLiteral("--latency-msec=20")}
                                                   + Samples + QStringList{raw});
    QVERIFY(recorder.waitForStarted(10000));
    QTRY_VERIFY_WITH_TIMEOUT(!QProcess().execute(QStringLiteral("sh"), {QStringLiteral("-c"),
        QStringLiteral("pactl --server=%1 list short source-outputs | grep -q .").arg(server->address())}), 10000);

    const int beeps = forms::beepCount();
    std::unique_ptr<forms::Form> form;
    if (window.endsWith(QLatin1String("password"))) {
        auto *password = new PasswordForm;
        form.reset(password);
        password->showForm();
        password->control<forms::TextBox>(QStringLiteral("Text1"))
            ->setText(heard ? QStringLiteral("пингвин") : QStringLiteral("Пингвин"));
        QTest::mouseClick(password->control<forms::CommandButton>(QStringLiteral("Command1")), Qt::LeftButton);
        if (!heard) {
            form.release();
            for (QWidget *w : QApplication::topLevelWidgets())
                w->deleteLater();
        }
    } else if (window == QLatin1String("save refused")) {
        // A name that Windows-1251 cannot write: the save is refused.
        auto *editor = new EditorForm;
        form.reset(editor);
        editor->showForm();
        editor->control<forms::TextBox>(QStringLiteral("Text2"))->setText(QStringLiteral("漢字"));
        QTest::mouseClick(editor->control<forms::CommandButton>(QStringLiteral("Command3")), Qt::LeftButton);
    } else {
        auto *installer = new Form1;
        form.reset(installer);
        installer->showForm();
        installer->control<forms::FolderList>(QStringLiteral("Dir1"))->setPath(work.filePath(QStringLiteral("games")));
        QTest::mouseClick(installer->control<forms::CommandButton>(QStringLiteral("install")), Qt::LeftButton);
    }
    QCOMPARE(forms::beepCount(), beeps + (heard ? 1 : 0));

    // The bell lasts well under a second; two seconds of recording hold it whole.
    QTest::qWait(2000);
    recorder.terminate();
    QVERIFY(recorder.waitForFinished(10000));
    form.reset();
    const double peak = loudest(raw);
    QVERIFY2(peak >= 0, "sox cannot read the recording");
    if (heard)
        QVERIFY2(peak > 0.05, qPrintable(QStringLiteral("the loudest sample is %1").arg(peak)));
    else
        QCOMPARE(peak, 0.0);
}

QTEST_MAIN(tst_EventSound)
#include "tst_eventsound.moc"
