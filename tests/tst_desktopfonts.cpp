// Every window under the fonts that desktops set: the test desktop's own (DejaVu Sans 9), a
// system whose sans-serif is Noto Sans 9, GNOME's Cantarell 11 read by Qt's GTK platform theme,
// and KDE's Noto Sans 10 from its kdeglobals. Each row shows one window in a helper process of
// its own (fontprobe), with private font and settings folders, and reads back the desktop's font,
// the window's font and each text that does not fit its designed box or lies under a control
// drawn over it.

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <map>
#include <vector>

namespace {

struct Desktop
{
    const char *name;
    QString font;                           // what the desktop sets, as the helper reports it
    std::map<QString, QByteArray> files;    // written into the settings folder
    std::map<QString, QString> environment; // "%1" is the settings folder
};

QByteArray fontconfigPreferring(const char *family)
{
    return QByteArray("<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"urn:fontconfig:fonts.dtd\">\n"
                      "<fontconfig>\n  <include ignore_missing=\"yes\">/etc/fonts/fonts.conf</include>\n")
        + "  <alias binding=\"strong\"><family>sans-serif</family><prefer><family>" + family
        + "</family></prefer></alias>\n  <alias binding=\"strong\"><family>Sans Serif</family><prefer><family>"
        + family + "</family></prefer></alias>\n</fontconfig>\n";
}

const std::vector<Desktop> &desktops()
{
    static const std::vector<Desktop> list = {
        {"default", QStringLiteral("DejaVu Sans 9"), {}, {}},
        {"Noto Sans 9", QStringLiteral("Noto Sans 9"), {{QStringLiteral("fonts.conf"), fontconfigPreferring("Noto Sans")}},
         {{QStringLiteral("FONTCONFIG_FILE"), QStringLiteral("%1/fonts.conf")}}},
        {"GNOME, Cantarell 11", QStringLiteral("Cantarell 11"),
         {{QStringLiteral("gtk-3.0/settings.ini"), "[Settings]\ngtk-font-name=Cantarell 11\n"}},
         {{QStringLiteral("XDG_CURRENT_DESKTOP"), QStringLiteral("GNOME")},
          {QStringLiteral("GSETTINGS_BACKEND"), QStringLiteral("memory")}}},
        {"KDE, Noto Sans 10", QStringLiteral("Noto Sans 10"),
         {{QStringLiteral("kdeglobals"), "[General]\nfont=Noto Sans,10,-1,5,50,0,0,0,0,0\n"}},
         {{QStringLiteral("XDG_CURRENT_DESKTOP"), QStringLiteral("KDE")},
          {QStringLiteral("KDE_SESSION_VERSION"), QStringLiteral("5")}}},
    };
    return list;
}

const char *const Windows[] = {"Install/Form1", "Kovilan/Form2", "Kovilan/form1", "Author/Form2"};

} // namespace

class tst_DesktopFonts : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void everyTextFits_data();
    void everyTextFits();
};

void tst_DesktopFonts::initTestCase()
{
    if (qgetenv("QT_QPA_PLATFORM") != "xcb" || qEnvironmentVariableIsEmpty("DISPLAY"))
        QSKIP("needs an X server (scripts/test starts one)");
}

void tst_DesktopFonts::everyTextFits_data()
{
    QTest::addColumn<int>("desktop");
    QTest::addColumn<QString>("window");
    for (std::size_t d = 0; d < desktops().size(); ++d)
        for (const char *w : Windows)
            QTest::addRow("%s: %s", desktops()[d].name, w) << int(d) << QString::fromLatin1(w);
}

// The desktop's font is what the row sets; the window keeps its family; every label, button and
// text box holds its text inside its designed box, every text box fills its rectangle, and the
// installer's folder list names the distribution folder's subfolders whole.
void tst_DesktopFonts::everyTextFits()
{
    QFETCH(int, desktop);
    QFETCH(QString, window);
    const Desktop &d = desktops()[std::size_t(desktop)];

    QTemporaryDir settings;
    QTemporaryDir folder;
    QVERIFY(settings.isValid() && folder.isValid());
    for (const auto &[name, content] : d.files) {
        QVERIFY(QDir(settings.path()).mkpath(QFileInfo(name).path()));
        QFile f(settings.filePath(name));
        QVERIFY(f.open(QIODevice::WriteOnly) && f.write(content) == content.size());
    }
    QCOMPARE(QProcess::execute(QStringLiteral("cp"), {QStringLiteral("-a"), QStringLiteral(SAMPLE_DIR "/."), folder.path()}), 0);

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Nothing of the user's own settings or caches, and no desktop but the row's.
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), settings.path());
    env.insert(QStringLiteral("XDG_CACHE_HOME"), settings.filePath(QStringLiteral("cache")));
    for (const char *v : {"XDG_CURRENT_DESKTOP", "KDE_SESSION_VERSION", "QT_QPA_PLATFORMTHEME", "QT_STYLE_OVERRIDE",
                          "GSETTINGS_BACKEND", "QT_SCALE_FACTOR", "QT_FONT_DPI"})
        env.remove(QLatin1String(v));
    for (const auto &[name, value] : d.environment)
        env.insert(name, value.contains(QLatin1String("%1")) ? value.arg(settings.path()) : value);

    QProcess probe;
    probe.setProcessEnvironment(env);
    probe.setWorkingDirectory(folder.path());
    probe.start(QStringLiteral(FONTPROBE), {window});
    QVERIFY2(probe.waitForFinished(60000), "the helper does not end");
    const QString err = QString::fromLocal8Bit(probe.readAllStandardError());
    QVERIFY2(probe.exitStatus() == QProcess::NormalExit && probe.exitCode() == 0, qPrintable(err));
    const QStringList lines = QString::fromUtf8(probe.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts);
    QVERIFY2(lines.size() >= 2, qPrintable(err));

    QCOMPARE(lines[0], QStringLiteral("desktop: ") + d.font);
    const QString family = d.font.section(u' ', 0, -2);
    QVERIFY2(lines[1].startsWith(QStringLiteral("window: ") + family + u' '), qPrintable(lines[1]));
    QCOMPARE(lines.mid(2).join(u'\n'), QString());
}

QTEST_MAIN(tst_DesktopFonts)
#include "tst_desktopfonts.moc"
