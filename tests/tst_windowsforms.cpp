// The windows as Windows itself sees them, on the windows platform inside Wine's virtual desktop:
// their native styles, client areas, placement, icons and cursor, Install's column against the
// window's outer edge, Author's credits as OCR reads them, a window that must not move, the drives
// Windows lists, and installations into C:\ and into folders, through the window.

#include "installlines.h"
#include "treefixture.h"

#include <beep.h>
#include <commandbutton.h>
#include <drivelist.h>
#include <folderlist.h>
#include <label.h>
#include <platform.h>
#include <units.h>

#include <credits/form2.h>
#include <credits/form2design.h>
#include <editor/form1.h>
#include <editor/form2.h>
#include <installer/form1.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QFontInfo>
#include <QPointer>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <cmath>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <windows.h>

using namespace lines;

namespace {

HWND hwndOf(QWidget *w)
{
    return reinterpret_cast<HWND>(w->winId());
}

QRect windowRect(HWND hwnd)
{
    RECT r;
    ::GetWindowRect(hwnd, &r);
    return QRect(QPoint(r.left, r.top), QPoint(r.right - 1, r.bottom - 1));
}

QSize clientSize(HWND hwnd)
{
    RECT r;
    ::GetClientRect(hwnd, &r);
    return QSize(r.right - r.left, r.bottom - r.top);
}

// The face Windows maps its dialog font "MS Shell Dlg 2" to.
QString dialogFace()
{
    wchar_t face[LF_FACESIZE] = {};
    DWORD size = sizeof face;
    if (::RegGetValueW(HKEY_LOCAL_MACHINE, L"Software\\Microsoft\\Windows NT\\CurrentVersion\\FontSubstitutes",
                       L"MS Shell Dlg 2", RRF_RT_REG_SZ, nullptr, face, &size) != ERROR_SUCCESS)
        return {};
    return QString::fromWCharArray(face);
}

QRect workArea()
{
    RECT r;
    ::SystemParametersInfoW(SPI_GETWORKAREA, 0, &r, 0);
    return QRect(QPoint(r.left, r.top), QPoint(r.right - 1, r.bottom - 1));
}

// The mouse as a hand moves it: absolute moves in steps, the button pressed and let go. The input
// comes from a thread of its own, as from the user's hand: a title-bar drag runs Windows' modal
// move loop inside the program's own thread until the button is let go.
void mouseTo(QPoint p)
{
    INPUT in{};
    in.type = INPUT_MOUSE;
    in.mi.dx = LONG(p.x() * 65535 / (::GetSystemMetrics(SM_CXSCREEN) - 1));
    in.mi.dy = LONG(p.y() * 65535 / (::GetSystemMetrics(SM_CYSCREEN) - 1));
    in.mi.dwFlags = MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE;
    ::SendInput(1, &in, sizeof in);
    ::Sleep(20);
}

void button(bool down)
{
    INPUT in{};
    in.type = INPUT_MOUSE;
    in.mi.dwFlags = down ? MOUSEEVENTF_LEFTDOWN : MOUSEEVENTF_LEFTUP;
    ::SendInput(1, &in, sizeof in);
    ::Sleep(20);
}

// Runs the hand's moves in their own thread while this one goes on handling its messages.
void byHand(const std::function<void()> &moves)
{
    std::atomic<bool> done = false;
    std::thread hand([&] {
        moves();
        done = true;
    });
    while (!done)
        QTest::qWait(20);
    hand.join();
    QTest::qWait(100);
}

// Drags the window's title bar by the offset, in ten steps.
void dragTitleBar(HWND hwnd, QPoint by)
{
    const QRect r = windowRect(hwnd);
    const int frame = ::GetSystemMetrics(SM_CYFRAME);
    const QPoint start(r.center().x(), r.top() + frame + ::GetSystemMetrics(SM_CYCAPTION) / 2);
    byHand([=] {
        mouseTo(start);
        button(true);
        for (int i = 1; i <= 10; ++i)
            mouseTo(start + by * i / 10);
        button(false);
    });
}

// A path of the machine under Wine (a Linux path), as the Windows side reaches it: through Z:.
QString windowsPath(const QString &path)
{
    return path.startsWith(u'/') ? QDir::toNativeSeparators(QStringLiteral("Z:") + path) : path;
}

// The Unix path Wine maps a Windows path to; empty outside Wine.
QString unixPath(const QString &path)
{
    using Convert = char *(CDECL *)(LPCWSTR);
    static const auto convert = reinterpret_cast<Convert>(
        reinterpret_cast<void *>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (!convert)
        return {};
    char *unix = convert(QDir::toNativeSeparators(path).toStdWString().c_str());
    if (!unix)
        return {};
    const QString converted = QString::fromUtf8(unix);
    ::HeapFree(::GetProcessHeap(), 0, unix);
    return converted;
}

// What tesseract read in a picture: its exit status (127 where it is not installed, -1 where it
// never answered), the text and its messages.
struct Reading
{
    int status = -1;
    QString text;
    QString log;
};

// Reads the picture with tesseract, the Linux program, started from Wine through tests/ocr.sh,
// which leaves the text and the status in files of the folder: Wine hands a Windows program
// neither the exit status of a Linux one nor its output.
Reading readText(const QImage &picture, const QString &folder)
{
    const QString png = folder + QStringLiteral("/picture.png");
    const QString out = folder + QStringLiteral("/text");
    Reading reading;
    if (!picture.save(png)) {
        reading.log = QStringLiteral("cannot write ") + png;
        return reading;
    }
    if (!QProcess::startDetached(QStringLiteral("Z:\\bin\\sh"), {QStringLiteral(OCR_SCRIPT), unixPath(png), unixPath(out)})) {
        reading.log = QStringLiteral("cannot start Z:\\bin\\sh");
        return reading;
    }
    QDeadlineTimer deadline(120000);
    while (!QFileInfo::exists(out + QStringLiteral(".status")) && !deadline.hasExpired())
        QTest::qWait(100);
    const auto contents = [](const QString &name) {
        QFile f(name);
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    };
    bool number = false;
    const int status = contents(out + QStringLiteral(".status")).trimmed().toInt(&number);
    reading.status = number ? status : -1;
    reading.text = contents(out + QStringLiteral(".txt"));
    reading.log = contents(out + QStringLiteral(".log"));
    return reading;
}

// The words of a text as OCR is compared by them: lower case, ё read as е, split at whatever is
// neither a letter nor a digit.
QStringList wordsOf(QString text)
{
    text = text.toLower().replace(QChar(0x0451), QChar(0x0435));
    static const QRegularExpression between(QStringLiteral("[^\\p{L}\\p{N}]+"));
    return text.split(between, Qt::SkipEmptyParts);
}

// The share of the expected words found among those read, each read word counted once.
double shareFound(const QStringList &expected, QStringList read)
{
    if (expected.isEmpty())
        return 1.0;
    int found = 0;
    for (const QString &word : expected) {
        const qsizetype at = read.indexOf(word);
        if (at >= 0) {
            read.removeAt(at);
            ++found;
        }
    }
    return double(found) / double(expected.size());
}

// Author's credits as a reader is given them: the window drawn without the Earth (the credits
// reach over it), cut to the labels, in grey, dark on light, four times as large.
QImage creditsPicture(Form2 *form)
{
    QWidget *earth = form->control(QStringLiteral("Image1"));
    earth->hide();
    const QImage shot = form->grab().toImage();
    earth->show();
    QRect labels;
    for (int i = 0; i < Label1Count; ++i)
        labels |= form->Label1(i)->geometry();
    QImage grey = shot.copy(labels.adjusted(-8, -8, 8, 8)).convertToFormat(QImage::Format_Grayscale8);
    grey.invertPixels();
    return grey.scaled(grey.size() * 4, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}
} // namespace

class tst_WindowsForms : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void windowsAsDesigned_data();
    void windowsAsDesigned();
    void installColumnAgainstTheRightEdge_data();
    void installColumnAgainstTheRightEdge();
    void authorTextsReadWhole();
    void authorStaysWhereItIs();
    void authorCursorIsTheProgramsOwn();
    void designFontIsTheDialogFace();
    void authorOkEndsTheProgram();
    void authorScalesWithTheDpi_data();
    void authorScalesWithTheDpi();
    void drives();
    void networkDriveLabelIsReadAside();
    void install_data();
    void install();
    void installOverAFileHeldOpen();

private:
    std::unique_ptr<QTemporaryDir> tmp;
    QString oldCwd;
};

void tst_WindowsForms::init()
{
    tmp = std::make_unique<QTemporaryDir>();
    oldCwd = QDir::currentPath();
}

void tst_WindowsForms::cleanup()
{
    QDir::setCurrent(oldCwd);
    // The windows the test made; their own pop-ups go with them.
    QList<QPointer<QWidget>> windows;
    for (QWidget *w : QApplication::topLevelWidgets())
        if (!w->parentWidget())
            windows.append(w);
    for (const QPointer<QWidget> &w : windows)
        delete w.data();
    tmp.reset();
}

void tst_WindowsForms::windowsAsDesigned_data()
{
    QTest::addColumn<QString>("window");
    QTest::addColumn<QSize>("client");  // pixels at 96 dpi: the designed twips / 15
    QTest::addColumn<int>("present");   // window styles it must have
    QTest::addColumn<int>("absent");    // and must not
    QTest::addColumn<bool>("centred");
    QTest::addColumn<bool>("icon");
    QTest::newRow("Install") << "Install" << QSize(647, 238) << int(WS_SYSMENU | WS_MINIMIZEBOX | WS_MAXIMIZEBOX)
                             << int(WS_THICKFRAME) << false << true;
    QTest::newRow("password window") << "Password" << QSize(399, 95) << int(WS_SYSMENU | WS_MINIMIZEBOX | WS_THICKFRAME)
                                     << int(WS_MAXIMIZEBOX) << true << true;
    QTest::newRow("editor") << "Editor" << QSize(532, 437) << int(WS_SYSMENU | WS_MINIMIZEBOX | WS_THICKFRAME)
                            << int(WS_MAXIMIZEBOX) << true << false;
    QTest::newRow("Author") << "Author" << QSize(461, 300) << 0
                            << int(WS_SYSMENU | WS_MINIMIZEBOX | WS_MAXIMIZEBOX | WS_THICKFRAME) << true << true;
}

void tst_WindowsForms::windowsAsDesigned()
{
    QFETCH(QString, window);
    QFETCH(QSize, client);
    QFETCH(int, present);
    QFETCH(int, absent);
    QFETCH(bool, centred);
    QFETCH(bool, icon);
    QVERIFY(QDir::setCurrent(QStringLiteral(SAMPLE_DIR)));
    forms::Form *form = nullptr;
    if (window == u"Install")
        form = new Form1;
    else if (window == u"Password")
        form = new PasswordForm;
    else if (window == u"Editor")
        form = new EditorForm;
    else
        form = new Form2;
    form->showForm();
    QVERIFY(QTest::qWaitForWindowExposed(form));
    const HWND hwnd = hwndOf(form);
    const LONG style = ::GetWindowLongW(hwnd, GWL_STYLE);
    QCOMPARE(style & present, present);
    QCOMPARE(style & absent, 0);
    QCOMPARE(clientSize(hwnd), client);
    if (centred) {
        // Centred once the frame is known: the whole window, within a pixel.
        QTRY_VERIFY2((windowRect(hwnd).center() - workArea().center()).manhattanLength() <= 2,
                     qPrintable(QStringLiteral("window %1,%2 %3x%4 in %5x%6")
                                    .arg(windowRect(hwnd).x()).arg(windowRect(hwnd).y())
                                    .arg(windowRect(hwnd).width()).arg(windowRect(hwnd).height())
                                    .arg(workArea().width()).arg(workArea().height())));
    }
    // The dialog face at 8 points, fitted to the boxes: the installer, the password window and
    // the editor hold it whole. (In Author the line of the game's dates is a pixel wider than its
    // box in Wine's Tahoma at 8 points, and the window takes 7.5.)
    QVERIFY(!dialogFace().isEmpty());
    QCOMPARE(QFontInfo(form->font()).family(), dialogFace());
    if (window == u"Author")
        QVERIFY(form->font().pointSizeF() <= 8.0 && form->font().pointSizeF() >= 7.0);
    else
        QCOMPARE(form->font().pointSizeF(), 8.0);
    const auto big = ::SendMessageW(hwnd, WM_GETICON, ICON_BIG, 0);
    const auto small = ::SendMessageW(hwnd, WM_GETICON, ICON_SMALL, 0);
    QCOMPARE(big != 0 || small != 0, icon);
}

// Install's column stands against the right edge as Windows measures the window: each control's
// left is the window's outer width (GetWindowRect, borders included) less the control's width and
// 100 twips (6.67 pixels at 96 dpi), within a pixel; maximized too, where the frame reaches past
// the screen's edges.
void tst_WindowsForms::installColumnAgainstTheRightEdge_data()
{
    QTest::addColumn<QString>("control");
    QTest::addColumn<bool>("maximized");
    for (const char *name : {"DISK", "Drive1", "KATALOG", "Dir1", "install"}) {
        QTest::addRow("%s", name) << QString::fromLatin1(name) << false;
        QTest::addRow("%s, maximized", name) << QString::fromLatin1(name) << true;
    }
}

void tst_WindowsForms::installColumnAgainstTheRightEdge()
{
    QFETCH(QString, control);
    QFETCH(bool, maximized);
    QVERIFY(QDir::setCurrent(QStringLiteral(SAMPLE_DIR)));
    auto *form = new Form1;
    form->showForm();
    QVERIFY(QTest::qWaitForWindowExposed(form));
    const HWND hwnd = hwndOf(form);
    if (maximized) {
        const int normalWidth = windowRect(hwnd).width();
        ::ShowWindow(hwnd, SW_MAXIMIZE);
        QTRY_VERIFY(::IsZoomed(hwnd) && windowRect(hwnd).width() > normalWidth);
    }
    QWidget *w = form->control(control);
    QVERIFY(w);
    // Where the control stands in the client area, as Windows maps it.
    const auto clientLeft = [&] {
        POINT origin{0, 0};
        ::ClientToScreen(hwnd, &origin);
        return w->mapToGlobal(QPoint(0, 0)).x() - int(origin.x);
    };
    const auto designed = [&] {
        return windowRect(hwnd).width() - w->width() - 100.0 * form->dpi() / 1440.0;
    };
    QTRY_VERIFY2(std::abs(clientLeft() - designed()) <= 1.0,
                 qPrintable(QStringLiteral("%1 at %2, designed at %3 (window %4 wide, control %5)")
                                .arg(control).arg(clientLeft()).arg(designed(), 0, 'f', 2)
                                .arg(windowRect(hwnd).width()).arg(w->width())));
}

// Author's credits read back from its window by OCR (tesseract, in Russian and English) come out
// word for word but for OCR's own slips: 0.92 of the words here. Drawn with the left stem of most
// letters cut off, as Wine's unsmoothed Tahoma at 10 pixels was, 0.22 are.
void tst_WindowsForms::authorTextsReadWhole()
{
    if (unixPath(QDir::tempPath()).isEmpty())
        QSKIP("the credits are read by the Linux tesseract, started from Wine");
    auto *author = new Form2;
    author->showForm();
    QVERIFY(QTest::qWaitForWindowExposed(author));
    const QImage picture = creditsPicture(author);
    const Reading reading = readText(picture, tmp->path());
    if (reading.status == 127)
        QSKIP(qPrintable(reading.log.trimmed()));
    QVERIFY2(reading.status == 0, qPrintable(QStringLiteral("tesseract: status %1: %2").arg(reading.status).arg(reading.log)));

    QStringList expected;
    for (int i = 0; i < Label1Count; ++i)
        expected << wordsOf(author->Label1(i)->text());
    const double share = shareFound(expected, wordsOf(reading.text));
    const QString shown = QStringLiteral("%1 of the words read at %2 pixels (%3 pt); read:\n%4")
                              .arg(share, 0, 'f', 2)
                              .arg(QFontInfo(author->font()).pixelSize())
                              .arg(author->font().pointSizeF())
                              .arg(reading.text.trimmed());
    qInfo().noquote() << shown;
    // TRIVALON_OCR_KEEP names a file to keep the picture read in, to look at.
    if (const QByteArray keep = qgetenv("TRIVALON_OCR_KEEP"); !keep.isEmpty())
        picture.save(QString::fromLocal8Bit(keep));
    QVERIFY2(share >= 0.6, qPrintable(shown));
}

// Author cannot be moved: the system menu has no Move (it has no system menu at all), a Move sent
// as Windows sends it from the keyboard or a title-bar drag is refused, and a drag of its title bar
// leaves it where it is. The same drag moves the password window, which may move, by the drag.
void tst_WindowsForms::authorStaysWhereItIs()
{
    auto *author = new Form2;
    author->showForm();
    QVERIFY(QTest::qWaitForWindowExposed(author));
    const HWND hwnd = hwndOf(author);
    QTRY_VERIFY((windowRect(hwnd).center() - workArea().center()).manhattanLength() <= 2);
    const QRect before = windowRect(hwnd);

    // Move as the system menu or Alt+Space gives it, then the pointer moved and a click, which
    // ends Windows' move loop wherever the window then is.
    // The hand waits until the message has been handled: a window that moves is then in the loop.
    const auto moveFromTheMenu = [](HWND window) {
        const QPoint from = windowRect(window).center();
        ::PostMessageW(window, WM_SYSCOMMAND, SC_MOVE, 0);
        byHand([=] {
            ::Sleep(300);
            for (int i = 1; i <= 10; ++i)
                mouseTo(from + QPoint(6, 4) * i);
            button(true);
            button(false);
        });
    };
    moveFromTheMenu(hwnd);
    QCOMPARE(windowRect(hwnd), before);

    dragTitleBar(hwnd, QPoint(60, 40));
    QCOMPARE(windowRect(hwnd), before);

    // The shell moves a window without the Move command: Aero Snap and Win+arrows set its place
    // as any program can, from outside the window's thread. Author keeps its place, and after
    // being minimized comes back to it.
    const auto moveFromOutside = [](HWND window, QPoint to) {
        byHand([=] { ::SetWindowPos(window, nullptr, to.x(), to.y(), 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE); });
    };
    moveFromOutside(hwnd, before.topLeft() + QPoint(50, 30));
    QCOMPARE(windowRect(hwnd), before);
    moveFromOutside(hwnd, QPoint(0, 0));
    QCOMPARE(windowRect(hwnd), before);
    ::ShowWindow(hwnd, SW_MINIMIZE);
    QTRY_VERIFY(::IsIconic(hwnd));
    ::ShowWindow(hwnd, SW_RESTORE);
    QTRY_VERIFY(!::IsIconic(hwnd));
    QTRY_COMPARE(windowRect(hwnd), before);
    delete author;

    auto *password = new PasswordForm;
    password->showForm();
    QVERIFY(QTest::qWaitForWindowExposed(password));
    const HWND movable = hwndOf(password);
    QTRY_VERIFY((windowRect(movable).center() - workArea().center()).manhattanLength() <= 2);
    const QRect start = windowRect(movable);
    dragTitleBar(movable, QPoint(60, 40));
    QTRY_COMPARE(windowRect(movable), start.translated(60, 40));
    // The same Move from the menu does move a window that may move.
    moveFromTheMenu(movable);
    QTRY_VERIFY(windowRect(movable).topLeft() != start.translated(60, 40).topLeft());
    QCOMPARE(windowRect(movable).size(), start.size());
    moveFromOutside(movable, start.topLeft() + QPoint(50, 30));
    QTRY_COMPARE(windowRect(movable), start.translated(50, 30));
}

// Over Author the pointer is the program's own cursor, 32 by 32, with its hot spot top-left.
// The designs' font is Windows' dialog font, "MS Shell Dlg 2": the face the system maps it to,
// at 8 points.
void tst_WindowsForms::designFontIsTheDialogFace()
{
    const QFont font = forms::designFont(QFont());
    QCOMPARE(QFontInfo(font).family(), dialogFace());
    QCOMPARE(font.pointSize(), 8);
}

void tst_WindowsForms::authorCursorIsTheProgramsOwn()
{
    auto *author = new Form2;
    author->showForm();
    QVERIFY(QTest::qWaitForWindowExposed(author));
    const HWND hwnd = hwndOf(author);
    RECT client;
    ::GetClientRect(hwnd, &client);
    POINT inside{client.right / 3, client.bottom / 3};
    ::ClientToScreen(hwnd, &inside);
    mouseTo(QPoint(inside.x, inside.y));
    mouseTo(QPoint(inside.x + 1, inside.y + 1));
    HCURSOR shown = nullptr;
    QTRY_VERIFY([&] {
        CURSORINFO info{};
        info.cbSize = sizeof info;
        if (!::GetCursorInfo(&info) || !info.hCursor)
            return false;
        shown = info.hCursor;
        return shown != ::LoadCursorW(nullptr, IDC_ARROW);
    }());
    ICONINFO icon{};
    QVERIFY(::GetIconInfo(shown, &icon));
    QCOMPARE(int(icon.fIcon), 0);
    QCOMPARE(int(icon.xHotspot), 0);
    QCOMPARE(int(icon.yHotspot), 0);
    BITMAP mask{};
    QVERIFY(::GetObjectW(icon.hbmMask, sizeof mask, &mask));
    QCOMPARE(int(mask.bmWidth), 32);
    if (icon.hbmColor)
        ::DeleteObject(icon.hbmColor);
    ::DeleteObject(icon.hbmMask);
}

// Author.exe as a user starts it: "ОК", pressed with Enter, ends it with exit code 0.
void tst_WindowsForms::authorOkEndsTheProgram()
{
    QProcess author;
    author.start(QStringLiteral(AUTHOR_EXE), {});
    QVERIFY(author.waitForStarted());
    HWND hwnd = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT((hwnd = ::FindWindowW(nullptr, L"Автор")) != nullptr, 30000);
    QTRY_VERIFY(::IsWindowVisible(hwnd));
    ::SetForegroundWindow(hwnd);
    QTest::qWait(300);
    INPUT keys[2]{};
    keys[0].type = keys[1].type = INPUT_KEYBOARD;
    keys[0].ki.wVk = keys[1].ki.wVk = VK_RETURN;
    keys[1].ki.dwFlags = KEYEVENTF_KEYUP;
    ::SendInput(2, keys, sizeof(INPUT));
    QVERIFY(author.waitForFinished(30000));
    QCOMPARE(author.exitStatus(), QProcess::NormalExit);
    QCOMPARE(author.exitCode(), 0);
}

// Author started as its own program at the screen's DPI: its client area is the designed 461 by
// 300 pixels at 96 dpi, scaled with the DPI (the manifest declares it aware of each monitor's).
// Wine reads the DPI from the registry as each program starts, so the test sets it there for the
// program it starts and puts it back; Windows would want a new logon.
void tst_WindowsForms::authorScalesWithTheDpi_data()
{
    QTest::addColumn<int>("dpi");
    QTest::addColumn<QSize>("client");
    QTest::newRow("96 dpi") << 96 << QSize(461, 300);
    QTest::newRow("144 dpi") << 144 << QSize(692, 450);
}

void tst_WindowsForms::authorScalesWithTheDpi()
{
    QFETCH(int, dpi);
    QFETCH(QSize, client);
    HKEY desktop = nullptr;
    QCOMPARE(::RegOpenKeyExW(HKEY_CURRENT_USER, L"Control Panel\\Desktop", 0, KEY_QUERY_VALUE | KEY_SET_VALUE, &desktop),
             LONG(ERROR_SUCCESS));
    DWORD old = 0, size = sizeof old;
    const bool hadOld = ::RegQueryValueExW(desktop, L"LogPixels", nullptr, nullptr, reinterpret_cast<BYTE *>(&old), &size)
                        == ERROR_SUCCESS;
    const auto restore = qScopeGuard([&] {
        if (hadOld)
            ::RegSetValueExW(desktop, L"LogPixels", 0, REG_DWORD, reinterpret_cast<const BYTE *>(&old), sizeof old);
        else
            ::RegDeleteValueW(desktop, L"LogPixels");
        ::RegCloseKey(desktop);
    });
    const DWORD value = DWORD(dpi);
    QCOMPARE(::RegSetValueExW(desktop, L"LogPixels", 0, REG_DWORD, reinterpret_cast<const BYTE *>(&value), sizeof value),
             LONG(ERROR_SUCCESS));

    QProcess author;
    author.start(QStringLiteral(AUTHOR_EXE), {});
    QVERIFY(author.waitForStarted());
    const auto end = qScopeGuard([&] {
        author.kill();
        author.waitForFinished(30000);
    });
    HWND hwnd = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT((hwnd = ::FindWindowW(nullptr, L"Автор")) != nullptr, 30000);
    QTRY_VERIFY(::IsWindowVisible(hwnd));
    QTRY_COMPARE(clientSize(hwnd), client);
}

// The drives as Windows lists them, each shown as "c:" with its label; a drive whose folder is gone
// is not ready: no path line, one beep, the blocked line, and the list keeps showing it; a ready
// drive then unblocks. scripts/winesession maps M: to a folder labelled GAMES and N: to a folder
// that the test removes once the list is shown.
void tst_WindowsForms::drives()
{
    QVERIFY(QDir::setCurrent(tmp->path()));
    // As a program starts: Windows' own error mode, which shows a system box for a drive without
    // its medium and halts the program until someone answers it.
    ::SetErrorMode(0);
    auto *form = new Form1;
    form->showForm();
    QVERIFY(QTest::qWaitForWindowExposed(form));
    auto *drive = form->control<forms::DriveList>(QStringLiteral("Drive1"));
    auto *dir = form->control<forms::FolderList>(QStringLiteral("Dir1"));
    auto *install = form->control<forms::CommandButton>(QStringLiteral("install"));
    QStringList shown;
    for (int i = 0; i < drive->count(); ++i)
        shown << drive->itemText(i);
    if (!shown.contains(QStringLiteral("m: [GAMES]")) || !shown.contains(QStringLiteral("n:")))
        QSKIP(qPrintable(QStringLiteral("the prefix has no drives M: and N: of the test (%1)").arg(shown.join(u", "))));
    const QString gone = windowsPath(qEnvironmentVariable("WINEPREFIX") + QStringLiteral("/drives/gone"));
    QVERIFY2(QDir(gone).removeRecursively(), qPrintable(gone));
    QCOMPARE(shown.first(), QStringLiteral("c:"));
    QCOMPARE(drive->currentText(), QStringLiteral("c:"));
    QCOMPARE(dir->path(), QDir::toNativeSeparators(tmp->path()));

    const int beeps = forms::beepCount();
    drive->selectDrive(QStringLiteral("N:\\"));
    QCOMPARE(forms::beepCount(), beeps + 1);
    QCOMPARE(form->printedLines(), QStringList{Blocked});
    QCOMPARE(drive->currentText(), QStringLiteral("n:"));
    QVERIFY(!install->isEnabled());
    QVERIFY(!dir->isEnabled());

    drive->selectDrive(QStringLiteral("M:\\"));
    QCOMPARE(form->printedLines(), (QStringList{Blocked, WillInstall + QStringLiteral("M:\\")}));
    QVERIFY(install->isEnabled());
    QVERIFY(dir->isEnabled());
    QCOMPARE(forms::beepCount(), beeps + 1);
    // From the window's making on, no system box for any drive or file, on any thread.
    QCOMPARE(::GetErrorMode() & (SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX),
             UINT(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX));
}

// A network drive whose server does not answer makes the reading of its label wait for the
// network's time-out. The window does not wait: the drive is listed at once as "r:", its label is
// shown when the reading ends, and a window closed meanwhile leaves the reading nothing to harm.
// scripts/winesession maps R: as a network drive on a folder labelled SHARE; the server that does
// not answer is a reader that waits until the test lets it go (Wine has no network time-out to
// wait for).
void tst_WindowsForms::networkDriveLabelIsReadAside()
{
    if (::GetDriveTypeW(L"R:\\") != DRIVE_REMOTE)
        QSKIP("the prefix has no network drive R: of the test");
    QVERIFY(QDir::setCurrent(tmp->path()));
    std::promise<void> answer;
    const std::shared_future<void> answered = answer.get_future().share();
    std::atomic<int> waiting = 0;
    forms::DriveList::readLabelsWith([answered, &waiting](const QString &root) {
        if (root != u"R:\\")
            return forms::volumeLabel(root);
        ++waiting;
        answered.wait_for(std::chrono::seconds(60));
        --waiting;
        return forms::volumeLabel(root);
    });
    bool answeredYet = false;
    const auto restore = qScopeGuard([&] {
        forms::DriveList::readLabelsWith({});
        if (!answeredYet)
            answer.set_value();
        QTRY_COMPARE(waiting.load(), 0);
    });
    const auto driveTexts = [](forms::DriveList *list) {
        QStringList shown;
        for (int i = 0; i < list->count(); ++i)
            shown << list->itemText(i);
        return shown;
    };

    // A window closed while its drive's label is still being read.
    auto *closed = new Form1;
    closed->showForm();
    QVERIFY(QTest::qWaitForWindowExposed(closed));
    QTRY_COMPARE(waiting.load(), 1);
    delete closed;

    auto *form = new Form1;
    form->showForm();
    QVERIFY(QTest::qWaitForWindowExposed(form));
    auto *drive = form->control<forms::DriveList>(QStringLiteral("Drive1"));
    QTRY_COMPARE(waiting.load(), 2);
    QVERIFY2(driveTexts(drive).contains(QStringLiteral("r:")), qPrintable(driveTexts(drive).join(u", ")));
    QVERIFY(driveTexts(drive).contains(QStringLiteral("m: [GAMES]")));

    answer.set_value();
    answeredYet = true;
    QTRY_VERIFY2(driveTexts(drive).contains(QStringLiteral("r: [SHARE]")), qPrintable(driveTexts(drive).join(u", ")));
    QVERIFY(!driveTexts(drive).contains(QStringLiteral("r:")));
    QTRY_COMPARE(waiting.load(), 0);
}

// An installation through the window from a working folder with a Cyrillic name: into C:\ (one
// separator in both lines that name C:\Trivalon) and into a folder, and again over the first copy
// whose files were made read-only. The copy is byte for byte less the four files; the source is
// untouched.
void tst_WindowsForms::install_data()
{
    QTest::addColumn<QString>("destination");
    QTest::newRow("the root of C:") << "C:\\";
    QTest::newRow("a folder") << "";
}

void tst_WindowsForms::install()
{
    QFETCH(QString, destination);
    const QString source = QDir::toNativeSeparators(tmp->filePath(QStringLiteral("Игра Тривалон")));
    fixture::writeFile(source + "/trivalon.dat", QByteArray(100000, 'g'));
    fixture::writeFile(source + "/карты/мир.map", "map");
    for (const char *f : {"file.bin", "data.bin", "konec.bin", "name.txt"})
        fixture::writeFile(source + '/' + f, f);
    if (destination.isEmpty()) {
        destination = QDir::toNativeSeparators(tmp->filePath(QStringLiteral("Игры")));
        QVERIFY(QDir().mkpath(destination));
    }
    const QString installed = forms::joinPath(destination, QStringLiteral("Trivalon"));
    fixture::removeTree(installed);
    const auto sourceBefore = fixture::tree(source);
    QVERIFY(QDir::setCurrent(source));

    auto *form = new Form1;
    form->showForm();
    QVERIFY(QTest::qWaitForWindowExposed(form));
    auto *dir = form->control<forms::FolderList>(QStringLiteral("Dir1"));
    auto *install = form->control<forms::CommandButton>(QStringLiteral("install"));
    dir->setPath(destination);
    const QStringList run{Copied, P20, P40, P60, P80, P100, Done, InstalledAt + installed};
    QTest::mouseClick(install, Qt::LeftButton);
    QCOMPARE(form->printedLines(), QStringList{WillInstall + destination} + run);

    auto expected = sourceBefore;
    for (const char *f : {"/file.bin", "/data.bin", "/konec.bin", "/name.txt"})
        expected.remove(f);
    QCOMPARE(fixture::tree(installed), expected);
    QCOMPARE(fixture::tree(source), sourceBefore);

    // Again, over the copy made read-only.
    for (const QString &f : {QStringLiteral("trivalon.dat"), QStringLiteral("карты\\мир.map")})
        QVERIFY(::SetFileAttributesW(forms::joinPath(installed, f).toStdWString().c_str(), FILE_ATTRIBUTE_READONLY));
    fixture::writeFile(source + "/trivalon.dat", "new");
    QTest::mouseClick(install, Qt::LeftButton);
    QCOMPARE(form->printedLines(), QStringList{WillInstall + destination} + run + run);
    QCOMPARE(fixture::readFile(installed + "/trivalon.dat"), QByteArray("new"));
    fixture::removeTree(installed);
}

// A file of the earlier copy held open by another program without sharing: the copy stops, the
// window is blocked with its beep, and the old file is whole.
void tst_WindowsForms::installOverAFileHeldOpen()
{
    const QString source = QDir::toNativeSeparators(tmp->filePath(QStringLiteral("distribution")));
    fixture::writeFile(source + "/trivalon.dat", "new game");
    const QString games = QDir::toNativeSeparators(tmp->filePath(QStringLiteral("games")));
    const QString held = games + QStringLiteral("\\Trivalon\\trivalon.dat");
    fixture::writeFile(held, "old game");
    QVERIFY(QDir::setCurrent(source));
    const HANDLE handle = ::CreateFileW(held.toStdWString().c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    QVERIFY(handle != INVALID_HANDLE_VALUE);

    auto *form = new Form1;
    form->showForm();
    QVERIFY(QTest::qWaitForWindowExposed(form));
    form->control<forms::FolderList>(QStringLiteral("Dir1"))->setPath(games);
    const int beeps = forms::beepCount();
    QTest::mouseClick(form->control<forms::CommandButton>(QStringLiteral("install")), Qt::LeftButton);
    ::CloseHandle(handle);
    QCOMPARE(form->printedLines(), (QStringList{WillInstall + games, Blocked}));
    QCOMPARE(forms::beepCount(), beeps + 1);
    QCOMPARE(fixture::readFile(held), QByteArray("old game"));
    // The old file, and the mark of the installation that did not finish.
    QCOMPARE(QDir(games + "\\Trivalon").entryList(QDir::Files | QDir::Hidden | QDir::System),
             (QStringList{QString::fromLatin1(fixture::UnfinishedMark), "trivalon.dat"}));
}

QTEST_MAIN(tst_WindowsForms)
#include "tst_windowsforms.moc"
