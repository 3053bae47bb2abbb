/*
 * Sets up the end-to-end harness. Bus runs a dbus-daemon, and Program copies its address at
 * construction, so the Bus must be started first. Program copies the sample folder and the built
 * binaries into a temporary directory, then starts one binary there with an environment pointing
 * at that bus. Calls to setEnvironment must come before start. The free functions ask the X server
 * about windows through run, calling xdotool, xwininfo or xprop and parsing their text output.
 * Both destructors terminate their process and kill it if it has not ended after 5 s.
 */
#include "session.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QPixmap>
#include <QProcess>
#include <QRegularExpression>
#include <QScreen>
#include <QStorageInfo>
#include <QThread>

namespace e2e {

// The build must define these macros.
QString sourceDir() { return QStringLiteral(TRIVALON_SOURCE_DIR); }
QString binaryDir() { return QStringLiteral(TRIVALON_BINARY_DIR); }

// Waits up to 20 s. On a timeout the process is killed and reaped before returning, with an empty
// result and exit code -1. A crash also gives -1, and standard error is not returned.
QString run(const QString &program, const QStringList &args, int *exitCode)
{
    QProcess p;
    p.start(program, args);
    if (!p.waitForFinished(20000)) {
        p.kill();
        p.waitForFinished();
        if (exitCode)
            *exitCode = -1;
        return {};
    }
    if (exitCode)
        *exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    return QString::fromUtf8(p.readAllStandardOutput());
}

bool xdotool(const QStringList &args)
{
    int code = -1;
    // A timeout or a crash leaves code at -1, which counts as failure.
    run(QStringLiteral("xdotool"), args, &code);
    return code == 0;
}

Bus::Bus()
{
    // --print-address writes the address on standard output, and --nofork keeps the daemon as this
    // child, so terminate reaches it.
    daemon_.start(QStringLiteral("dbus-daemon"),
                  {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address")});
    if (!daemon_.waitForStarted(10000)) {
        error_ = QStringLiteral("dbus-daemon does not start");
        return;
    }
    // The loop has no body; its condition waits until a whole line is ready or 10 s pass with no
    // new data.
    while (!daemon_.canReadLine() && daemon_.waitForReadyRead(10000)) {
    }
    // The newline is trimmed off; an empty result means the daemon gave no address.
    address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
    if (address_.isEmpty())
        error_ = QStringLiteral("dbus-daemon gave no address");
}

Bus::~Bus()
{
    // The accessibility bus launcher and registry end with the session bus they belong to.
    daemon_.terminate();
    if (!daemon_.waitForFinished(5000)) {
        daemon_.kill();
        daemon_.waitForFinished();
    }
}

// The address is copied now, so a Bus that failed passes an empty address.
Program::Program(const Bus &bus, const QString &name, double scale)
    : name_(name), scale_(scale), busAddress_(bus.address())
{
}

Program::~Program()
{
    if (process_.state() != QProcess::NotRunning) {
        process_.terminate();
        if (!process_.waitForFinished(5000)) {
            process_.kill();
            process_.waitForFinished();
        }
    }
}

bool Program::start()
{
    // QTemporaryDir may fail to create its directory.
    if (!dir_.isValid())
        return false;
    // The distribution folder as it ships: the sample files with the three programs beside them.
    const int code = QProcess::execute(QStringLiteral("cp"), {QStringLiteral("-a"), sourceDir() + QStringLiteral("/sample/."), dir_.path()});
    if (code != 0)
        return false;
    for (const char *p : {"Install", "Kovilan", "Author"}) {
        const QString exe = binaryDir() + QStringLiteral("/bin/") + QLatin1String(p);
        // A binary that was not built is skipped; start fails later only if name_ is among the
        // missing ones.
        if (QFile::exists(exe) && !QFile::copy(exe, dir_.path() + u'/' + QLatin1String(p)))
            return false;
    }
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), busAddress_);
    env.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    // Scaling variables inherited from the parent are removed, so only scale_ decides the scaling.
    for (const char *v : {"QT_SCALE_FACTOR", "QT_SCREEN_SCALE_FACTORS", "QT_AUTO_SCREEN_SCALE_FACTOR",
                          "QT_ENABLE_HIGHDPI_SCALING", "QT_FONT_DPI"})
        env.remove(QLatin1String(v));
    if (scale_ != 1.0)
        env.insert(QStringLiteral("QT_SCALE_FACTOR"), QString::number(scale_));
    // Entries are applied last and in order, so they override everything above, and a later entry
    // for the same name wins. No value removes the variable.
    for (const auto &[name, value] : environment_) {
        if (value)
            env.insert(name, *value);
        else
            env.remove(name);
    }
    process_.setProcessEnvironment(env);
    process_.setWorkingDirectory(dir_.path());
    // Merged, so output() returns standard error and standard output together.
    process_.setProcessChannelMode(QProcess::MergedChannels);
    process_.start(dir_.path() + u'/' + name_, {});
    return process_.waitForStarted(10000);
}

QString Program::driveShown() const
{
    const QStorageInfo volume(dir_.path());
    const QString root = QDir::toNativeSeparators(volume.rootPath());
    // For example, a volume mounted at /mnt with the label data shows as "/mnt [data]".
    return volume.name().isEmpty() ? root : root + QStringLiteral(" [") + volume.name() + u']';
}

qulonglong Program::window(const QString &caption) const
{
    // Lists the ids of the process's visible windows, one per line. Each id is then named by
    // another xdotool call, and the first exact title match is returned.
    const QString ids = run(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                                        QStringLiteral("--pid"), QString::number(pid())});
    for (const QString &id : ids.split(u'\n', Qt::SkipEmptyParts))
        if (windowName(id.toULongLong()) == caption)
            return id.toULongLong();
    return 0;
}

QString windowName(qulonglong window)
{
    QString name = run(QStringLiteral("xdotool"), {QStringLiteral("getwindowname"), QString::number(window)});
    // xdotool ends the name with a newline.
    if (name.endsWith(u'\n'))
        name.chop(1);
    return name;
}

QRect clientRect(qulonglong window)
{
    const QString info = run(QStringLiteral("xwininfo"), {QStringLiteral("-id"), QString::number(window)});
    // Reads a labelled integer from xwininfo's text, such as "Width: 640" giving 640, or -1 when
    // the label is missing.
    auto field = [&](const char *label) {
        const QRegularExpression re(QStringLiteral("%1:\\s*(-?\\d+)").arg(QLatin1String(label)));
        const auto m = re.match(info);
        return m.hasMatch() ? m.captured(1).toInt() : -1;
    };
    return QRect(field("Absolute upper-left X"), field("Absolute upper-left Y"), field("Width"), field("Height"));
}

Frame frameExtents(qulonglong window)
{
    const QString out = run(QStringLiteral("xprop"), {QStringLiteral("-id"), QString::number(window),
                                                      QStringLiteral("_NET_FRAME_EXTENTS")});
    // _NET_FRAME_EXTENTS lists left, right, top and bottom, the order of Frame's fields. No match
    // gives an all-zero Frame.
    const auto m = QRegularExpression(QStringLiteral("=\\s*(\\d+),\\s*(\\d+),\\s*(\\d+),\\s*(\\d+)")).match(out);
    if (!m.hasMatch())
        return {};
    return Frame{m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt(), m.captured(4).toInt()};
}

QImage grabScreen(const QRect &rect)
{
    QScreen *screen = QGuiApplication::primaryScreen();
    // Window id 0 grabs from the whole screen, so rect is in screen coordinates.
    return screen->grabWindow(0, rect.x(), rect.y(), rect.width(), rect.height()).toImage();
}

} // namespace e2e
