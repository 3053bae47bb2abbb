/*
 * Drives the installer window end to end through its controls. Each test builds a temporary tree
 * with a "distribution" folder and a "games/a/b/c" chain, makes "distribution" the working folder,
 * and then creates and shows Form1. It then works the folder list, drive list and install button
 * with clicks and keys, and checks the lines the form prints, which controls are enabled, the beep
 * count and the files on disk. The working folder must be set before Form1 is made, because the
 * folder list shows it from the start.
 */
#include "installlines.h"
#include "treefixture.h"

#include <beep.h>
#include <commandbutton.h>
#include <drivelist.h>
#include <folderlist.h>
#include <filenames.h>
#include <form1.h>

#include <QComboBox>
#include <QPointer>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>

#ifndef Q_OS_WIN
#include <sys/stat.h>
#include <unistd.h>
#endif

using fixture::writeFile;
using namespace lines;

namespace {

// The subfolder of that name: searched from the last row up, since a folder above the test's own
// may bear the same name.
int rowOf(forms::FolderList *list, const QString &text)
{
    // The search runs from the bottom up. It returns -1 when no row has that text, and
    // doubleClickRow reports that case with the name.
    for (int i = list->count() - 1; i >= 0; --i)
        if (list->rowText(i) == text)
            return i;
    return -1;
}

// Scrolls the row into view with the scroll bar, as the user does before clicking it: the test's
// folder may be deep enough for the rows below it to be out of view.
QPoint rowInView(forms::FolderList *list, int row)
{
    // rowRect is in viewport coordinates, so a bottom at or past the viewport height, or a
    // negative top, means the row is out of view.
    QScrollBar *bar = list->verticalScrollBar();
    const QRect r = list->rowRect(row);
    // The bar moves by the overflow plus one. For example, with a viewport 120 high and a row
    // bottom at 150, the value grows by 31 and the bottom lands on pixel 119. A negative top is
    // added as it is, which brings the top to 0.
    if (r.bottom() >= list->viewport()->height())
        bar->setValue(bar->value() + r.bottom() - list->viewport()->height() + 1);
    else if (r.top() < 0)
        bar->setValue(bar->value() + r.top());
    // The rect is read again because scrolling has moved the row.
    return list->rowRect(row).center();
}

// Clicks once to select and then double-clicks to open, as a user does. A double-click alone is
// not relied on to open the row.
void doubleClickRow(forms::FolderList *list, const QString &text)
{
    const int row = rowOf(list, text);
    // On failure QVERIFY2 returns from this helper only. The failure is still recorded, but the
    // calling test goes on.
    QVERIFY2(row >= 0, qPrintable(text));
    const QPoint at = rowInView(list, row);
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, at);
    QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, at);
}

} // namespace

class tst_Form1 : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void startState();
    void openingFoldersDrawsOneLineEach();
    void singleClickOnlySelects();
    void driveNotReadyBlocksAndReadyDriveUnblocks();
    void installThroughTheWindow();
    void failedInstallBlocks();
    void columnStandsAgainstRightEdge();
#ifndef Q_OS_WIN
    void windows1251Names(); // names as bytes: Linux only
#endif

private:
    std::unique_ptr<QTemporaryDir> tmp;
    QString oldCwd;
    // QPointer becomes null if the window is destroyed, so cleanup's delete is harmless after
    // windows1251Names has already deleted one form.
    QPointer<Form1> form;
    // The controls are looked up by name on each call, so they follow a form that has been made
    // again.
    forms::FolderList *dir() { return form->control<forms::FolderList>("Dir1"); }
    forms::DriveList *drive() { return form->control<forms::DriveList>("Drive1"); }
    forms::CommandButton *install() { return form->control<forms::CommandButton>("install"); }
    // A path of the test's folder as the window shows it.
    QString shown(const QString &name) const { return QDir::toNativeSeparators(tmp->filePath(name)); }
};

void tst_Form1::init()
{
    tmp = std::make_unique<QTemporaryDir>();
    oldCwd = QDir::currentPath();
    // file.bin sits beside the .dat file so that installThroughTheWindow can check that only the
    // .dat file is copied.
    const QString wf = tmp->filePath("distribution");
    writeFile(wf + "/trivalon.dat", "game");
    writeFile(wf + "/file.bin", "f");
    QDir().mkpath(tmp->filePath("games/a/b/c"));
    // Form1 reads the working folder when it is made, and startState expects the folder list to
    // show this folder.
    QVERIFY(QDir::setCurrent(wf));
    form = new Form1;
    form->showForm();
    QVERIFY(QTest::qWaitForWindowExposed(form));
}

void tst_Form1::cleanup()
{
    // The form goes first, then the working folder is restored, so the tree can be removed while
    // nothing is using it.
    delete form;
    QDir::setCurrent(oldCwd);
    fixture::removeTree(tmp->path());
}

void tst_Form1::startState()
{
    QCOMPARE(form->windowTitle(), QString("Установка программы \"TRIVALON\""));
    QCOMPARE(form->size(), QSize(647, 238));
    QVERIFY(form->printedLines().isEmpty());
    QVERIFY(install()->isEnabled());
    QVERIFY(dir()->isEnabled());
    QCOMPARE(dir()->path(), shown("distribution"));
    QCOMPARE(drive()->drive(), forms::volumeOf(tmp->path()));
    // QTRY_COMPARE polls because focus settles only after the show events are processed.
    QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget *>(drive()));
    // The window's icon, with both images of its file.
    const QList<QSize> sizes = form->windowIcon().availableSizes();
    QVERIFY2(sizes.contains(QSize(32, 32)) && sizes.contains(QSize(16, 16)), qPrintable(QDebug::toString(sizes)));
}

void tst_Form1::openingFoldersDrawsOneLineEach()
{
    dir()->setPath(tmp->filePath("games"));
    // setPath alone prints exactly one line, so every later open adds one line each.
    QCOMPARE(form->printedLines(), QStringList{WillInstall + shown("games")});
    doubleClickRow(dir(), "a");
    doubleClickRow(dir(), "b");
    // Enter opens the selected folder too.
    dir()->setCurrentRow(rowOf(dir(), "c"));
    dir()->setFocus();
    QTest::keyClick(dir(), Qt::Key_Return);
    QCOMPARE(form->printedLines(), (QStringList{WillInstall + shown("games"),
                                                WillInstall + shown("games/a"),
                                                WillInstall + shown("games/a/b"),
                                                WillInstall + shown("games/a/b/c")}));
    // Going back up through the path shown above the subfolders.
    doubleClickRow(dir(), "games");
    // Only the last line is checked, since the earlier opens are still in the list.
    QCOMPARE(form->printedLines().last(), WillInstall + shown("games"));
}

void tst_Form1::singleClickOnlySelects()
{
    dir()->setPath(tmp->filePath("games"));
    const int row = rowOf(dir(), "a");
    QTest::mouseClick(dir()->viewport(), Qt::LeftButton, {}, rowInView(dir(), row));
    QCOMPARE(dir()->currentRow(), row);
    QCOMPARE(dir()->path(), shown("games"));
    // Only the setPath line is there: the click selected a row but printed nothing.
    QCOMPARE(form->printedLines().size(), 1);
}

void tst_Form1::driveNotReadyBlocksAndReadyDriveUnblocks()
{
    const QString own = forms::volumeOf(tmp->path());
    // Two volumes are given: the test's own, with an empty label, and a path under the temporary
    // folder that does not exist. Down moves from the first to the second.
    drive()->setDrives({forms::Volume{own, {}}, forms::Volume{tmp->filePath("no-medium"), "USB"}});
    dir()->setPath(tmp->filePath("games"));
    const int linesBefore = form->printedLines().size();
    const int beeps = forms::beepCount();

    // The user moves down the drive list to the drive with no medium.
    drive()->setFocus();
    QTest::keyClick(drive(), Qt::Key_Down);
    QCOMPARE(drive()->drive(), tmp->filePath("no-medium"));
    QCOMPARE(forms::beepCount(), beeps + 1);
    // mid skips the lines printed before the drive change, so only the drive's reaction is
    // compared.
    QCOMPARE(form->printedLines().mid(linesBefore), QStringList{Blocked});
    QVERIFY(!install()->isEnabled());
    QVERIFY(!dir()->isEnabled());
    QVERIFY(drive()->isEnabled());

    // A ready drive: its current folder is the working folder, whose path line is drawn.
    QTest::keyClick(drive(), Qt::Key_Up);
    // Going back to the ready drive shows the working folder again ("distribution"), not the
    // "games" path opened before.
    QCOMPARE(form->printedLines().mid(linesBefore),
             (QStringList{Blocked, WillInstall + shown("distribution")}));
    QVERIFY(install()->isEnabled());
    QVERIFY(dir()->isEnabled());
    // The count is unchanged because choosing a ready drive does not beep.
    QCOMPARE(forms::beepCount(), beeps + 1);
}

void tst_Form1::installThroughTheWindow()
{
    dir()->setPath(tmp->filePath("games"));
    QTest::mouseClick(install(), Qt::LeftButton);
    QCOMPARE(form->printedLines(), (QStringList{WillInstall + shown("games"),
                                                " Копирование файлов завершено.",
                                                " Установка выполнена на 20%.",
                                                " Установка выполнена на 40%.",
                                                " Установка игры завершена.",
                                                InstalledAt + shown("games/Trivalon")}));
    QCOMPARE(fixture::readFile(tmp->filePath("games/Trivalon/trivalon.dat")), QByteArray("game"));
    // The copy skips file.bin and leaves the source copy in place.
    QVERIFY(!QFileInfo::exists(tmp->filePath("games/Trivalon/file.bin")));
    QVERIFY(QFileInfo::exists(tmp->filePath("distribution/file.bin")));
    QVERIFY(install()->isEnabled());
}

void tst_Form1::failedInstallBlocks()
{
    // A plain file where the target folder goes makes the install fail. The later check shows the
    // file is left untouched.
    writeFile(tmp->filePath("games/Trivalon"), "a file where the folder goes");
    dir()->setPath(tmp->filePath("games"));
    const int beeps = forms::beepCount();
    QTest::mouseClick(install(), Qt::LeftButton);
    QCOMPARE(form->printedLines(), (QStringList{WillInstall + shown("games"), Blocked}));
    QCOMPARE(forms::beepCount(), beeps + 1);
    QVERIFY(!install()->isEnabled());
    QVERIFY(!dir()->isEnabled());
    QCOMPARE(fixture::readFile(tmp->filePath("games/Trivalon")), QByteArray("a file where the folder goes"));
}

void tst_Form1::columnStandsAgainstRightEdge()
{
    // Every control of the column: outer width (frame included) less 1575 less 100 twips.
    const int outer = form->frameGeometry().width();
    // The form's width in pixels is turned into twips at 15 per pixel, the 1675 twips are taken
    // off, and the result is rounded back to pixels. For example, an outer width of 655 gives
    // (9825 - 1675) / 15 = 543.3, so left is 543.
    const int left = qRound((outer * 15 - 1575 - 100) / 15.0);
    for (const char *name : {"DISK", "Drive1", "KATALOG", "Dir1", "install"}) {
        QWidget *w = form->control(name);
        QCOMPARE(w->x(), left);
        QCOMPARE(w->width(), 105);
    }
    QCOMPARE(form->control("DISK")->geometry(), QRect(left, 8, 105, 17));
    QCOMPARE(form->control("Drive1")->geometry(), QRect(left, 24, 105, 21));
    QCOMPARE(form->control("KATALOG")->geometry(), QRect(left, 48, 105, 17));
    QCOMPARE(form->control("Dir1")->geometry(), QRect(left, 64, 105, 126));
    QCOMPARE(form->control("install")->geometry(), QRect(left, 200, 105, 33));
}


// Installing from a working folder named in Windows-1251 bytes, holding such a file, into a folder
// named so too: the folder list shows the folder by its name and opens it, the lines show the
// names as text, and the copy carries every name byte for byte.
#ifndef Q_OS_WIN
void tst_Form1::windows1251Names()
{
    // The form made by init read the old working folder, so it is deleted and a new one is made
    // after the chdir.
    delete form;
    const QByteArray base = QFile::encodeName(tmp->path());
    const QByteArray wf = base + "/\xc4\xe8\xf1\xea";            // "Диск"
    const QByteArray games = base + "/games/\xc8\xe3\xf0\xfb";   // "Игры"
    const QByteArray file = "\xc8\xe3\xf0\xe0.dat";                 // "Игра.dat"
    // POSIX mkdir and chdir take the raw bytes, so the names reach the disk exactly as written,
    // without going through Qt's name encoding.
    QCOMPARE(::mkdir(wf.constData(), 0755), 0);
    QCOMPARE(::mkdir(games.constData(), 0755), 0);
    QVERIFY(fixture::writeNamed(wf + '/' + file, "game"));
    QVERIFY(fixture::writeNamed(wf + "/file.bin", "f"));
    QCOMPARE(::chdir(wf.constData()), 0);
    form = new Form1;
    form->showForm();
    QVERIFY(QTest::qWaitForWindowExposed(form));
    // nameToDisk turns the path the list shows back into bytes, so the check is byte for byte
    // against the folder that was created.
    QCOMPARE(forms::nameToDisk(dir()->path()), wf);
    QCOMPARE(drive()->drive(), forms::volumeOf(tmp->path()));

    dir()->setPath(tmp->filePath("games"));
    doubleClickRow(dir(), "Игры");
    QCOMPARE(forms::nameToDisk(dir()->path()), games);
    const QString games1251 = tmp->filePath("games/Игры");
    // The printed line names the folder as text, while the disk still holds the bytes checked
    // above.
    QCOMPARE(form->printedLines(), (QStringList{WillInstall + shown("games"), WillInstall + games1251}));
    QTest::mouseClick(install(), Qt::LeftButton);
    QCOMPARE(form->printedLines().mid(2), (QStringList{" Копирование файлов завершено.",
                                                       " Установка выполнена на 20%.",
                                                       " Установка выполнена на 40%.",
                                                       " Установка игры завершена.",
                                                       InstalledAt + games1251 + "/Trivalon"}));
    QCOMPARE(fixture::readNamed(games + "/Trivalon/" + file), QByteArray("game"));
    // An empty read shows that file.bin was not carried into the copy. The next line shows the
    // source copy still holds its contents.
    QVERIFY(fixture::readNamed(games + "/Trivalon/file.bin").isEmpty());
    QCOMPARE(fixture::readNamed(wf + "/file.bin"), QByteArray("f"));
}

#endif

QTEST_MAIN(tst_Form1)
#include "tst_form1.moc"
