// The programs in a real Wayland session: GNOME's compositor, mutter, runs nested in the test's X
// server with its own Xwayland, on a private session bus and runtime folder. Started as a desktop
// session starts them (WAYLAND_DISPLAY and DISPLAY set, no QT_QPA_PLATFORM), the programs are X11
// clients of Xwayland, where the window manager places, fixes and pins their windows as designed;
// with no X server they run natively on Wayland, and the password still opens the editor.

#include "e2e/atspi.h"
#include "e2e/session.h"
#include "e2e/windows.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <map>
#include <memory>

using namespace e2e;

namespace {

const QString WaylandName = QStringLiteral("trivalon-wayland");
const QString AuthorCaption = QStringLiteral("Автор");
const QString PasswordCaption = QStringLiteral("Энциклопедия. Kovilan. Ввод пароля");

// A tool run against one X server.
QString runOn(const QString &display, const QString &xauthority, const QString &program, const QStringList &args,
              int *exitCode = nullptr)
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), display);
    if (xauthority.isEmpty())
        env.remove(QStringLiteral("XAUTHORITY"));
    else
        env.insert(QStringLiteral("XAUTHORITY"), xauthority);
    p.setProcessEnvironment(env);
    p.start(program, args);
    const bool ended = p.waitForFinished(20000);
    if (exitCode)
        *exitCode = ended && p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    return QString::fromUtf8(p.readAllStandardOutput());
}

QList<int> cardinals(const QString &xpropLine)
{
    QList<int> out;
    const QString values = xpropLine.section(u'=', 1);
    for (const QString &v : values.split(u',', Qt::SkipEmptyParts))
        out << v.trimmed().toInt();
    return out;
}

// mutter as a nested Wayland compositor, with the Xwayland it starts for X11 clients.
class NestedMutter
{
public:
    NestedMutter(const Bus &bus, const QString &runtime) : runtime_(runtime)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus.address());
        // Its settings stay in memory, its files in the private folder.
        env.insert(QStringLiteral("GSETTINGS_BACKEND"), QStringLiteral("memory"));
        for (const char *v : {"HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME"})
            env.insert(QLatin1String(v), runtime);
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        mutter_.setProcessEnvironment(env);
        mutter_.setProcessChannelMode(QProcess::MergedChannels);
        mutter_.start(QStringLiteral("mutter"), {QStringLiteral("--wayland"), QStringLiteral("--nested"),
                                                 QStringLiteral("--wayland-display=") + WaylandName,
                                                 QStringLiteral("--sm-disable")});
    }
    ~NestedMutter()
    {
        mutter_.terminate();
        if (!mutter_.waitForFinished(5000)) {
            mutter_.kill();
            mutter_.waitForFinished();
        }
    }

    // Waits until the compositor, its Xwayland and its X11 window manager answer.
    bool waitUntilReady(QString *why)
    {
        const QRegularExpression announced(QStringLiteral("Using public X11 display (:\\d+)"));
        const bool up = QTest::qWaitFor([&] {
            log_ += QString::fromLocal8Bit(mutter_.readAll());
            const auto m = announced.match(log_);
            if (m.hasMatch())
                display_ = m.captured(1);
            return !display_.isEmpty() || mutter_.state() == QProcess::NotRunning;
        }, 30000);
        if (!up || display_.isEmpty())
            return *why = QStringLiteral("mutter announces no Xwayland: ") + log_, false;
        const bool wm = QTest::qWaitFor([&] {
            const QStringList auth = QDir(runtime_).entryList({QStringLiteral(".mutter-Xwaylandauth.*")}, QDir::Files | QDir::Hidden);
            if (!auth.isEmpty())
                xauthority_ = runtime_ + u'/' + auth.first();
            return runOn(display_, xauthority_, QStringLiteral("xprop"), {QStringLiteral("-root"), QStringLiteral("_NET_SUPPORTING_WM_CHECK")})
                .contains(QLatin1String("window id"));
        }, 30000);
        if (!wm)
            return *why = QStringLiteral("Xwayland has no window manager: ") + log_, false;
        return QFile::exists(runtime_ + u'/' + WaylandName) || (*why = QStringLiteral("no Wayland socket"), false);
    }

    qint64 pid() const { return mutter_.processId(); }
    QString display() const { return display_; }
    QString xauthority() const { return xauthority_; }
    QString x(const QString &program, const QStringList &args) const { return runOn(display_, xauthority_, program, args); }

    // The visible window of the process with this caption on Xwayland; 0 when none.
    qulonglong window(qint64 pid, const QString &caption) const
    {
        for (const QString &id : x(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                                               QStringLiteral("--pid"), QString::number(pid)})
                                     .split(u'\n', Qt::SkipEmptyParts))
            if (x(QStringLiteral("xdotool"), {QStringLiteral("getwindowname"), id}).trimmed() == caption)
                return id.toULongLong();
        return 0;
    }

    // The window with the compositor's frame, in Xwayland's coordinates.
    QRect outerRect(qulonglong window) const
    {
        const QString info = x(QStringLiteral("xwininfo"), {QStringLiteral("-id"), QString::number(window)});
        auto field = [&](const char *label) {
            const auto m = QRegularExpression(QStringLiteral("%1:\\s*(-?\\d+)").arg(QLatin1String(label))).match(info);
            return m.hasMatch() ? m.captured(1).toInt() : -1;
        };
        const QRect client(field("Absolute upper-left X"), field("Absolute upper-left Y"), field("Width"), field("Height"));
        const QList<int> f = cardinals(x(QStringLiteral("xprop"), {QStringLiteral("-id"), QString::number(window),
                                                                    QStringLiteral("_NET_FRAME_EXTENTS")}));
        if (f.size() != 4)
            return client;
        return client.adjusted(-f[0], -f[2], f[1], f[3]);
    }

    // The work area of Xwayland's screen, as the window manager gives it.
    QRect workArea() const
    {
        const QList<int> a = cardinals(x(QStringLiteral("xprop"), {QStringLiteral("-root"), QStringLiteral("_NET_WORKAREA")}));
        return a.size() >= 4 ? QRect(a[0], a[1], a[2], a[3]) : QRect();
    }

private:
    QString runtime_;
    QProcess mutter_;
    QString log_;
    QString display_;
    QString xauthority_;
};

} // namespace

class tst_Wayland : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void x11ClientsOfXwayland_data();
    void x11ClientsOfXwayland();
    void authorCannotBeDragged();
    void nativeWaylandWithoutXServer();

private:
    std::unique_ptr<Program> startInSession(const QString &program, bool withX, const std::map<QString, QString> &extra = {});
    // Drags with the test X server's pointer, as a hand would, from a point of Xwayland's screen.
    void drag(const QPoint &from, const QPoint &by);

    std::unique_ptr<QTemporaryDir> runtime;
    std::unique_ptr<Bus> bus;
    std::unique_ptr<NestedMutter> mutter;
    QString outerDisplay;
};

void tst_Wayland::initTestCase()
{
    outerDisplay = qEnvironmentVariable("DISPLAY");
    if (qgetenv("QT_QPA_PLATFORM") != "xcb" || outerDisplay.isEmpty())
        QSKIP("needs an X server with a window manager (scripts/test starts one)");
    if (QStandardPaths::findExecutable(QStringLiteral("mutter")).isEmpty())
        QFAIL("mutter is not installed (scripts/test installs it)");
    runtime = std::make_unique<QTemporaryDir>();
    QVERIFY(QFile::setPermissions(runtime->path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    bus = std::make_unique<Bus>();
    QVERIFY2(bus->error().isEmpty(), qPrintable(bus->error()));
    mutter = std::make_unique<NestedMutter>(*bus, runtime->path());
    QString why;
    QVERIFY2(mutter->waitUntilReady(&why), qPrintable(why));
}

void tst_Wayland::cleanupTestCase()
{
    mutter.reset();
    bus.reset();
}

std::unique_ptr<Program> tst_Wayland::startInSession(const QString &name, bool withX, const std::map<QString, QString> &extra)
{
    auto program = std::make_unique<Program>(*bus, name);
    program->setEnvironment(QStringLiteral("QT_QPA_PLATFORM"));
    program->setEnvironment(QStringLiteral("XDG_RUNTIME_DIR"), runtime->path());
    program->setEnvironment(QStringLiteral("WAYLAND_DISPLAY"), WaylandName);
    program->setEnvironment(QStringLiteral("XDG_SESSION_TYPE"), QStringLiteral("wayland"));
    if (withX) {
        program->setEnvironment(QStringLiteral("XDG_CURRENT_DESKTOP"), QStringLiteral("GNOME"));
        program->setEnvironment(QStringLiteral("DISPLAY"), mutter->display());
        program->setEnvironment(QStringLiteral("XAUTHORITY"), mutter->xauthority());
    } else {
        program->setEnvironment(QStringLiteral("DISPLAY"));
        program->setEnvironment(QStringLiteral("XAUTHORITY"));
        program->setEnvironment(QStringLiteral("XDG_CURRENT_DESKTOP"));
    }
    for (const auto &[name, value] : extra)
        program->setEnvironment(name, value);
    if (!program->start())
        return nullptr;
    return program;
}

void tst_Wayland::x11ClientsOfXwayland_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<bool>("centred");
    QTest::newRow("Author") << QStringLiteral("Author") << AuthorCaption << true;
    QTest::newRow("Kovilan") << QStringLiteral("Kovilan") << PasswordCaption << true;
    QTest::newRow("Install") << QStringLiteral("Install") << QStringLiteral("Установка программы \"TRIVALON\"") << false;
}

// Each program is a client of Xwayland, and a window designed to stand in the middle of the
// screen stands there, frame included, within a pixel.
void tst_Wayland::x11ClientsOfXwayland()
{
    QFETCH(QString, program);
    QFETCH(QString, caption);
    QFETCH(bool, centred);
    auto p = startInSession(program, true);
    QVERIFY(p);
    qulonglong w = 0;
    QVERIFY2(QTest::qWaitFor([&] { return (w = mutter->window(p->pid(), caption)) != 0; }, 20000),
             qPrintable(QStringLiteral("no X11 window of the program on Xwayland: ") + p->output()));
    if (!centred)
        return;
    const QRect area = mutter->workArea();
    QVERIFY(area.isValid());
    QRect outer;
    auto offCentre = [&] {
        outer = mutter->outerRect(w);
        return std::max(std::abs((outer.left() + outer.right()) - (area.left() + area.right())),
                        std::abs((outer.top() + outer.bottom()) - (area.top() + area.bottom())));
    };
    // Twice the distance between the centres: within a pixel.
    QTRY_VERIFY2(offCentre() <= 2, qPrintable(QStringLiteral("window %1,%2 %3x%4 in %5x%6").arg(outer.x()).arg(outer.y())
                                                  .arg(outer.width()).arg(outer.height()).arg(area.width()).arg(area.height())));
}

void tst_Wayland::drag(const QPoint &from, const QPoint &by)
{
    // The nested compositor is a window of the test X server; Xwayland's screen fills it.
    const QString ids = runOn(outerDisplay, qEnvironmentVariable("XAUTHORITY"), QStringLiteral("xdotool"),
                              {QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--pid"),
                               QString::number(mutter->pid())});
    const QString id = ids.section(u'\n', 0, 0);
    QVERIFY2(!id.isEmpty(), "the nested compositor has no window");
    const QString info = runOn(outerDisplay, qEnvironmentVariable("XAUTHORITY"), QStringLiteral("xwininfo"), {QStringLiteral("-id"), id});
    auto field = [&](const char *label) {
        return QRegularExpression(QStringLiteral("%1:\\s*(-?\\d+)").arg(QLatin1String(label))).match(info).captured(1).toInt();
    };
    const QPoint origin(field("Absolute upper-left X"), field("Absolute upper-left Y"));
    auto xdo = [&](const QStringList &args) {
        int code = -1;
        runOn(outerDisplay, qEnvironmentVariable("XAUTHORITY"), QStringLiteral("xdotool"), args, &code);
        return code == 0;
    };
    const QPoint start = origin + from;
    QVERIFY(xdo({QStringLiteral("mousemove"), QString::number(start.x()), QString::number(start.y())}));
    QTest::qWait(100);
    QVERIFY(xdo({QStringLiteral("mousedown"), QStringLiteral("1")}));
    // The pointer moves in steps a moment apart, as a hand moves it.
    for (int step = 1; step <= 10; ++step) {
        QTest::qWait(30);
        const QPoint p = start + by * step / 10;
        QVERIFY(xdo({QStringLiteral("mousemove"), QString::number(p.x()), QString::number(p.y())}));
    }
    QTest::qWait(100);
    QVERIFY(xdo({QStringLiteral("mouseup"), QStringLiteral("1")}));
}

// Author's allowed actions lack moving and resizing, and a drag of its title bar leaves it where
// it stands; the same drag moves the password window, which may be moved.
void tst_Wayland::authorCannotBeDragged()
{
    const QPoint by(-120, -90);
    struct Case { QString program, caption; bool moves; };
    for (const Case &c : {Case{QStringLiteral("Author"), AuthorCaption, false},
                          Case{QStringLiteral("Kovilan"), PasswordCaption, true}}) {
        auto p = startInSession(c.program, true);
        QVERIFY(p);
        qulonglong w = 0;
        QVERIFY(QTest::qWaitFor([&] { return (w = mutter->window(p->pid(), c.caption)) != 0; }, 20000));
        const QString actions = mutter->x(QStringLiteral("xprop"), {QStringLiteral("-id"), QString::number(w),
                                                                     QStringLiteral("_NET_WM_ALLOWED_ACTIONS")});
        QVERIFY2(actions.contains(QLatin1String("_NET_WM_ACTION")), qPrintable(actions));
        QCOMPARE(actions.contains(QLatin1String("_NET_WM_ACTION_MOVE")), c.moves);
        QCOMPARE(actions.contains(QLatin1String("_NET_WM_ACTION_RESIZE")), c.moves);

        // The frame has arrived, and the window stands still where it was put.
        int titleHeight = 0;
        QTRY_VERIFY((titleHeight = cardinals(mutter->x(QStringLiteral("xprop"), {QStringLiteral("-id"), QString::number(w),
                                                                                  QStringLiteral("_NET_FRAME_EXTENTS")})).value(2)) > 0);
        QRect before;
        QTRY_VERIFY([&] {
            before = mutter->outerRect(w);
            QTest::qWait(200);
            return mutter->outerRect(w) == before;
        }());
        QVERIFY2(titleHeight > 0, "the compositor draws no title bar");
        drag(QPoint(before.center().x(), before.top() + titleHeight / 2), by);
        if (c.moves) {
            QTRY_COMPARE(mutter->outerRect(w).topLeft(), before.topLeft() + by);
        } else {
            QTest::qWait(500);
            QCOMPARE(mutter->outerRect(w), before);
        }
    }
}

// Without an X server the programs run on Wayland itself: Kovilan's password window is mapped
// and made active by the compositor (as Qt's Wayland plugin logs it), with no X11 window at all,
// and the right password, given through the accessibility bus, opens the editor. (Without the
// GNOME desktop named: Qt's GTK theme would bring GTK's own accessibility root into the process.)
void tst_Wayland::nativeWaylandWithoutXServer()
{
    AtSpi a11y(bus->address());
    QVERIFY2(a11y.isConnected(), qPrintable(a11y.error()));
    auto p = startInSession(QStringLiteral("Kovilan"), false,
                            {{QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("qt.qpa.wayland.debug=true")}});
    QVERIFY(p);
    QString log;
    const bool active = QTest::qWaitFor([&] {
        log += p->output();
        return QRegularExpression(QStringLiteral("xdg_toplevel.configure with QSize\\(\\d+, \\d+\\) and .*WindowActive"))
            .match(log).hasMatch();
    }, 20000);
    QVERIFY2(active, qPrintable(log));
    QVERIFY(log.contains(QLatin1String("xdg-shell")));
    QCOMPARE(mutter->x(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--pid"), QString::number(p->pid())}), QString());

    const WindowCase *editor = windowCase(QStringLiteral("Kovilan/form1"));
    QVERIFY(editor);
    QVERIFY2(editor->reach(*p, a11y), "the password window does not take the password");
    const bool opened = QTest::qWaitFor([&] {
        const std::optional<Node> app = a11y.applicationOf(p->pid());
        if (!app)
            return false;
        for (const Node &n : a11y.children(*app))
            if (a11y.name(n) == QLatin1String("Kovilan"))
                return true;
        return false;
    }, 20000);
    QVERIFY2(opened, "the editor does not open");
    QVERIFY(p->isRunning());
}

QTEST_MAIN(tst_Wayland)
#include "tst_wayland.moc"
