// The editor window driven through its controls, in a temporary working folder that holds a few
// pictures and other files.
#include "fullmedium.h"
#include "treefixture.h"

#include <form1.h>

#include <beep.h>
#include <commandbutton.h>
#include <filelist.h>
#include <filenames.h>
#include <label.h>
#include <picturebox.h>
#include <textbox.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QPointer>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <optional>
#ifndef Q_OS_WIN
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

// A file that cannot be opened reads as the text "<unreadable>" rather than as no bytes, so it can
// never equal an expected empty content, and the failure message shows why.
QByteArray bytesOf(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
}

// True only when the file opens and every byte is written. WriteOnly empties an existing file
// first, so a shorter write replaces the old contents entirely.
bool writeBytes(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

using fixture::readNamed;
using fixture::writeNamed;

const QString Sample = QStringLiteral(SAMPLE_DIR);
// Tests tell which picture Picture1 holds by comparing its size with these two.
const QSize PenguinSize(120, 140);
const QSize EarthSize(200, 150);

} // namespace

// Qt Test calls init before and cleanup after every test function, so each test gets a fresh
// working folder and a fresh EditorForm, with the process's current folder pointed at it.
class tst_EditorForm : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void opensAtZeroWithFocusOnCommand1();
    void tabOrder();
    void stepping_data();
    void stepping();
    void stepPastLargestNumber();
    void saveAtFiveBeforeAnyPicture();
    void descriptionOverSeveralLinesIsSavedAsOneLine();
    void saveThenLoad();
    void loadEntryWithoutPictureClearsPicture1();
    void loadUnreadableEntryChangesNothing_data();
    void loadUnreadableEntryChangesNothing();
    void loadPictureThatCannotBeShown_data();
    void loadPictureThatCannotBeShown();
    void clickPictureThatCannotBeShown_data();
    void clickPictureThatCannotBeShown();
    void listShowsGifFilesOnly();
    void newGifShowsAfterRefresh();
    void saveFailureKeepsEverything_data();
    void saveFailureKeepsEverything();
    void loadThenSaveGivesTheSameBytes_data();
    void loadThenSaveGivesTheSameBytes();
#ifndef Q_OS_WIN
    void windows1251Names(); // names as bytes: Linux only
#endif

private:
    QString path(const QString &name) const { return dir_->filePath(name); }
    void click(const char *button);
    void clickFile(const QString &name);
    void type(const char *box, const QString &text);
    QString text(const char *box) const;
    QString label1() const;
    QImage picture1() const;
    QStringList listed() const;
    QStringList folder() const;

    // Held by pointer so cleanup can remove the tree, names that are not UTF-8 included, before
    // the QTemporaryDir itself goes.
    std::unique_ptr<QTemporaryDir> dir_;
    // init changes the process's current folder; cleanup restores it from here.
    QString oldFolder_;
    // A QPointer clears itself when the form is destroyed. windows1251Names deletes and replaces
    // the form partway through, and cleanup deletes whichever one is current.
    QPointer<EditorForm> form_;
};

// The working folder: two pictures (one with a capital extension), a picture that is not one, a
// cut-off picture, a sub-folder with a picture, and files that are not pictures.
void tst_EditorForm::init()
{
    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(dir_->isValid());
    QVERIFY(QFile::copy(Sample + "/penguin.gif", path("penguin.gif")));
    QVERIFY(QFile::copy(Sample + "/earth.gif", path("Earth.GIF")));
    // A .gif name over text, so the list shows it but it cannot be decoded.
    QVERIFY(writeBytes(path("broken.gif"), "this is not a picture"));
    // The first 300 bytes of a real picture: a file that starts like a picture but is cut short.
    QVERIFY(writeBytes(path("cut.gif"), bytesOf(Sample + "/sun.gif").left(300)));
    QVERIFY(writeBytes(path("notes.txt"), "notes"));
    // An entry file named like one the form saves; with notes.txt it checks that only .gif files
    // are listed.
    QVERIFY(writeBytes(path("7.enc"), "penguin.gif\r\nd\r\nn\r\n"));
    // A folder whose name ends in .gif must not appear in the file list; sub also holds a picture
    // for the folder-part cases.
    QVERIFY(QDir(dir_->path()).mkpath("sub/folder.gif"));
    QVERIFY(QFile::copy(Sample + "/penguin.gif", path("sub/penguin.gif")));
    oldFolder_ = QDir::currentPath();
    // The form reads and writes entries and pictures in the current folder, so it must change
    // before the form is made.
    QVERIFY(QDir::setCurrent(dir_->path()));

    form_ = new EditorForm;
    form_->showForm();
    QVERIFY(QTest::qWaitForWindowExposed(form_));
}

void tst_EditorForm::cleanup()
{
    delete form_;
    QDir::setCurrent(oldFolder_);
    fixture::removeTree(dir_->path()); // names that are not UTF-8 too
    dir_.reset();
}

void tst_EditorForm::click(const char *button)
{
    QTest::mouseClick(form_->control<forms::CommandButton>(QString::fromLatin1(button)), Qt::LeftButton);
}

void tst_EditorForm::clickFile(const QString &name)
{
    // Requires exactly one item with the exact name. The list is scrolled first so the item's
    // rectangle lies inside the viewport when its centre is clicked. The list's fileName, mapped
    // back through shownName, must give the same text.
    auto *list = form_->control<forms::FileList>(QStringLiteral("File1"));
    const auto items = list->findItems(name, Qt::MatchExactly);
    QCOMPARE(items.size(), 1);
    list->scrollToItem(items.front());
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(items.front()).center());
    QCOMPARE(forms::shownName(list->fileName()), name);
}

// Key by key, as typed; keyClicks takes Latin-1 only.
void tst_EditorForm::type(const char *box, const QString &text)
{
    // The text argument carries the character itself, so Cyrillic arrives as typed. The key code
    // is the character's upper-case code point, matching Qt's key codes for Latin letters.
    QWidget *editor = form_->control<forms::TextBox>(QString::fromLatin1(box))->editor();
    for (QChar c : text)
        QTest::sendKeyEvent(QTest::Click, editor, Qt::Key(c.toUpper().unicode()), QString(c), Qt::NoModifier);
}

QString tst_EditorForm::text(const char *box) const
{
    return form_->control<forms::TextBox>(QString::fromLatin1(box))->text();
}

QStringList tst_EditorForm::listed() const
{
    // Names in display order, so the comparisons with sorted expected lists also check the list's
    // order.
    QStringList names;
    auto *list = form_->control<forms::FileList>(QStringLiteral("File1"));
    for (int i = 0; i < list->count(); ++i)
        names.append(list->item(i)->text());
    return names;
}

QStringList tst_EditorForm::folder() const
{
    // Hidden entries are included, so a failed save that leaves any stray file behind changes this
    // list.
    return QDir(dir_->path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
}

QString tst_EditorForm::label1() const
{
    return form_->control<forms::Label>(QStringLiteral("Label1"))->text();
}

QImage tst_EditorForm::picture1() const
{
    return form_->control<forms::PictureBox>(QStringLiteral("Picture1"))->picture();
}

void tst_EditorForm::opensAtZeroWithFocusOnCommand1()
{
    QCOMPARE(form_->objectName(), QStringLiteral("form1"));
    QCOMPARE(form_->windowTitle(), QStringLiteral("Kovilan"));
    QCOMPARE(form_->size(), QSize(532, 437));
    QVERIFY(!(form_->windowFlags() & Qt::WindowMaximizeButtonHint));
    QVERIFY(form_->windowFlags() & Qt::WindowMinimizeButtonHint);
    QVERIFY(form_->windowFlags() & Qt::WindowSystemMenuHint);
    QCOMPARE(form_->minimumSize(), QSize(0, 0)); // sizable
    QCOMPARE(label1(), QStringLiteral("0"));
    QVERIFY(picture1().isNull());
    QCOMPARE(text("Text1"), QString());
    QCOMPARE(text("Text2"), QString());
    // Focus only goes to a widget once its window is active. It arrives through events, hence
    // QTRY.
    QApplication::setActiveWindow(form_);
    QTRY_COMPARE(QApplication::focusWidget(), form_->control(QStringLiteral("Command1")));
}

void tst_EditorForm::tabOrder()
{
    QApplication::setActiveWindow(form_);
    QTRY_COMPARE(QApplication::focusWidget(), form_->control(QStringLiteral("Command1")));
    const QStringList expected{"Command2", "Command3", "Picture1", "Text1", "File1",
                               "Text2", "Command4", "Command5", "Command1"};
    QStringList order;
    for (int i = 0; i < expected.size(); ++i) {
        // Tab goes to whatever holds focus now, which may be a widget inside a control.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QWidget *w = QApplication::focusWidget();
        while (w && w->parentWidget() != form_)
            w = w->parentWidget();
        order.append(w ? w->objectName() : QStringLiteral("<none>"));
    }
    QCOMPARE(order, expected);
}

void tst_EditorForm::stepping_data()
{
    // In clicks, "<" is Command1, which steps down, and ">" is Command2, which steps up. The rows
    // show the number never going below 0.
    QTest::addColumn<QString>("clicks");
    QTest::addColumn<QString>("shown");
    QTest::newRow("< at 0") << "<" << "0";
    QTest::newRow("< twice at 0") << "<<" << "0";
    QTest::newRow(">") << ">" << "1";
    QTest::newRow("> > >") << ">>>" << "3";
    QTest::newRow("> <") << "><" << "0";
    QTest::newRow("> > < < <") << ">><<<" << "0";
    QTest::newRow("< then >") << "<>" << "1";
}

void tst_EditorForm::stepping()
{
    QFETCH(QString, clicks);
    QFETCH(QString, shown);
    // The typed name must survive every step, and stepping down at 0 must not beep.
    type("Text2", "Имя");
    const int beeps = forms::beepCount();
    for (QChar c : clicks)
        click(c == u'<' ? "Command1" : "Command2");
    QCOMPARE(label1(), shown);
    QCOMPARE(forms::beepCount(), beeps);
    QCOMPARE(text("Text2"), QStringLiteral("Имя"));
}

void tst_EditorForm::stepPastLargestNumber()
{
    auto *next = form_->control<forms::CommandButton>(QStringLiteral("Command2"));
    // Calls the button's click() directly for the 32766 steps rather than simulating a mouse click
    // each time.
    for (int i = 0; i < 32766; ++i)
        next->click();
    QCOMPARE(label1(), QStringLiteral("32766"));
    const int beeps = forms::beepCount();
    // Reaching 32767 is silent. One more step beeps once and leaves the number unchanged.
    click("Command2");
    QCOMPARE(label1(), QStringLiteral("32767"));
    QCOMPARE(forms::beepCount(), beeps);
    click("Command2");
    QCOMPARE(label1(), QStringLiteral("32767"));
    QCOMPARE(forms::beepCount(), beeps + 1);
    click("Command3");
    // With nothing chosen or typed, the saved entry is three empty lines, each ending in CR LF.
    QCOMPARE(bytesOf(path("32767.enc")), QByteArray("\r\n\r\n\r\n"));
    click("Command1");
    QCOMPARE(label1(), QStringLiteral("32766"));
}

void tst_EditorForm::saveAtFiveBeforeAnyPicture()
{
    type("Text2", "Пингвин");
    type("Text1", "Птица");
    for (int i = 0; i < 5; ++i)
        click("Command2");
    click("Command3");
    // The picture line is empty because none was chosen. Next comes Text1, then Text2, each as
    // single-byte text ending in CR LF. Only the current number's file is written.
    QCOMPARE(bytesOf(path("5.enc")), QByteArray("\r\n\xcf\xf2\xe8\xf6\xe0\r\n\xcf\xe8\xed\xe3\xe2\xe8\xed\r\n"));
    QVERIFY(!QFile::exists(path("0.enc")));
}

void tst_EditorForm::descriptionOverSeveralLinesIsSavedAsOneLine()
{
    type("Text1", "a");
    // Text1 takes a Return as a line break, so it holds two lines.
    QTest::keyClick(form_->control<forms::TextBox>(QStringLiteral("Text1"))->editor(), Qt::Key_Return);
    type("Text1", "b");
    QCOMPARE(text("Text1"), QStringLiteral("a\nb"));
    click("Command3");
    // The line break is saved as a space, so the entry keeps one line per field. The box itself
    // still shows two lines afterwards.
    QCOMPARE(bytesOf(path("0.enc")), QByteArray("\r\na b\r\n\r\n"));
    QCOMPARE(text("Text1"), QStringLiteral("a\nb"));
}

void tst_EditorForm::saveThenLoad()
{
    // Steps to 1, so the save goes to 1.enc.
    click("Command2");
    clickFile("penguin.gif");
    QCOMPARE(picture1().size(), PenguinSize);
    type("Text2", "Пингвин");
    type("Text1", "Живёт во льдах");
    click("Command3");
    const QByteArray saved = bytesOf(path("1.enc"));
    QVERIFY(saved.startsWith("penguin.gif\r\n"));

    // Changes made after the save: extra text and another picture. The load must undo all of them.
    type("Text2", " и ещё");
    type("Text1", "!");
    clickFile("Earth.GIF");
    QCOMPARE(picture1().size(), EarthSize);
    // Command4 loads the current number's entry and restores both texts and the picture. The
    // number stays 1.
    click("Command4");
    QCOMPARE(text("Text2"), QStringLiteral("Пингвин"));
    QCOMPARE(text("Text1"), QStringLiteral("Живёт во льдах"));
    QCOMPARE(picture1().size(), PenguinSize);
    QCOMPARE(label1(), QStringLiteral("1"));

    // The picture name came back as well: saving again writes the same file.
    QVERIFY(QFile::remove(path("1.enc")));
    click("Command3");
    QCOMPARE(bytesOf(path("1.enc")), saved);
}

void tst_EditorForm::loadEntryWithoutPictureClearsPicture1()
{
    // An entry whose picture line is empty.
    QVERIFY(writeBytes(path("0.enc"), "\r\n\xce\xef\xe8\xf1\xe0\xed\xe8\xe5\r\n\xc8\xec\xff\r\n"));
    clickFile("penguin.gif");
    QVERIFY(!picture1().isNull());
    const int beeps = forms::beepCount();
    click("Command4");
    // An empty picture line clears the shown picture without a beep, and saving again keeps the
    // line empty.
    QVERIFY(picture1().isNull());
    QCOMPARE(text("Text1"), QStringLiteral("Описание"));
    QCOMPARE(text("Text2"), QStringLiteral("Имя"));
    QCOMPARE(forms::beepCount(), beeps);
    click("Command3");
    QVERIFY(bytesOf(path("0.enc")).startsWith("\r\n"));
}

void tst_EditorForm::loadUnreadableEntryChangesNothing_data()
{
    QTest::addColumn<QString>("entry");
    QTest::newRow("missing") << "missing";
    QTest::newRow("a folder of that name") << "folder";
#ifndef Q_OS_WIN
    // On Windows QFile::link makes a shortcut file, an ordinary file: no device stands behind it.
    QTest::newRow("/dev/zero behind a link") << "zero";
#endif
    // Each row makes 0.enc something that cannot be read as an entry: absent, a folder, a link to
    // an endless device, or a file too large.
    QTest::newRow("2 GB with no line end") << "2 GB";
}

void tst_EditorForm::loadUnreadableEntryChangesNothing()
{
    QFETCH(QString, entry);
    if (entry == "folder")
        QVERIFY(QDir(dir_->path()).mkdir("0.enc"));
    if (entry == "zero")
        QVERIFY(QFile::link("/dev/zero", path("0.enc")));
    if (entry == "2 GB") {
        QVERIFY(writeBytes(path("0.enc"), "penguin.gif"));
        // 2LL << 30 is 2,147,483,648 bytes, one more than the largest 32-bit signed value, and has
        // no line end after the picture name.
        QVERIFY(QFile::resize(path("0.enc"), 2LL << 30)); // a hole: no space taken
    }
    clickFile("penguin.gif");
    type("Text2", "name");
    type("Text1", "description");
    const int beeps = forms::beepCount();
    click("Command4");
    // A failed load beeps once and leaves the texts, picture and number as they were.
    QCOMPARE(forms::beepCount(), beeps + 1);
    QCOMPARE(text("Text2"), QStringLiteral("name"));
    QCOMPARE(text("Text1"), QStringLiteral("description"));
    QCOMPARE(picture1().size(), PenguinSize);
    QCOMPARE(label1(), QStringLiteral("0"));
    // exists() follows a link to its target, so isSymLink also counts the link itself. Every row
    // but "missing" must leave its 0.enc in place.
    QCOMPARE(QFileInfo(path("0.enc")).exists() || QFileInfo(path("0.enc")).isSymLink(), entry != "missing");
}

void tst_EditorForm::loadPictureThatCannotBeShown_data()
{
    QTest::addColumn<QString>("picture");
    // Each row is written as the entry's picture line. Names with folder parts, either separator,
    // "..", or an absolute path must not be shown, even when the file exists.
    QTest::newRow("missing") << "missing.gif";
    QTest::newRow("not a picture") << "broken.gif";
    QTest::newRow("cut short") << "cut.gif";
    QTest::newRow("a folder") << "sub";
    QTest::newRow("folder part") << "sub/penguin.gif";
    QTest::newRow("windows folder part") << "sub\\penguin.gif";
    QTest::newRow("parent folder") << "../penguin.gif";
    QTest::newRow("dot dot") << "..";
    QTest::newRow("absolute") << "<absolute>";
}

void tst_EditorForm::loadPictureThatCannotBeShown()
{
    QFETCH(QString, picture);
    if (picture == u"<absolute>")
        picture = path("penguin.gif"); // a picture that exists, but outside what an entry may name
    // encodeName gives the name's bytes as the local file system takes them. Description "d" and
    // name "n" follow.
    const QByteArray entry = QFile::encodeName(picture) + "\r\nd\r\nn\r\n";
    QVERIFY(writeBytes(path("0.enc"), entry));
    clickFile("penguin.gif");
    const int beeps = forms::beepCount();
    click("Command4");
    // One beep, the previous picture is cleared rather than kept, and the texts are still loaded.
    QCOMPARE(forms::beepCount(), beeps + 1);
    QVERIFY(picture1().isNull());
    QCOMPARE(text("Text1"), QStringLiteral("d"));
    QCOMPARE(text("Text2"), QStringLiteral("n"));
    // The name is kept, so saving the entry again loses nothing.
    QVERIFY(QFile::remove(path("0.enc")));
    click("Command3");
    QCOMPARE(bytesOf(path("0.enc")), entry);
}

void tst_EditorForm::clickPictureThatCannotBeShown_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<bool>("removeFirst");
    // removeFirst deletes the file after the list was read, so the list still shows a name that no
    // longer exists.
    QTest::newRow("not a picture") << "broken.gif" << false;
    QTest::newRow("cut short") << "cut.gif" << false;
    QTest::newRow("gone since the list was read") << "Earth.GIF" << true;
}

void tst_EditorForm::clickPictureThatCannotBeShown()
{
    QFETCH(QString, file);
    QFETCH(bool, removeFirst);
    // Shows a good picture first, so the failed click must clear it.
    clickFile("penguin.gif");
    if (removeFirst)
        QVERIFY(QFile::remove(path(file)));
    const int beeps = forms::beepCount();
    clickFile(file);
    QCOMPARE(forms::beepCount(), beeps + 1);
    QVERIFY(picture1().isNull());
    click("Command3");
    // After the failed click, the saved picture line is still the good picture's name: the failure
    // changes what is shown, not the remembered name.
    QVERIFY(bytesOf(path("0.enc")).startsWith("penguin.gif\r\n"));
}

void tst_EditorForm::listShowsGifFilesOnly()
{
    // notes.txt, 7.enc, the sub folder and the folder named folder.gif are all left out.
    const QStringList gifs{"broken.gif", "cut.gif", "Earth.GIF", "penguin.gif"};
    QCOMPARE(listed(), gifs);
    // Saving adds 0.enc, and a refresh with Command5 still lists only the same pictures.
    click("Command3");
    QVERIFY(QFile::exists(path("0.enc")));
    click("Command5");
    QCOMPARE(listed(), gifs);
}

void tst_EditorForm::newGifShowsAfterRefresh()
{
    QVERIFY(QFile::copy(Sample + "/galaxy.gif", path("Galaxy.gif")));
    // The list is read when the form opens, and only Command5 reads it again.
    QVERIFY(!listed().contains("Galaxy.gif"));
    click("Command5");
    QCOMPARE(listed(), (QStringList{"broken.gif", "cut.gif", "Earth.GIF", "Galaxy.gif", "penguin.gif"}));
    clickFile("Galaxy.gif");
    QCOMPARE(picture1().size(), QSize(260, 160));
}

void tst_EditorForm::saveFailureKeepsEverything_data()
{
    QTest::addColumn<QString>("name");
    // With fullAfter 0, not one byte fits. The last row's characters cannot be written in the
    // entry's single-byte code page, so that save fails as well.
    QTest::addColumn<int>("fullAfter"); // bytes the medium takes; -1 for no limit
    QTest::addColumn<bool>("entryIsFolder");
    QTest::newRow("full medium") << "Пингвин" << 10 << false;
    QTest::newRow("medium full at once") << "Пингвин" << 0 << false;
    QTest::newRow("entry name taken by a folder") << "Пингвин" << -1 << true;
    QTest::newRow("text outside the code page") << "Пингвин 日本" << -1 << false;
}

void tst_EditorForm::saveFailureKeepsEverything()
{
    QFETCH(QString, name);
    QFETCH(int, fullAfter);
    QFETCH(bool, entryIsFolder);
    // Only rows that need a size limit are skipped; the others run anywhere.
    if (fullAfter >= 0 && !FullMedium::available)
        QSKIP("Linux only: a limit on file size stands for the full medium");
    const QByteArray old("earth.gif\r\nold\r\nentry\r\n");
    if (entryIsFolder)
        QVERIFY(QDir(dir_->path()).mkdir("0.enc"));
    else
        QVERIFY(writeBytes(path("0.enc"), old));
    // A snapshot of the folder, so a failed save can be shown to leave no new or partial file.
    const QStringList before = folder();
    clickFile("penguin.gif");
    type("Text2", name);
    type("Text1", "Описание");
    const int beeps = forms::beepCount();
    {
        // The limit lasts only for the save click. Leaving the block destroys it before the checks
        // read files.
        std::optional<FullMedium> full;
        if (fullAfter >= 0)
            full.emplace(quint64(fullAfter));
        click("Command3");
    }
    QCOMPARE(forms::beepCount(), beeps + 1);
    QCOMPARE(text("Text2"), name);
    QCOMPARE(text("Text1"), QStringLiteral("Описание"));
    QCOMPARE(picture1().size(), PenguinSize);
    QCOMPARE(label1(), QStringLiteral("0"));
    QCOMPARE(folder(), before);
    if (entryIsFolder)
        QVERIFY(QFileInfo(path("0.enc")).isDir());
    else
        QCOMPARE(bytesOf(path("0.enc")), old);
}

void tst_EditorForm::loadThenSaveGivesTheSameBytes_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("no-break spaces")
        << QByteArray("penguin.gif\r\n\xcf\xf2\xe8\xf6\xe0\xa0\xa0\xe8\xa0\r\n\xa0\xc8\xec\xff\r\n");
    // The name line holds 40,000 copies of one byte.
    QTest::newRow("a name of 40,000 characters")
        << QByteArray("penguin.gif\r\n\xce\xef\xe8\xf1\xe0\xed\xe8\xe5\r\n" + QByteArray(40000, '\xdf') + "\r\n");
    QByteArray every; // every byte but the line ends
    // Bytes 1 to 255 without CR and LF, so 253 bytes. Zero is not included.
    for (int b = 1; b < 256; ++b)
        if (b != '\r' && b != '\n')
            every.append(char(b));
    QTest::newRow("every byte") << QByteArray("penguin.gif\r\n" + every + "\r\n" + every + "\r\n");
}

// "Загрузить" then "Сохранить" with no edit between writes the entry file as it was.
void tst_EditorForm::loadThenSaveGivesTheSameBytes()
{
    QFETCH(QByteArray, bytes);
    QVERIFY(writeBytes(path("0.enc"), bytes));
    // The entry names penguin.gif, which the working folder holds, so the load shows it.
    click("Command4");
    QCOMPARE(picture1().size(), PenguinSize);
    QVERIFY(QFile::remove(path("0.enc")));
    const int beeps = forms::beepCount();
    click("Command3");
    // No beep: every byte of both text lines survived the load and save.
    QCOMPARE(forms::beepCount(), beeps);
    QCOMPARE(bytesOf(path("0.enc")), bytes);
}

// A working folder and pictures named in Windows-1251 bytes, beside a picture named in UTF-8:
// the list shows every name as text, a click shows the picture, a save writes the name's
// Windows-1251 text, and a load finds the picture again by it.
#ifndef Q_OS_WIN
void tst_EditorForm::windows1251Names()
{
    // The form made by init is in the old folder; a new one is made after the current folder
    // changes.
    delete form_;
    const QByteArray folder = QFile::encodeName(dir_->path()) + "/\xc8\xe3\xf0\xfb"; // "Игры"
    const QByteArray penguin("\xcf\xe8\xed\xe3\xe2\xe8\xed.gif");                // "Пингвин.gif"
    // ::mkdir and ::chdir take the raw bytes, so the folder name reaches the disk exactly as
    // given.
    QCOMPARE(::mkdir(folder.constData(), 0755), 0);
    QVERIFY(writeNamed(folder + '/' + penguin, bytesOf(Sample + "/penguin.gif")));
    // This picture's name is in UTF-8 bytes on disk.
    QVERIFY(writeNamed(folder + "/\xd0\x97\xd0\xb5\xd0\xbc\xd0\xbb\xd1\x8f.gif", bytesOf(Sample + "/earth.gif"))); // "Земля.gif"
    QCOMPARE(::chdir(folder.constData()), 0);
    form_ = new EditorForm;
    form_->showForm();
    QVERIFY(QTest::qWaitForWindowExposed(form_));

    QCOMPARE(listed(), (QStringList{"Земля.gif", "Пингвин.gif"}));
    const int beeps = forms::beepCount();
    clickFile("Пингвин.gif");
    // nameToDisk turns the shown name back into the exact bytes on disk.
    QCOMPARE(forms::nameToDisk(form_->control<forms::FileList>(QStringLiteral("File1"))->fileName()), penguin);
    QCOMPARE(picture1().size(), PenguinSize);
    click("Command3");
    // The picture line is the disk name's bytes, and both text lines are empty.
    QCOMPARE(readNamed(folder + "/0.enc"), QByteArray(penguin + "\r\n\r\n\r\n"));

    clickFile("Земля.gif");
    QCOMPARE(picture1().size(), EarthSize);
    click("Command2");
    click("Command3");
    // The UTF-8-named picture is saved as its single-byte text, not as the bytes it has on disk.
    QCOMPARE(readNamed(folder + "/1.enc"), QByteArray("\xc7\xe5\xec\xeb\xff.gif\r\n\r\n\r\n"));

    // Loading 1.enc, then 0.enc after stepping back, finds each picture again by its saved name,
    // and there is not one beep through the whole test.
    click("Command4");
    QCOMPARE(picture1().size(), EarthSize);
    click("Command1");
    click("Command4");
    QCOMPARE(picture1().size(), PenguinSize);
    QCOMPARE(forms::beepCount(), beeps);
}

#endif

QTEST_MAIN(tst_EditorForm)
#include "tst_editorform.moc"
