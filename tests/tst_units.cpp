/*
 * Data-driven Qt tests check the forms library's plain conversions: twips to pixels, BGR words to
 * colours, folder joining, column placement, disk names to text and back, the choice of Qt
 * platform plugin, and file-list pattern matching. Each test slot takes its rows from the matching
 * `_data` slot through QFETCH and compares one library call against the expected column. Only the
 * pattern test touches the disk: it builds a temporary folder, and on Windows it also sets a file
 * attribute.
 */
#include <filelist.h>
#include <filenames.h>
#include <form1design.h>
#include <platform.h>
#include <units.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

class tst_Units : public QObject
{
    Q_OBJECT
private slots:
    void pixels_data();
    void pixels();
    void colours_data();
    void colours();
    void joinPath_data();
    void joinPath();
    void columnLeft_data();
    void columnLeft();
    void names_data();
    void names();
    void platform_data();
    void platform();
    void filePattern_data();
    void filePattern();
};

// Pixels are twips times dpi over 1440. For example, 9705 × 96 / 1440 = 647.
void tst_Units::pixels_data()
{
    QTest::addColumn<int>("twips");
    QTest::addColumn<double>("dpi");
    QTest::addColumn<int>("pixels");
    QTest::newRow("installer width at 96") << 9705 << 96.0 << 647;
    QTest::newRow("control column left") << 8040 << 96.0 << 536;
    QTest::newRow("editor height") << 6555 << 96.0 << 437;
    // 8 twips at 96 dpi give 0.533 pixels, which rounds up to 1, while 7 twips give 0.467, which
    // rounds down to 0. Together the two rows pin the rounding to nearest rather than truncation.
    QTest::newRow("odd twips round") << 8 << 96.0 << 1;
    QTest::newRow("seven twips round down") << 7 << 96.0 << 0;
    QTest::newRow("144 dpi") << 1440 << 144.0 << 144;
    QTest::newRow("zero") << 0 << 96.0 << 0;
}

void tst_Units::pixels()
{
    QFETCH(int, twips);
    QFETCH(double, dpi);
    QFETCH(int, pixels);
    QCOMPARE(forms::pixelsFromTwips(twips, dpi), pixels);
}

// The integer is read as blue, green and red from high byte to low. So 0x0000FFFF has red and
// green at 255, giving yellow.
void tst_Units::colours_data()
{
    QTest::addColumn<uint>("bgr");
    QTest::addColumn<QColor>("colour");
    QTest::newRow("black") << 0x00000000u << QColor(0, 0, 0);
    QTest::newRow("green text") << 0x0000FF00u << QColor(0, 255, 0);
    QTest::newRow("yellow labels") << 0x0000FFFFu << QColor(255, 255, 0);
    QTest::newRow("button green") << 0x0000C000u << QColor(0, 192, 0);
    QTest::newRow("red is the lowest byte") << 0x000000FFu << QColor(255, 0, 0);
    QTest::newRow("blue is the third byte") << 0x00FF0000u << QColor(0, 0, 255);
}

void tst_Units::colours()
{
    QFETCH(uint, bgr);
    QFETCH(QColor, colour);
    QCOMPARE(forms::colorFromBgr(bgr), colour);
}

// Each row checks that exactly one separator stands between folder and name, whether or not the
// folder already ends in one. The name may itself hold a separator.
void tst_Units::joinPath_data()
{
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("joined");
#ifdef Q_OS_WIN
    // A drive root already ends in a backslash, so nothing is added before the name.
    QTest::newRow("root has one separator") << "C:\\" << "Trivalon" << "C:\\Trivalon";
    QTest::newRow("plain folder") << "C:\\Games" << "Trivalon" << "C:\\Games\\Trivalon";
    QTest::newRow("trailing separator") << "D:\\Games\\" << "Trivalon" << "D:\\Games\\Trivalon";
    QTest::newRow("relative with folder") << "C:\\Games" << "Trivalon\\file.bin" << "C:\\Games\\Trivalon\\file.bin";
    QTest::newRow("share") << "\\\\server\\games" << "Trivalon" << "\\\\server\\games\\Trivalon";
    QTest::newRow("cyrillic") << "C:\\Игры" << "Trivalon" << "C:\\Игры\\Trivalon";
#else
    QTest::newRow("root has one separator") << "/" << "Trivalon" << "/Trivalon";
    QTest::newRow("plain folder") << "/home/user" << "Trivalon" << "/home/user/Trivalon";
    QTest::newRow("trailing separator") << "/mnt/disk/" << "Trivalon" << "/mnt/disk/Trivalon";
    QTest::newRow("relative with folder") << "/games" << "Trivalon/file.bin" << "/games/Trivalon/file.bin";
    QTest::newRow("cyrillic") << "/home/игры" << "Trivalon" << "/home/игры/Trivalon";
#endif
}

void tst_Units::joinPath()
{
    QFETCH(QString, folder);
    QFETCH(QString, name);
    QFETCH(QString, joined);
    QCOMPARE(forms::joinPath(folder, name), joined);
}

// The expected left is outer minus width minus 100. For example, 9795 − 1575 − 100 = 8120.
void tst_Units::columnLeft_data()
{
    QTest::addColumn<float>("outer");
    QTest::addColumn<float>("width");
    QTest::addColumn<float>("left");
    QTest::newRow("borders of 45 twips") << 9795.0f << 1575.0f << 8120.0f;
    QTest::newRow("no frame") << 9705.0f << 1575.0f << 8030.0f;
    QTest::newRow("maximized 1280 px") << 19200.0f << 1575.0f << 17525.0f;
    // A fractional outer width must carry through unrounded: 9735.5 − 1575 − 100 = 8060.5.
    QTest::newRow("fractional outer width") << 9735.5f << 1575.0f << 8060.5f;
}

void tst_Units::columnLeft()
{
    QFETCH(float, outer);
    QFETCH(float, width);
    QFETCH(float, left);
    QCOMPARE(::columnLeft(outer, width), left);
}

// A name from the disk comes back to the same bytes, and is shown as UTF-8 where it is UTF-8,
// part by part, and as Windows-1251 otherwise.
void tst_Units::names_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("shown");
    QTest::newRow("ASCII") << QByteArray("penguin.gif") << "penguin.gif";
    QTest::newRow("Cyrillic in UTF-8") << QByteArray("\xd0\x9f\xd0\xb8\xd0\xbd.gif") << "Пин.gif";
    QTest::newRow("Cyrillic in Windows-1251") << QByteArray("\xcf\xe8\xed.gif") << "Пин.gif";
    QTest::newRow("a Windows-1251 folder in a UTF-8 path")
        << QByteArray("/home/\xd0\xaf/\xc8\xe3\xf0\xfb/Trivalon") << "/home/Я/Игры/Trivalon";
    // The lambda builds the 128 bytes from 0x80 to 0xff as one name, to be read back unchanged.
    QTest::newRow("every byte from 0x80 to 0xff") << [] {
        QByteArray all;
        for (int b = 0x80; b <= 0xff; ++b)
            all.append(char(b));
        return all;
    }() << QString();
    QTest::newRow("4-byte UTF-8") << QByteArray("\xf0\x9f\x90\xa7.gif") << QStringLiteral("\U0001F427.gif");
    QTest::newRow("UTF-8 of a surrogate is not UTF-8") << QByteArray("\xed\xb2\x80") << QString();
    QTest::newRow("overlong slash is not UTF-8") << QByteArray("\xc0\xaf") << "АЇ";
    QTest::newRow("cut UTF-8") << QByteArray("a\xd0") << "aР";
}

// Every row must come back to the same bytes through `nameFromDisk` and `nameToDisk`. The shown
// form is compared only when the row gives one.
void tst_Units::names()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, shown);
    const QString name = forms::nameFromDisk(bytes);
    QCOMPARE(forms::nameToDisk(name), bytes);
    // The rows' paths are written with "/": each is taken in the platform's own form.
    if (!shown.isEmpty())
        QCOMPARE(forms::shownName(QDir::toNativeSeparators(name)), QDir::toNativeSeparators(shown));
    // Any surrogate in the shown name must also appear in the expected text, so a half pair left
    // over from bad input fails the check.
    for (QChar c : forms::shownName(name))
        QVERIFY2(!c.isSurrogate() || shown.contains(c), "a stray surrogate is shown");
}

// The user's own choice is passed through as given, even with no display. Otherwise an X server
// selects xcb even inside a Wayland session, Wayland alone selects wayland, and with neither an
// empty result leaves the choice to Qt.
void tst_Units::platform_data()
{
    QTest::addColumn<QByteArray>("users");
    QTest::addColumn<bool>("xServer");
    QTest::addColumn<bool>("wayland");
    QTest::addColumn<QByteArray>("chosen");
    QTest::newRow("Wayland session with Xwayland") << QByteArray() << true << true << QByteArray("xcb");
    QTest::newRow("X11 session") << QByteArray() << true << false << QByteArray("xcb");
    QTest::newRow("Wayland without X server") << QByteArray() << false << true << QByteArray("wayland");
    QTest::newRow("no display at all: Qt decides") << QByteArray() << false << false << QByteArray();
    QTest::newRow("the user's choice wins") << QByteArray("wayland") << true << true << QByteArray("wayland");
    QTest::newRow("the user's choice wins without a display") << QByteArray("offscreen") << false << false
                                                             << QByteArray("offscreen");
}

void tst_Units::platform()
{
    QFETCH(QByteArray, users);
    QFETCH(bool, xServer);
    QFETCH(bool, wayland);
    QFETCH(QByteArray, chosen);
    QCOMPARE(forms::platformFor(users, xServer, wayland), chosen);
}

// The file list's patterns: "*" and "?", letters without regard to case, hidden names only by a
// pattern that starts with a dot, several patterns joined by ";".
void tst_Units::filePattern_data()
{
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<QStringList>("listed");
    // Expected lists are sorted without regard to case, so the comparison checks `matchingFiles`'
    // order as well as its contents.
    QTest::newRow("pictures") << "*.gif" << QStringList{"a.gif", "Penguin.GIF", "Земля.gif"};
    QTest::newRow("one letter") << "?.gif" << QStringList{"a.gif"};
    QTest::newRow("two patterns") << "*.dat;*.GIF" << QStringList{"a.gif", "game.dat", "Penguin.GIF", "Земля.gif"};
    QTest::newRow("hidden by its dot") << ".*" << QStringList{".hidden.gif"};
    // A bare "*" leaves out `.hidden.gif`, because hidden names appear only under a pattern that
    // begins with a dot.
    QTest::newRow("everything shown") << "*" << QStringList{"a.gif", "a.gif.bak", "agif", "game.dat", "Penguin.GIF", "Земля.gif"};
}

// A fresh `QTemporaryDir` per row gives `matchingFiles` exactly the seven names below. The
// directory is removed when the function returns.
void tst_Units::filePattern()
{
    QFETCH(QString, pattern);
    QFETCH(QStringList, listed);
    QTemporaryDir dir;
    // Each file is opened for writing only to create it, so every file is left empty.
    for (const char *name : {"a.gif", "Penguin.GIF", "Земля.gif", "a.gif.bak", "agif", ".hidden.gif", "game.dat"}) {
        QFile f(dir.filePath(QString::fromUtf8(name)));
        QVERIFY(f.open(QIODevice::WriteOnly));
    }
#ifdef Q_OS_WIN
    // On Windows a name's dot hides nothing, but the lists leave hidden files out whatever the
    // pattern: the file is made hidden there.
    QVERIFY(::SetFileAttributesW(reinterpret_cast<const wchar_t *>(QDir::toNativeSeparators(dir.filePath(".hidden.gif")).utf16()),
                                 FILE_ATTRIBUTE_HIDDEN));
    // On Windows the hidden attribute keeps `.hidden.gif` out of every list, so even ".*" must
    // list nothing.
    if (pattern == u".*")
        listed.clear();
#endif
    QCOMPARE(forms::matchingFiles(dir.path(), pattern), listed);
}

// The `.moc` include is required because the class with Q_OBJECT is declared in this `.cpp` file.
QTEST_MAIN(tst_Units)
#include "tst_units.moc"
